// The subcommands of quarrendel. Each returns the process exit code:
// 0 done, 1 failed, 2 usage, 130 stopped.
#pragma once

#include <string>
#include <vector>

namespace aq::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 130;

struct ProbeOptions {
  std::string source;
  bool json = false;
};
int RunProbe(const ProbeOptions& opt);

// Prints "quarrendel: SOURCE: reason" to standard error.
void ReportSourceError(const std::string& source, const std::string& reason);

}  // namespace aq::cli
