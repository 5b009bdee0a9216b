#include "shell/progress_window.h"

#include "platform/clock.h"

namespace aq::shell {
namespace {

std::atomic<int64_t> gLongestStall{0};
std::atomic<int64_t> gLongestFirstShow{0};

}  // namespace

CProgressWnd::CProgressWnd(const QString& layout, std::string section, QWidget* owner, int width, int height,
                           ProgressState& state, QString cancelQuestion)
    : CPopUpWnd(layout, std::move(section), owner, width, height), state_(state), question_(std::move(cancelQuestion)) {
  state_.Reset();
  poll_.setInterval(50);
  connect(&poll_, &QTimer::timeout, this, &CProgressWnd::Look);
}

CProgressWnd::~CProgressWnd() {
  // The worker ends on its own after saying done; a window closed before
  // that (the program quitting) stops it first.
  if (worker_.joinable()) {
    {
      std::lock_guard<std::recursive_mutex> hold(state_.lock);
      state_.cancelRequested = true;
    }
    worker_.join();
  }
}

int64_t CProgressWnd::LongestStallMs() { return gLongestStall.load(); }
int64_t CProgressWnd::LongestFirstShowMs() { return gLongestFirstShow.load(); }

void CProgressWnd::StartWorker(std::function<void()> work) {
  lastLook_ = static_cast<int64_t>(TickCount());
  firstLook_ = true;
  worker_ = std::thread([this, work = std::move(work)] {
    work();
    state_.workerDone = true;
  });
  poll_.start();
}

void CProgressWnd::Look() {
  const auto now = static_cast<int64_t>(TickCount());
  // The first look waits for the window to be drawn the first time; from
  // then on a gap is the window not answering.
  std::atomic<int64_t>& longest = firstLook_ ? gLongestFirstShow : gLongestStall;
  if (lastLook_ != 0 && now - lastLook_ > longest.load()) longest = now - lastLook_;
  firstLook_ = false;
  lastLook_ = now;
  {
    std::lock_guard<std::recursive_mutex> hold(state_.lock);
    Refresh();
  }
  if (state_.workerDone && !finished_) {
    finished_ = true;
    if (worker_.joinable()) worker_.join();
    WorkerFinished();
  }
  if (finished_ && closeResult_ != 0) {
    poll_.stop();
    Close(closeResult_);
  }
}

void CProgressWnd::CloseWhenDone(int result, bool replace) {
  if (closeResult_ == 0 || replace) closeResult_ = result;
  if (finished_) {
    poll_.stop();
    Close(closeResult_);
  }
}

void CProgressWnd::OnCancel() {
  if (finished_ || state_.workerDone) {
    CloseWhenDone(kCancelled);
    return;
  }
  bool stop = false;
  {
    // Held while the question is open: the worker waits at its next callback.
    std::lock_guard<std::recursive_mutex> hold(state_.lock);
    stop = CMessageBox::Show(CMessageBox::kQuestion, this, question_) == 1;
    if (stop) state_.cancelRequested = true;
  }
  if (stop) CloseWhenDone(kCancelled);
}

}  // namespace aq::shell
