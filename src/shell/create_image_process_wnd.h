// The image window: copies a disk or partition into an image file on its
// worker, with percent, time left and sectors, and for a failing medium the
// bytes rescued, the unreadable areas and the speed. A copy that ends with
// unreadable areas says so before the window closes.
#pragma once

#include "session/image_session.h"
#include "shell/progress_window.h"

namespace aq::shell {

class CCreateImageProcessWnd : public CProgressWnd {
  Q_OBJECT
 public:
  CCreateImageProcessWnd(QWidget* owner, ImagePlan plan);
  static ProgressState& State();
  const SessionError& failure() const { return failure_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void Refresh() override;
  void WorkerFinished() override;
  // A text of the window's own section of the language file.
  static QString Text(const char* key);

 private:
  ImagePlan plan_;
  bool started_ = false;
  // Under the state's lock.
  ImageProgress progress_;
  ImageOutcome outcome_;
  SessionError failure_;
  bool stopped_ = false;
};

}  // namespace aq::shell
