/*
 * Runs an image copy on the window's worker and shows its progress. The worker's callbacks store
 * the latest progress under the progress state's lock, and at the end they store the error, the
 * stop flag and the outcome. Refresh draws the labels from the stored progress, and WorkerFinished
 * picks how the window closes. State is one function-level static, so every instance of this
 * window shares it.
 */
#include "shell/create_image_process_wnd.h"

#include <QLabel>
#include <QProgressBar>
#include <algorithm>

#include "platform/invoking_user.h"
#include "shell/pop_up_wnd.h"
#include "shell/text_format.h"
#include "shell/texts.h"
#include "shell/ui_form.h"

namespace aq::shell {

ProgressState& CCreateImageProcessWnd::State() {
  static ProgressState state;
  return state;
}

CCreateImageProcessWnd::CCreateImageProcessWnd(QWidget* owner, ImagePlan plan)
    : CProgressWnd(QStringLiteral("CreateImageProcessWnd"), "CreateImageWnd", owner, 450, 320, State(),
                   Msg("MSG0306")),
      plan_(std::move(plan)) {
  Find<QProgressBar>(this, "progress")->setRange(0, 100);
  Find<QLabel>(this, "stage")->setText(Prefixed("MSG0302", QString::fromStdString(plan_.output.string())));
  Refresh();
}

void CCreateImageProcessWnd::showEvent(QShowEvent* event) {
  CProgressWnd::showEvent(event);
  // showEvent can come again each time the window is shown; the flag keeps it to a single copy.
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
    outcome_ = outcome;
  });
}

QString CCreateImageProcessWnd::Text(const char* key) {
  return QString::fromStdString(LanguageTable::Text(LanguageTable::Instance().Section("CreateImageWnd"), key));
}

void CCreateImageProcessWnd::Refresh() {
  Find<QProgressBar>(this, "progress")->setValue(progress_.percent);
  Find<QLabel>(this, "percent")->setText(Msg("MSG0301") + QStringLiteral(" %1%").arg(progress_.percent));
  Find<QLabel>(this, "time")->setText(progress_.secondsLeft < 0 ? Msg("MSG0304")
                                                                : Prefixed("MSG0305", DurationText(progress_.secondsLeft)));
  // Sectors rescued of the range (the reading position jumps about in the
  // passes over bad areas, and is absolute on a partition's disk).
  const uint64_t sectorBytes = std::max<uint64_t>(1, plan_.bytesPerSector);
  Find<QLabel>(this, "sectors")
      ->setText(Msg("MSG0303") +
                QStringLiteral(" %1 / %2").arg(progress_.rescuedBytes / sectorBytes).arg(progress_.totalSectors));
  Find<QLabel>(this, "rescued")
      ->setText(Text("TxtRescued") + QStringLiteral(" %1 / %2").arg(SizeText(progress_.rescuedBytes),
                                                                   SizeText(progress_.totalBytes)));
  Find<QLabel>(this, "unreadable")
      ->setText(Text("TxtUnreadable") + QLatin1Char(' ') +
                (progress_.badAreas == 0 ? Text("TxtUnreadableNone")
                                         : QStringLiteral("%1 (%2 %3)")
                                               .arg(SizeText(progress_.badBytes), Text("TxtAreas"))
                                               .arg(progress_.badAreas)));
  Find<QLabel>(this, "rate")
      ->setText(Text("TxtRate") + QStringLiteral(" %1/s (%2 %3/s)")
                                      .arg(SizeText(progress_.currentRate), Text("TxtAverage"),
                                           SizeText(progress_.averageRate)));
}

void CCreateImageProcessWnd::WorkerFinished() {
  std::unique_lock<std::recursive_mutex> hold(state_.lock);
  // The warning comes only when the copy ran to its end with no stop and no error, yet the outcome
  // is not complete.
  if (!stopped_ && !failure_ && !outcome_.complete) {
    // Not a success: the person is told what the image lacks before the
    // window goes.
    const std::string text =
        FormatText(LanguageTable::Text(LanguageTable::Instance().Section("CreateImageWnd"), "TxtFinishedUnreadable"),
                   {static_cast<int64_t>(outcome_.badAreas), SizeText(outcome_.badBytes).toStdString(),
                    RescueMapPathOf(plan_.output).string()});
    // The lock is released while the modal box waits for an answer, so nothing else that takes the
    // lock is held up meanwhile.
    hold.unlock();
    CMessageBox::Show(CMessageBox::kWarning, this, QString::fromStdString(text));
    hold.lock();
  }
  // A stop wins over a failure, and a failure over a finish; a stopped copy is never warned about
  // above.
  CloseWhenDone(stopped_ ? kCancelled : failure_ ? kFailed : kFinished, true);
}

}  // namespace aq::shell
