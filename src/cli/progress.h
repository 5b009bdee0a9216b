// Progress on standard error and the Ctrl-C flag that turns into the
// cancel code, shared by the long-running commands.
#pragma once

#include <cstdint>
#include <string>

namespace aq::cli {

// Installs the SIGINT handler: the first Ctrl-C asks the running operation to
// stop (its callbacks answer -9527); the second one ends the process.
void InstallStopHandler();
bool StopRequested();

// A one-line progress bar on standard error, drawn only when it is a terminal
// and at most every 100 ms.
class ProgressLine {
 public:
  explicit ProgressLine(std::string label);
  ~ProgressLine();
  void Update(double percent, const std::string& detail = {});
  void Finish();

 private:
  std::string label_;
  bool tty_;
  bool drawn_ = false;
  uint64_t lastDraw_ = 0;
};

}  // namespace aq::cli
