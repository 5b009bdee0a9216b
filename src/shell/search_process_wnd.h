// The search window: lists, target by target, the found files of the chosen
// types from the scan logs of the last scan.
#pragma once

#include <vector>

#include "engine/scan_record.h"
#include "shell/progress_window.h"
#include "shell/scan_target.h"

namespace aq::shell {

class CSearchProcessWnd : public CProgressWnd {
  Q_OBJECT
 public:
  // Appends to results; the caller leaves results alone until the window closed.
  CSearchProcessWnd(QWidget* owner, std::vector<ScanTarget*> targets, std::string patterns,
                    std::vector<ScanRecord>& results);
  static ProgressState& State();

 signals:
  void searchDone();

 protected:
  void showEvent(QShowEvent* event) override;
  void Refresh() override;
  void WorkerFinished() override;

 private:
  std::vector<ScanTarget*> targets_;
  std::string patterns_;
  std::vector<ScanRecord>& results_;
  bool started_ = false;
  // Under the state's lock.
  size_t current_ = 0;
  int percent_ = 0;
};

}  // namespace aq::shell
