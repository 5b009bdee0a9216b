/*
 * Scans the chosen targets one after another on a worker thread. Each target gets a fresh
 * RecoverySession, and its callbacks store progress under the shared lock for Refresh. A deep scan
 * that finds a stored scan asks the person whether to continue it. The worker waits on answered_
 * while Refresh posts the question to the interface thread, and AskResumeQuestion wakes it with
 * the answer. A target that cannot be opened ends the pass as failed; otherwise the window emits
 * scanDone and closes as finished.
 */
#include "shell/scan_process_wnd.h"

#include <QLabel>
#include <QProgressBar>

#include "shell/texts.h"
#include "shell/ui_form.h"

namespace aq::shell {

ProgressState& CScanProcessWnd::State() {
  static ProgressState state;
  return state;
}

CScanProcessWnd::CScanProcessWnd(QWidget* owner, std::vector<ScanTarget*> targets, bool deep)
    : CProgressWnd(QStringLiteral("ScanProcessWnd"), "ScanWnd", owner, 450, 250, State(), Msg("MSG0709")),
      targets_(std::move(targets)),
      deep_(deep) {
  Find<QProgressBar>(this, "progress")->setRange(0, 100);
  Refresh();
}

void CScanProcessWnd::showEvent(QShowEvent* event) {
  CProgressWnd::showEvent(event);
  if (started_) return;
  started_ = true;
  for (ScanTarget* t : targets_) t->inUse = true;
  StartWorker([this] { Work(); });
}

bool CScanProcessWnd::AskToContinue() {
  std::unique_lock<std::recursive_mutex> hold(state_.lock);
  resumeAsked_ = true;
  // The condition variable releases the state's lock while waiting, so the interface thread can
  // take it, ask and answer.
  answered_.wait(hold, [this] { return !resumeAsked_; });
  return resumeAnswer_ == 1;
}

void CScanProcessWnd::AskResumeQuestion() {
  // Shown without the lock, so the worker stays parked on answered_ while the question is open.
  const int answer = CMessageBox::Show(CMessageBox::kQuestion, this, Msg("MSG1206"));
  std::lock_guard<std::recursive_mutex> hold(state_.lock);
  resumeAnswer_ = answer;
  resumeAsked_ = false;
  // Cleared together with resumeAsked_, so a later question would be posted again.
  resumeShown_ = false;
  answered_.notify_all();
}

void CScanProcessWnd::Work() {
  for (size_t i = 0; i < targets_.size(); ++i) {
    ScanTarget& target = *targets_[i];
    {
      std::lock_guard<std::recursive_mutex> hold(state_.lock);
      // A cancel confirmed between targets stops the pass before the next session is created.
      if (state_.cancelRequested) break;
      current_ = i;
      progress_ = SessionProgress{};
    }
    target.session = std::make_unique<RecoverySession>();
    target.lastScanDeep = deep_;
    RecoverySession& s = *target.session;
    s.SetCallbacks({[this](const SessionProgress& p) {
                      std::lock_guard<std::recursive_mutex> hold(state_.lock);
                      progress_ = p;
                    },
                    [this] { return state_.ShouldStop(); }});
    SessionError err = s.SetSource(target.Address(), target.key);
    if (!err) err = s.Prepare(deep_ ? ScanMode::kDeep : ScanMode::kDeleted);
    if (err) {
      // Without an engine there is nothing to scan or list for this target.
      target.session.reset();
      std::lock_guard<std::recursive_mutex> hold(state_.lock);
      failed_ = true;
      failure_ = err;
      return;
    }
    // Answer 1 keeps the stored scan; any other answer throws it away and starts over.
    if (deep_ && s.prepared().storedScan && !AskToContinue()) s.StartAfresh();
    // A scan that fails part-way keeps what it found; the pass goes on.
    (void)s.Scan();
    if (s.stopped()) break;
  }
}

void CScanProcessWnd::Refresh() {
  // Refresh runs under the lock at every look. resumeShown_ makes sure the question is posted only
  // once and not every 50 ms.
  if (resumeAsked_ && !resumeShown_) {
    resumeShown_ = true;
    // Asked outside the look: the question has a loop of its own.
    QMetaObject::invokeMethod(this, [this] { AskResumeQuestion(); }, Qt::QueuedConnection);
  }
  // The index is clamped to the last target; with no targets, the stage stays empty.
  const ScanTarget* t = targets_.empty() ? nullptr : targets_[std::min(current_, targets_.size() - 1)];
  QString stage;
  if (t && t->isImage()) {
    stage = Prefixed("MSG0703", QString::fromStdString(t->imagePath.filename().string()));
  } else if (t) {
    stage = MsgFormat("MSG0702", {int64_t{t->key}});
  }
  Find<QLabel>(this, "stage")->setText(stage);
  const int percent = static_cast<int>(progress_.percent);
  Find<QProgressBar>(this, "progress")->setValue(percent);
  Find<QLabel>(this, "percent")->setText(Msg("MSG0704") + QStringLiteral(" %1%").arg(percent));
  Find<QLabel>(this, "time")->setText(progress_.secondsLeft < 0 ? Msg("MSG0705")
                                                                : Msg("MSG0708") + DurationText(progress_.secondsLeft));
  auto* sectors = Find<QLabel>(this, "sectors");
  auto* files = Find<QLabel>(this, "totalfile");
  // When sectorsTotal is zero, the sector and file labels are hidden instead of showing zeros.
  const bool counted = progress_.sectorsTotal != 0;
  sectors->setVisible(counted);
  files->setVisible(counted);
  if (counted) {
    sectors->setText(Msg("MSG0706") + QStringLiteral(" %1 / %2").arg(progress_.sectorsDone).arg(progress_.sectorsTotal));
    files->setText(Msg("MSG0707") + QStringLiteral(" %1").arg(progress_.filesFound));
  }
  Find<QLabel>(this, "elapsed")->setText(Msg("MSG0710") + QLatin1Char(' ') +
                                         DurationText(static_cast<int64_t>(progress_.elapsedSeconds)));
}

void CScanProcessWnd::WorkerFinished() {
  for (ScanTarget* t : targets_) {
    t->inUse = false;
    // The callbacks lead into this window, which is about to go.
    if (t->session) t->session->SetCallbacks({});
  }
  bool failed;
  {
    std::lock_guard<std::recursive_mutex> hold(state_.lock);
    failed = failed_;
  }
  if (failed) {
    // replace overrides a cancel's kCancelled, so a stopped scan still closes as finished and its
    // findings are listed.
    CloseWhenDone(kFailed, true);
    return;
  }
  // Stopped or not, what was found is listed.
  emit scanDone();
  CloseWhenDone(kFinished, true);
}

}  // namespace aq::shell
