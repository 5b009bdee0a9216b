/*
 * Recovers the checked files one by one on a worker thread and collects a result row for each one.
 * Work finds each record's session by matching driveLetter to a target key. It prepares the
 * destination once per session, recovers the file and queues a row under the state's lock.
 * Refresh, which runs under that lock, moves the queued rows into the detail list and updates the
 * counts. When the work ends, the window stays open with a Finish button unless the person
 * cancelled.
 */
#include "shell/recover_process_wnd.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QTreeWidget>
#include <QUrl>
#include <map>

#include "platform/errors.h"
#include "platform/invoking_user.h"
#include "shell/texts.h"
#include "shell/ui_form.h"

namespace aq::shell {

ProgressState& CRecoverProcessWnd::State() {
  static ProgressState state;
  return state;
}

// total_ is fixed here, so the percent and the counts refer to the selection as it was when the
// window opened.
CRecoverProcessWnd::CRecoverProcessWnd(QWidget* owner, const SelectedFiles& files, std::vector<ScanTarget*> targets,
                                       std::filesystem::path destination)
    : CProgressWnd(QStringLiteral("RecoverProcessWnd"), "RecoverProcessWnd", owner, 500, 250, State(),
                   Msg("MSG1103")),
      files_(files),
      targets_(std::move(targets)),
      destination_(std::move(destination)) {
  total_ = static_cast<int>(files_.size());
  Find<QProgressBar>(this, "progress")->setRange(0, 100);
  Find<QWidget>(this, "DetailList")->hide();
  Find<QWidget>(this, "FinishBtn")->hide();
  Refresh();
}

void CRecoverProcessWnd::Notify(const Notification& n) {
  if (n.type != QLatin1String("click")) return;
  // Cancel and the title bar's close button both go through OnCancel. After the work ends, that
  // call closes the window as finished.
  if (n.name == QLatin1String("FinishBtn")) Close(kFinished);
  else if (n.name == QLatin1String("CancelBtn") || n.name == QLatin1String("closebtn")) OnCancel();
  else if (n.name == QLatin1String("DetailBtn")) ToggleDetail();
  else if (n.name == QLatin1String("OpenBtn")) {
    // Opens the destination folder with the desktop's handler for local files.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(destination_.string())));
  }
}

void CRecoverProcessWnd::showEvent(QShowEvent* event) {
  CProgressWnd::showEvent(event);
  if (started_) return;
  started_ = true;
  // Recorded at first show so that ToggleDetail can return to this size.
  initialSize_ = size();
  for (ScanTarget* t : targets_) t->inUse = true;
  StartWorker([this] { Work(); });
}

void CRecoverProcessWnd::Work() {
  // Each session's PrepareDestination result is cached here, so each session runs it once, however
  // many files it has.
  std::map<RecoverySession*, SessionError> prepared;
  for (const auto& [key, record] : files_) {
    // Checked once per file, so a confirmed cancel takes effect between files as well as inside
    // Recover.
    if (state_.ShouldStop()) return;
    RecoverySession* session = nullptr;
    for (ScanTarget* t : targets_) {
      if (t->key == record.driveLetter && t->session) {
        session = t->session.get();
        break;
      }
    }
    Row row;
    row.path = QString::fromStdString(record.Name());
    // A record whose driveLetter matches no target with a session fails as not supported.
    if (!session) {
      row.result = kErrNotSupported;
      row.reason = UserMessage(kErrNotSupported);
    } else {
      auto it = prepared.find(session);
      if (it == prepared.end()) {
        // These callbacks have no progress function and only a stop check. WorkerFinished clears
        // them before the window goes away.
        session->SetCallbacks({nullptr, [this] { return state_.ShouldStop(); }});
        it = prepared.emplace(session, session->PrepareDestination(destination_)).first;
      }
      if (it->second) {
        // The folder cannot take files (or lies on this source): every file
        // of this source fails with that reason.
        row.result = it->second.code ? it->second.code : kErrAccessDenied;
        row.reason = it->second.reason;
      } else {
        {
          std::lock_guard<std::recursive_mutex> hold(state_.lock);
          current_ = row.path;
        }
        const RecoveredFile done = session->Recover(record, false);
        // A cancelled file is not counted and produces no row, so the counts show only the files
        // actually handled.
        if (done.result == kCancelCode) return;
        // Started through pkexec: the file and its category folder are the person's.
        if (!done.target.empty()) {
          (void)HandToInvokingUser(done.target);
          (void)HandToInvokingUser(done.target.parent_path());
        }
        row.path = QString::fromStdString(done.target.string());
        row.result = done.result;
        if (done.result != 0) {
          row.reason = UserMessage(done.result);
          // For example, a place "folder" and a message "M" give the reason "folder: M".
          if (!done.place.empty()) row.reason = done.place + ": " + row.reason;
        }
      }
    }
    // The counters and the queue are shared with Refresh, so they change only under the state's
    // lock.
    std::lock_guard<std::recursive_mutex> hold(state_.lock);
    ++processed_;
    if (row.result != 0) ++failed_;
    pending_.push_back(std::move(row));
  }
}

void CRecoverProcessWnd::Refresh() {
  auto* list = Find<QTreeWidget>(this, "DetailList");
  for (Row& row : pending_) {
    if (row.result != 0) {
      // Failures first, in red: they are what a person has to read.
      auto* item = new QTreeWidgetItem({row.path, QString::fromStdString(row.reason)});
      for (int c = 0; c < 2; ++c) item->setForeground(c, QColor(0xFF, 0, 0));
      item->setToolTip(0, row.path);
      item->setToolTip(1, item->text(1));
      // Each failure goes to index 0, so the newest failure is on top; successes are appended
      // below.
      list->insertTopLevelItem(0, item);
    } else {
      auto* item = new QTreeWidgetItem({row.path, Msg("MSG1104")});
      item->setToolTip(0, row.path);
      list->addTopLevelItem(item);
    }
  }
  pending_.clear();
  // Integer division: 3 of 8 files gives 37. An empty selection shows 100.
  const int percent = total_ ? processed_ * 100 / total_ : 100;
  Find<QProgressBar>(this, "progress")->setValue(percent);
  Find<QLabel>(this, "percent")->setText(Msg("MSG1101") + QStringLiteral(" %1%").arg(percent));
  Find<QLabel>(this, "current")->setText(current_);
  Find<QLabel>(this, "recovered")
      ->setText(MsgFormat("MSG1102", {int64_t{processed_}, int64_t{total_}, int64_t{processed_ - failed_},
                                      int64_t{failed_}}));
}

void CRecoverProcessWnd::WorkerFinished() {
  for (ScanTarget* t : targets_) {
    t->inUse = false;
    if (t->session) t->session->SetCallbacks({});
  }
  bool cancelled;
  {
    std::lock_guard<std::recursive_mutex> hold(state_.lock);
    cancelled = state_.cancelRequested;
  }
  // A cancel keeps the window closing as cancelled; otherwise it stays open until Finish is
  // clicked.
  if (cancelled) return;  // the cancel closes the window
  Find<QWidget>(this, "FinishBtn")->show();
  Find<QWidget>(this, "CancelBtn")->hide();
  // A failure is shown, not hidden behind a button.
  if (failed_ > 0 && Find<QWidget>(this, "DetailList")->isHidden()) ToggleDetail();
}

void CRecoverProcessWnd::OnCancel() {
  // A visible Finish button means the work has ended, so Cancel or close counts as finishing.
  if (!Find<QWidget>(this, "FinishBtn")->isHidden()) {
    Close(kFinished);
    return;
  }
  CProgressWnd::OnCancel();
}

void CRecoverProcessWnd::ToggleDetail() {
  auto* list = Find<QWidget>(this, "DetailList");
  if (list->isHidden()) {
    list->show();
    resize(initialSize_.width() + 150, initialSize_.height() + 300);
  } else {
    list->hide();
    resize(initialSize_);
  }
  // The window is moved so its centre stays on the owner's centre after the resize.
  if (QWidget* owner = parentWidget()) move(owner->geometry().center() - rect().center());
}

}  // namespace aq::shell
