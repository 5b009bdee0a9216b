/*
 * Holds every adopted helper process in one process-wide list. EndAll asks each running one to
 * terminate, kills it if it has not exited after a second, then deletes them all and empties the
 * list.
 */
#include "shell/child_processes.h"

namespace aq::shell {

ChildProcesses& ChildProcesses::Instance() {
  static ChildProcesses instance;
  return instance;
}

void ChildProcesses::Adopt(QProcess* process) { processes_.push_back(process); }

void ChildProcesses::EndAll() {
  for (QProcess* p : processes_) {
    if (p->state() != QProcess::NotRunning) {
      p->terminate();
      if (!p->waitForFinished(1000)) {
        p->kill();
        p->waitForFinished(1000);
      }
    }
    delete p;
  }
  processes_.clear();
}

size_t ChildProcesses::running() const {
  size_t n = 0;
  for (const QProcess* p : processes_) n += p->state() != QProcess::NotRunning;
  return n;
}

}  // namespace aq::shell
