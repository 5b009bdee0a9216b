// Copying a source sector by sector into an image file on another drive, so
// that a failing or slow medium is read once and the image scanned instead.
// The command line's image command and the desktop program's image window
// both run it: PlanImageCopy checks the source range and the destination
// before anything is written, RunImageCopy copies with progress and a stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "device/disk_image_writer.h"
#include "device/source_address.h"
#include "session/recovery_session.h"

namespace aq {

struct ImagePlan {
  SourceAddress source;
  std::filesystem::path output;
  uint64_t firstSector = 0;  // absolute, in the source's own sectors
  uint64_t sectorCount = 0;
  uint64_t bytesPerSector = 512;
  // Why the destination was refused, when it was (the desktop program shows
  // its own text for each reason).
  DestinationVerdict verdict = DestinationVerdict::kAccepted;
};

struct ImageProgress {
  int percent = 0;
  uint64_t currentSector = 0;
  uint64_t totalSectors = 0;
  int64_t secondsLeft = -1;  // -1 while unknown
};

struct ImageOutcome {
  bool stopped = false;
  uint64_t sectorsCopied = 0;
  ImageCopyStage stoppedAt = ImageCopyStage::kNone;  // what failed, after an error
};

// The range to copy (the source's own, or from its start to the end of the
// disk) and a destination that is neither on the source nor too small.
[[nodiscard]] SessionError PlanImageCopy(const SourceAddress& source, const std::filesystem::path& output,
                                         ImagePlan& plan);

// Copies the planned range. progress is called on the copying thread;
// shouldStop (optional) is asked at every step. A stop is not an error:
// outcome.stopped says so and the image keeps what was copied.
[[nodiscard]] SessionError RunImageCopy(const ImagePlan& plan, const std::function<void(const ImageProgress&)>& progress,
                                        const std::function<bool()>& shouldStop, ImageOutcome& outcome);

}  // namespace aq
