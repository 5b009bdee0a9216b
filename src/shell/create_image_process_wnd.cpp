#include "shell/create_image_process_wnd.h"

#include <QLabel>
#include <QProgressBar>

#include "platform/invoking_user.h"
#include "shell/texts.h"
#include "shell/ui_form.h"

namespace aq::shell {

ProgressState& CCreateImageProcessWnd::State() {
  static ProgressState state;
  return state;
}

CCreateImageProcessWnd::CCreateImageProcessWnd(QWidget* owner, ImagePlan plan)
    : CProgressWnd(QStringLiteral("CreateImageProcessWnd"), "CreateImageWnd", owner, 450, 250, State(),
                   Msg("MSG0306")),
      plan_(std::move(plan)) {
  Find<QProgressBar>(this, "progress")->setRange(0, 100);
  Find<QLabel>(this, "stage")->setText(Prefixed("MSG0302", QString::fromStdString(plan_.output.string())));
  Refresh();
}

void CCreateImageProcessWnd::showEvent(QShowEvent* event) {
  CProgressWnd::showEvent(event);
  if (started_) return;
  started_ = true;
  StartWorker([this] {
    ImageOutcome outcome;
    const SessionError err = RunImageCopy(
        plan_,
        [this](const ImageProgress& p) {
          std::lock_guard<std::recursive_mutex> hold(state_.lock);
          progress_ = p;
        },
        [this] { return state_.ShouldStop(); }, outcome);
    (void)HandToInvokingUser(plan_.output);
    std::lock_guard<std::recursive_mutex> hold(state_.lock);
    failure_ = err;
    stopped_ = outcome.stopped;
  });
}

void CCreateImageProcessWnd::Refresh() {
  Find<QProgressBar>(this, "progress")->setValue(progress_.percent);
  Find<QLabel>(this, "percent")->setText(Msg("MSG0301") + QStringLiteral(" %1%").arg(progress_.percent));
  Find<QLabel>(this, "time")->setText(progress_.secondsLeft < 0 ? Msg("MSG0304")
                                                                : Prefixed("MSG0305", DurationText(progress_.secondsLeft)));
  Find<QLabel>(this, "sectors")
      ->setText(Msg("MSG0303") + QStringLiteral(" %1 / %2").arg(progress_.currentSector).arg(progress_.totalSectors));
}

void CCreateImageProcessWnd::WorkerFinished() {
  std::lock_guard<std::recursive_mutex> hold(state_.lock);
  CloseWhenDone(stopped_ ? kCancelled : failure_ ? kFailed : kFinished, true);
}

}  // namespace aq::shell
