// The preview window: a small modal window that copies one found file out
// of the medium and reads it on a worker thread (a large file, a slow
// medium, a document helper that takes its time), with progress and Stop.
#pragma once

#include "engine/scan_record.h"
#include "preview/stop_flag.h"
#include "shell/preview_job.h"
#include "shell/progress_window.h"
#include "shell/scan_target.h"

namespace aq::shell {

class CPreviewProcessWnd : public CProgressWnd {
  Q_OBJECT
 public:
  // out receives what to show; the caller leaves it alone until the window
  // closed (1 when the worker finished, 2 when the person stopped it).
  CPreviewProcessWnd(QWidget* owner, ScanTarget& target, const ScanRecord& record, PreviewContent& out);
  static ProgressState& State();

 protected:
  void showEvent(QShowEvent* event) override;
  void Refresh() override;
  void WorkerFinished() override;
  void OnCancel() override;

 private:
  ScanTarget& target_;
  ScanRecord record_;
  PreviewContent& out_;
  preview::StopFlag stop_;
  bool started_ = false;
  int percent_ = 0;  // under the state's lock
};

}  // namespace aq::shell
