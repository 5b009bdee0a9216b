// The helper programs the desktop program starts (viewers, players): each
// is remembered by the process it is, and ended by that process at the next
// preview and when the program ends, never by its name.
#pragma once

#include <QProcess>
#include <vector>

namespace aq::shell {

class ChildProcesses {
 public:
  static ChildProcesses& Instance();
  // Takes the started process; it is ended by EndAll.
  void Adopt(QProcess* process);
  // Ends every adopted process that still runs.
  void EndAll();
  size_t running() const;

 private:
  std::vector<QProcess*> processes_;
};

}  // namespace aq::shell
