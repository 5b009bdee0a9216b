// quarrendel image: copies a disk, a partition or a range of sectors into an
// image file that can be scanned later instead of the medium.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/progress.h"
#include "device/source_address.h"
#include "session/image_session.h"
#include "platform/errors.h"

namespace aq::cli {
namespace {

std::string DurationText(int64_t seconds) {
  char buf[64];
  if (seconds > 3599) {
    std::snprintf(buf, sizeof buf, "%d Hour %d Min", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds % 3600 / 60));
  } else if (seconds > 59) {
    std::snprintf(buf, sizeof buf, "%d Min %d Sec", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%d Sec", static_cast<int>(seconds));
  }
  return buf;
}

}  // namespace

int RunImage(const ImageOptions& opt) {
  SourceAddress src;
  std::string reason;
  if (!ResolveSourceAddress(opt.source, src, reason)) {
    ReportSourceError(opt.source, reason);
    return kExitFailed;
  }
  ImagePlan plan;
  if (SessionError e = PlanImageCopy(src, opt.output, plan)) {
    ReportSourceError(e.subject, e.reason);
    return kExitFailed;
  }
  InstallStopHandler();
  ImageOutcome outcome;
  SessionError e;
  {
    ProgressLine line("image");
    e = RunImageCopy(
        plan,
        [&line](const ImageProgress& p) {
          std::string detail = std::to_string(p.currentSector) + " / " + std::to_string(p.totalSectors) + " sectors";
          detail += p.secondsLeft < 0 ? ", estimating time left" : ", " + DurationText(p.secondsLeft) + " left";
          line.Update(p.percent, detail);
        },
        StopRequested, outcome);
  }
  if (outcome.stopped) {
    std::cerr << "quarrendel: stopped; " << opt.output << " keeps the " << outcome.sectorsCopied << " of "
              << plan.sectorCount << " sectors copied so far\n";
    return kExitStopped;
  }
  if (e) {
    if (outcome.stoppedAt == ImageCopyStage::kRead || outcome.stoppedAt == ImageCopyStage::kWrite) {
      std::cerr << "quarrendel: " << e.subject << ": " << e.reason << "\n";
    } else {
      ReportSourceError(e.subject, e.reason);
    }
    return kExitFailed;
  }
  const uint64_t bps = plan.bytesPerSector;
  std::cout << opt.output << ": " << plan.sectorCount << " sectors of " << bps << " bytes (" << plan.sectorCount * bps
            << " bytes) from " << opt.source << "\n";
  return kExitOk;
}

}  // namespace aq::cli
