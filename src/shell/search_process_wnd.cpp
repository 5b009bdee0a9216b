/*
 * Searches the sessions of the chosen targets for patterns on a worker thread and collects matches
 * in the caller's results vector. For each target, the worker records the index and resets the
 * percent under the shared lock, then calls Search with a callback that stores the percent and
 * returns whether cancel was confirmed. Refresh shows the current target and percent, and the
 * worker's end emits searchDone.
 */
#include "shell/search_process_wnd.h"

#include <QLabel>
#include <QProgressBar>

#include "shell/texts.h"
#include "shell/ui_form.h"

namespace aq::shell {

ProgressState& CSearchProcessWnd::State() {
  static ProgressState state;
  return state;
}

CSearchProcessWnd::CSearchProcessWnd(QWidget* owner, std::vector<ScanTarget*> targets, std::string patterns,
                                     std::vector<ScanRecord>& results)
    : CProgressWnd(QStringLiteral("SearchProcessWnd"), "SearchProcessWnd", owner, 450, 220, State(), Msg("MSG1205")),
      targets_(std::move(targets)),
      patterns_(std::move(patterns)),
      results_(results) {
  Find<QProgressBar>(this, "progress")->setRange(0, 100);
  Refresh();
}

void CSearchProcessWnd::showEvent(QShowEvent* event) {
  CProgressWnd::showEvent(event);
  if (started_) return;
  started_ = true;
  StartWorker([this] {
    for (size_t i = 0; i < targets_.size(); ++i) {
      {
        std::lock_guard<std::recursive_mutex> hold(state_.lock);
        current_ = i;
        percent_ = 0;
      }
      RecoverySession* s = targets_[i]->session.get();
      // A target that has never been scanned has no session and is skipped.
      if (!s) continue;
      const int rc = s->Search(patterns_, results_, [this](int percent) {
        std::lock_guard<std::recursive_mutex> hold(state_.lock);
        percent_ = percent;
        return state_.cancelRequested;
      });
      // A cancelled search skips the remaining targets.
      if (rc == kCancelCode) break;
    }
  });
}

void CSearchProcessWnd::Refresh() {
  const ScanTarget* t = targets_.empty() ? nullptr : targets_[std::min(current_, targets_.size() - 1)];
  QString stage;
  if (t && t->isImage()) {
    stage = MsgFormat("MSG1203", {t->imagePath.filename().string()});
  } else if (t) {
    stage = MsgFormat("MSG1202", {int64_t{t->key}});
  }
  Find<QLabel>(this, "stage")->setText(stage);
  Find<QProgressBar>(this, "progress")->setValue(percent_);
  Find<QLabel>(this, "percent")->setText(Msg("MSG1204") + QStringLiteral(" %1%").arg(percent_));
}

void CSearchProcessWnd::WorkerFinished() {
  emit searchDone();
  // No replace here, so a confirmed cancel's kCancelled stays as the close result.
  CloseWhenDone(kFinished);
}

}  // namespace aq::shell
