// Copying a source sector by sector into an image file on another drive, so
// that a failing or slow medium is read once and the image scanned instead.
// The command line's image command and the desktop program's image window
// both run it: PlanImageCopy checks the source range, the destination and a
// map left by an earlier copy before anything is written, RunImageCopy
// rescues the range (device/rescue_copy.h) with progress and a stop.
//
// The map OUT.map beside the image records what is rescued; a copy that
// stopped or was killed continues from it when run again with the same OUT
// (unless fresh), and never reads a rescued area again. A copy that rescued
// every sector removes its map: the image is then whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "device/disk_image_writer.h"
#include "device/rescue_copy.h"
#include "device/source_address.h"
#include "session/recovery_session.h"

namespace aq {

struct ImageCopyOptions {
  int retries = 1;     // passes over the bad sectors (0..kMaxImageRetries)
  bool fresh = false;  // start over: an earlier map and image are replaced
};

inline constexpr int kMaxImageRetries = 100;

struct ImagePlan {
  SourceAddress source;
  std::filesystem::path output;
  std::filesystem::path map;  // OUT.map
  uint64_t firstSector = 0;   // absolute, in the source's own sectors
  uint64_t sectorCount = 0;
  uint64_t bytesPerSector = 512;
  ImageCopyOptions options;
  // An earlier copy's map is continued; what it had rescued already.
  bool continuing = false;
  uint64_t rescuedBefore = 0;
  // Why the destination was refused, when it was (the desktop program shows
  // its own text for each reason).
  DestinationVerdict verdict = DestinationVerdict::kAccepted;
};

struct ImageProgress {
  int percent = 0;
  uint64_t currentSector = 0;  // where the copy reads, absolute on the source
  uint64_t totalSectors = 0;
  int64_t secondsLeft = -1;    // -1 while unknown
  uint64_t totalBytes = 0;
  uint64_t rescuedBytes = 0;
  uint64_t nonTriedBytes = 0;
  uint64_t badBytes = 0;       // failed and not rescued (yet)
  size_t badAreas = 0;
  uint64_t currentRate = 0;    // bytes per second, last seconds
  uint64_t averageRate = 0;
  RescuePhase phase = RescuePhase::kCopying;
  int pass = 1;
};

struct ImageOutcome {
  bool stopped = false;
  bool complete = false;        // every sector rescued
  uint64_t sectorsCopied = 0;   // rescued sectors
  uint64_t rescuedBytes = 0;
  uint64_t badBytes = 0;        // unreadable (or, after a stop, failed so far)
  size_t badAreas = 0;
  uint64_t nonTriedBytes = 0;   // after a stop: not read yet
  ImageCopyStage stoppedAt = ImageCopyStage::kNone;  // what failed, after an error
};

// The range to copy (the source's own, or from its start to the end of the
// disk), a destination that is neither on the source nor too small, and an
// earlier map of OUT that fits this range (refused when it does not, unless
// options.fresh).
[[nodiscard]] SessionError PlanImageCopy(const SourceAddress& source, const std::filesystem::path& output,
                                         ImagePlan& plan, const ImageCopyOptions& options = {});

// Rescues the planned range. progress is called on the copying thread;
// shouldStop (optional) is asked before every read. A stop is not an error:
// outcome.stopped says so and the map holds the position. Unreadable sectors
// are not an error either: outcome tells how many areas and bytes, which are
// zeros in the image and listed in the map.
[[nodiscard]] SessionError RunImageCopy(const ImagePlan& plan, const std::function<void(const ImageProgress&)>& progress,
                                        const std::function<bool()>& shouldStop, ImageOutcome& outcome);

}  // namespace aq
