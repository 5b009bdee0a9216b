// The scan window: scans one target, or each partition of a disk in turn,
// on its worker, with stage, percent, time left, sectors and files found.
#pragma once

#include <condition_variable>
#include <vector>

#include "shell/progress_window.h"
#include "shell/scan_target.h"

namespace aq::shell {

class CScanProcessWnd : public CProgressWnd {
  Q_OBJECT
 public:
  CScanProcessWnd(QWidget* owner, std::vector<ScanTarget*> targets, bool deep);

  // After the window closed with kFailed: the target that could not be
  // opened and why.
  const SessionError& failure() const { return failure_; }
  static ProgressState& State();

 signals:
  // Queued to the main window when the pass ended, stopped or not.
  void scanDone();

 protected:
  void showEvent(QShowEvent* event) override;
  void Refresh() override;
  void WorkerFinished() override;

 private:
  void Work();
  bool AskToContinue();  // worker thread
  void AskResumeQuestion();  // interface thread

  std::vector<ScanTarget*> targets_;
  bool deep_;
  bool started_ = false;

  // Under the state's lock.
  size_t current_ = 0;
  SessionProgress progress_;
  bool failed_ = false;
  SessionError failure_;
  bool resumeAsked_ = false;    // the worker waits for the answer
  bool resumeShown_ = false;    // the question is on its way to the person
  int resumeAnswer_ = 0;
  std::condition_variable_any answered_;
};

}  // namespace aq::shell
