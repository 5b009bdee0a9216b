// A failing medium for the tests of copies and scans of damaged disks and
// cards: tests/fixtures/faulty_medium.py serves an image file through FUSE
// with unreadable and weak sectors where the test says. Mounted for one test
// and always taken down again, also when the test fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace aq::test {

inline bool CanUseFuse() {
  return IsRoot() && std::filesystem::exists("/dev/fuse") && HaveTool("fusermount") &&
         Run("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") == 0;
}

class FaultyMedium {
 public:
  struct Range {
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    int fails = 1;  // weak ranges: reads that fail before one succeeds
  };

  // Serves image at mountPoint/medium; bad sectors never read, weak ones
  // fail their first reads. delayMs: the time each failing read takes.
  // failureLog (optional) gets one line per failing read.
  FaultyMedium(const std::filesystem::path& image, const std::filesystem::path& mountPoint,
               const std::vector<Range>& bad, const std::vector<Range>& weak = {}, int delayMs = 0,
               const std::filesystem::path& failureLog = {})
      : mountPoint_(mountPoint) {
    std::error_code ec;
    std::filesystem::create_directories(mountPoint, ec);
    std::string command = "/usr/bin/python3 " + Quote(std::filesystem::path(AQ_SOURCE_DIR) / "tests/fixtures/faulty_medium.py") +
                          " " + Quote(image) + " " + Quote(mountPoint);
    for (const Range& r : bad) command += " --bad " + std::to_string(r.firstSector) + ":" + std::to_string(r.sectorCount);
    for (const Range& r : weak) {
      command += " --weak " + std::to_string(r.firstSector) + ":" + std::to_string(r.sectorCount) + ":" +
                 std::to_string(r.fails);
    }
    if (delayMs > 0) command += " --delay-ms " + std::to_string(delayMs);
    if (!failureLog.empty()) command += " --log " + Quote(failureLog);
    std::string out;
    if (RunCapture(command + " >/dev/null 2>&1 & echo $!", out) != 0) return;
    pid_ = std::atoi(out.c_str());
    for (int i = 0; i < 100 && !std::filesystem::exists(medium(), ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ok_ = std::filesystem::exists(medium(), ec);
  }
  ~FaultyMedium() { Unmount(); }
  FaultyMedium(const FaultyMedium&) = delete;
  FaultyMedium& operator=(const FaultyMedium&) = delete;

  bool ok() const { return ok_; }
  std::filesystem::path medium() const { return mountPoint_ / "medium"; }
  void Unmount() {
    if (pid_ <= 0) return;
    if (Run("fusermount -u " + Quote(mountPoint_) + " 2>/dev/null") != 0) {
      Run("fusermount -uz " + Quote(mountPoint_) + " 2>/dev/null");
    }
    Run("kill " + std::to_string(pid_) + " 2>/dev/null");
    pid_ = 0;
    ok_ = false;
  }

 private:
  std::filesystem::path mountPoint_;
  int pid_ = 0;
  bool ok_ = false;
};

}  // namespace aq::test
