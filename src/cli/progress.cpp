/*
 * Counts Ctrl-C presses in a process-wide atomic that long-running commands poll through
 * StopRequested, and draws a throttled progress bar on standard error. The count only rises once
 * InstallStopHandler has run; a ProgressLine ends its line on Finish or when destroyed.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "platform/clock.h"

namespace aq::cli {
namespace {

std::atomic<int> gStops{0};

void OnInterrupt(int) {
  // The second and any later press ends the process at once with the stopped code 130.
  if (gStops.fetch_add(1) >= 1) _exit(130);
}

}  // namespace

void InstallStopHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

bool StopRequested() { return gStops.load() > 0; }

ProgressLine::ProgressLine(std::string label) : label_(std::move(label)), tty_(isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Update(double percent, const std::string& detail) {
  if (!tty_) return;
  const uint64_t now = TickCount();
  // Redraws within 100 ms of the last are skipped, except updates at 100 percent or more.
  if (drawn_ && now - lastDraw_ < 100 && percent < 100) return;
  lastDraw_ = now;
  drawn_ = true;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  const int width = 30, filled = static_cast<int>(percent * width / 100);
  std::fprintf(stderr, "\r%s [%.*s%*s] %5.1f%% %s\033[K", label_.c_str(), filled,
               "##############################", width - filled, "", percent, detail.c_str());
  std::fflush(stderr);
}

void ProgressLine::Finish() {
  if (tty_ && drawn_) {
    std::fprintf(stderr, "\n");
    drawn_ = false;
  }
}

}  // namespace aq::cli
