// The pattern every long operation follows: a small modal window and one
// worker thread. The worker never touches a widget: its callbacks store what
// they learned under the window class's lock, and the window shows it at its
// next look, every 50 ms. Cancelling asks its question while holding that
// lock, so the worker waits at its next callback until the person has
// answered; after "yes" the window keeps looking until the worker says done.
#pragma once

#include <QTimer>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/pop_up_wnd.h"

namespace aq::shell {

// What one class of progress window shares with its worker. The lock is
// recursive: the interface thread holds it while the cancel question is open,
// and its own periodic look must still get in.
struct ProgressState {
  std::recursive_mutex lock;
  bool cancelRequested = false;       // under lock
  std::atomic<bool> workerDone{false};

  void Reset() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    cancelRequested = false;
    workerDone = false;
  }
  // A worker's callback: waits while a question is open; true when the
  // person chose to stop.
  bool ShouldStop() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    return cancelRequested;
  }
};

class CProgressWnd : public CPopUpWnd {
  Q_OBJECT
 public:
  CProgressWnd(const QString& layout, std::string section, QWidget* owner, int width, int height, ProgressState& state,
               QString cancelQuestion);
  ~CProgressWnd() override;

  // Longest time the interface thread went without a look while a progress
  // window was open and drawn, in milliseconds (the program's responsiveness
  // measure), and the longest time from a worker's start to the first look
  // (the window being drawn the first time).
  static int64_t LongestStallMs();
  static int64_t LongestFirstShowMs();

 protected:
  // Starts work() on the worker thread, when the window is first shown.
  void StartWorker(std::function<void()> work);
  // Called every 50 ms on the interface thread, under the lock: show what
  // the worker stored.
  virtual void Refresh() = 0;
  // Called once, on the interface thread, when the worker is done.
  virtual void WorkerFinished() = 0;
  void OnCancel() override;
  // Closes with result once the worker is done (at once when it is). The
  // first result asked for stands (a cancel's), unless replace says otherwise.
  void CloseWhenDone(int result, bool replace = false);

  ProgressState& state_;

 private:
  void Look();

  QString question_;
  QTimer poll_;
  std::thread worker_;
  bool finished_ = false;
  int closeResult_ = 0;
  int64_t lastLook_ = 0;
  bool firstLook_ = false;
};

}  // namespace aq::shell
