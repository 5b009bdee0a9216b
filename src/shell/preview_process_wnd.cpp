/*
 * Previews one found file on a worker thread, with a percent and Stop. The first show starts the
 * worker. It holds the target's engine lock while MakePreview writes into out_, and its callback
 * stores the percent under the shared state's lock for Refresh to show. A confirmed cancel also
 * sets stop_, and the worker's end closes the window with kFinished unless a cancel's result was
 * set first.
 */
#include "shell/preview_process_wnd.h"

#include <QLabel>
#include <QProgressBar>

#include "shell/texts.h"
#include "shell/ui_form.h"

namespace aq::shell {

// A function-local static, so every preview window shares one state; the base constructor resets
// it for each new window.
ProgressState& CPreviewProcessWnd::State() {
  static ProgressState state;
  return state;
}

CPreviewProcessWnd::CPreviewProcessWnd(QWidget* owner, ScanTarget& target, const ScanRecord& record,
                                       PreviewContent& out)
    : CProgressWnd(QStringLiteral("PreviewProcessWnd"), "PreviewProcessWnd", owner, 450, 250, State(), Msg("MSG0903")),
      target_(target),
      record_(record),
      out_(out) {
  const QString name = QString::fromStdString(record.Name());
  Find<QLabel>(this, "FileName")->setText(name);
  Find<QLabel>(this, "stage")->setText(Msg("MSG0902") + QLatin1Char(' ') + name);
  Find<QProgressBar>(this, "progress")->setRange(0, 100);
  Refresh();
}

void CPreviewProcessWnd::showEvent(QShowEvent* event) {
  CProgressWnd::showEvent(event);
  if (started_) return;
  started_ = true;
  StartWorker([this] {
    // With no session there is nothing to read, and out_ keeps whatever it held.
    if (!target_.session) return;
    // The thumbnails read through the same engine: one at a time.
    std::lock_guard<std::mutex> engine(target_.engineLock);
    out_ = MakePreview(*target_.session, record_, [this](int percent) {
      // Runs on the worker and waits here while the cancel question holds the lock; its return
      // value tells MakePreview whether to stop.
      std::lock_guard<std::recursive_mutex> hold(state_.lock);
      percent_ = percent;
      return state_.cancelRequested;
    }, stop_);
  });
}

void CPreviewProcessWnd::OnCancel() {
  CProgressWnd::OnCancel();
  // A document helper or a long listing looks at the flag, not at the lock.
  if (state_.ShouldStop()) stop_.stop();
}

void CPreviewProcessWnd::Refresh() {
  Find<QProgressBar>(this, "progress")->setValue(percent_);
  Find<QLabel>(this, "percent")->setText(Msg("MSG0901") + QStringLiteral(" %1%").arg(percent_));
}

void CPreviewProcessWnd::WorkerFinished() { CloseWhenDone(kFinished); }

}  // namespace aq::shell
