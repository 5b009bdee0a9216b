// The subcommands of quarrendel. Each returns the process exit code:
// 0 done, 1 failed, 2 usage, 3 finished with some files not whole (a scan:
// with some areas of the medium unreadable), 130 stopped.
#pragma once

#include <string>
#include <vector>

namespace aq::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// A recovery that ran to its end but could not write every chosen file
// whole: the normal outcome on a damaged medium, which a script must be able
// to tell from a run that could not start.
inline constexpr int kExitIncomplete = 3;
inline constexpr int kExitStopped = 130;

struct ProbeOptions {
  std::string source;
  bool json = false;
};
int RunProbe(const ProbeOptions& opt);

struct DevicesOptions {
  bool json = false;
};
int RunDevices(const DevicesOptions& opt);

struct ImageOptions {
  std::string source;
  std::string output;
  int retries = 1;
  bool fresh = false;
};
int RunImage(const ImageOptions& opt);

struct ScanOptions {
  std::string source;
  std::string mode = "deep";
  bool fresh = false;
  bool json = false;
};
int RunScan(const ScanOptions& opt);

struct RecoverOptions {
  std::string source;
  std::string to;
  std::string mode = "deep";
  std::vector<std::string> types;
  std::vector<std::string> categories;
  bool tree = false;
  bool fresh = false;
  bool json = false;
  bool includeUnverified = false;
  bool noTimes = false;
};
int RunRecover(const RecoverOptions& opt);

// Prints "quarrendel: SOURCE: reason" to standard error.
void ReportSourceError(const std::string& source, const std::string& reason);

}  // namespace aq::cli
