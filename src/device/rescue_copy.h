// The rescue copy of a failing medium into an image file. A medium with bad
// areas is copied the way GNU ddrescue made the standard: the good data first
// and fast, the hard parts last and one sector at a time, so that a dying
// disk gives up as much as it still can before it fails for good.
//
//   copying   large pieces; where a piece fails, a small stretch from the
//             failed sector on is marked non-trimmed and the copy skips ahead
//             (further while errors go on, small again after a good read);
//             a second pass copies what was skipped, without skipping
//   trimming  each non-trimmed area read sector by sector from both edges
//             inwards until a bad sector is met; the rest is non-scraped
//   scraping  the non-scraped areas read sector by sector
//   retrying  the bad sectors read once more per pass
//
// The map (rescue_map.h) says at every moment which bytes of the image hold
// the medium's data; it is saved every few seconds and at every stop, after
// the image's bytes reached the disk, so that a copy continues from it and
// never reads a rescued area again. Unreadable sectors stay zeros.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "device/rescue_map.h"
#include "device/sector_source.h"
#include "platform/file.h"

namespace aq {

struct RescueOptions {
  int retries = 1;                              // passes over the bad sectors
  // One read of the copying pass (aligned to it): ddrescue's default
  // cluster. Larger reads gain nothing on a disk with read-ahead, and cost
  // more on media that serve large reads badly.
  uint64_t pieceBytes = uint64_t{64} << 10;
  uint64_t kernelBatchBytes = uint64_t{1} << 20;  // one in-kernel copy between two files (aligned to it)
  uint64_t minSkipBytes = uint64_t{64} << 10;   // the stretch marked failed after a failed read, and the first skip
  uint64_t maxSkipBytes = uint64_t{16} << 20;   // the largest skip (and never more than 1% of the range)
  uint64_t saveEveryMs = 5000;
  bool kernelCopy = true;                       // in-kernel copies between two files while nothing fails
};

struct RescueProgress {
  uint64_t totalBytes = 0;
  uint64_t rescuedBytes = 0;
  uint64_t nonTriedBytes = 0;
  uint64_t badBytes = 0;   // failed and not (yet) rescued: non-trimmed, non-scraped and bad sectors
  size_t badAreas = 0;     // runs of such bytes
  uint64_t currentRate = 0;  // rescued bytes per second over the last seconds
  uint64_t averageRate = 0;  // rescued bytes per second since this run started
  int64_t secondsLeft = -1;  // from the current rate; -1 while not known
  RescuePhase phase = RescuePhase::kCopying;
  int pass = 1;
  uint64_t position = 0;     // bytes from the range's start
  int percent = 0;           // bytes rescued or given up as bad, of all
};

struct RescueHooks {
  std::function<bool()> shouldStop;                        // asked before every read
  std::function<void(const RescueProgress&)> progress;     // at most every 100 ms, and at the end
};

// One copy: [firstByte, firstByte + map.size()) of source into image (at
// offset 0), as map records.
struct RescueJob {
  SectorSource* source = nullptr;   // the copying pass
  SectorSource* careful = nullptr;  // the reads around errors (past the system's cache); null: source
  uint64_t firstByte = 0;
  uint32_t sectorBytes = 512;
  File* image = nullptr;
  RescueMap* map = nullptr;
  std::filesystem::path mapPath;    // empty: the map is kept in memory only
  std::vector<std::string> comments;  // heading lines of the saved map
  // A copy that rescued every byte removes its map instead of saving it:
  // the image is then whole and needs none. Like any copied file it reaches
  // the disk as the system writes it back, without waiting for that.
  bool removeMapWhenWhole = false;
};

// Why a copy ended early (besides a stop).
struct RescueFailure {
  enum class Kind { kNone, kWrite, kSaveMap, kMemory };
  Kind kind = Kind::kNone;
  uint64_t position = 0;  // bytes from the range's start, for a write
};

// Runs the phases from where the map says. 0 when they ran to the end (the
// map tells what is left unreadable); kCancelCode when stopped; otherwise the
// error that ended it (failure tells where). The map is saved in every case
// (or removed, see removeMapWhenWhole).
[[nodiscard]] int RunRescue(const RescueJob& job, const RescueOptions& options, const RescueHooks& hooks,
                            RescueFailure& failure);

// The progress figures of a map as they stand (rates and time left unknown).
RescueProgress RescueProgressOf(const RescueMap& map);

}  // namespace aq
