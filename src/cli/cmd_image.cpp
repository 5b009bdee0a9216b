// quarrendel image: copies a disk, a partition or a range of sectors into an
// image file that can be scanned later instead of the medium.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/progress.h"
#include "device/source_spec.h"
#include "device/disk_image_writer.h"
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

int OnProgress(void* user, int percent, uint64_t currentSector, uint64_t totalSectors, int64_t secondsLeft) {
  if (StopRequested()) return kCancelCode;
  auto* line = static_cast<ProgressLine*>(user);
  std::string detail = std::to_string(currentSector) + " / " + std::to_string(totalSectors) + " sectors";
  detail += secondsLeft < 0 ? ", estimating time left" : ", " + DurationText(secondsLeft) + " left";
  line->Update(percent, detail);
  return 0;
}

}  // namespace

int RunImage(const ImageOptions& opt) {
  SourceSpec src;
  std::string reason;
  if (!ResolveSourceSpec(opt.source, src, reason)) {
    ReportSourceError(opt.source, reason);
    return kExitFailed;
  }
  // The range to copy, in the source's own sectors.
  SectorSource probe;
  if (int rc = OpenSource(src, probe)) {
    ReportSourceError(opt.source, UserMessage(rc));
    return kExitFailed;
  }
  const uint64_t bps = probe.bytesPerSector ? probe.bytesPerSector : 512;
  const uint64_t first = src.startSector;
  uint64_t count = src.sectorCount;
  if (count == 0) {
    if (first >= probe.totalSectors) {
      ReportSourceError(opt.source, "the range starts beyond the end of the source");
      return kExitFailed;
    }
    count = probe.totalSectors - first;
  }
  probe.handle.Close();
  if (count == 0 || count > UINT64_MAX / bps || first > UINT64_MAX / bps) {
    ReportSourceError(opt.source, "nothing to copy");
    return kExitFailed;
  }

  DestinationFacts facts;
  GatherDestinationFacts(opt.output, src.path, first * bps, count * bps, facts);
  const DestinationVerdict verdict = JudgeImageDestination(facts, count * bps);
  if (verdict != DestinationVerdict::kAccepted) {
    ReportSourceError(opt.output, DestinationVerdictText(verdict));
    return kExitFailed;
  }

  InstallStopHandler();
  ImageCopyState state;
  int rc;
  {
    ProgressLine line("image");
    rc = CopyToImageFrom(state, src.path, first, count, opt.output, OnProgress, &line);
  }
  const std::string copied = std::to_string(state.sectorsCopied) + " of " + std::to_string(count) + " sectors";
  if (rc == kCancelCode) {
    std::cerr << "quarrendel: stopped; " << opt.output << " keeps the " << copied << " copied so far\n";
    return kExitStopped;
  }
  if (rc != kOk) {
    switch (state.stoppedAt) {
      case ImageCopyStage::kRead:
        std::cerr << "quarrendel: " << opt.source << ": read error at sector " << state.failedSector << ": "
                  << UserMessage(rc) << " (" << opt.output << " keeps " << copied << ")\n";
        break;
      case ImageCopyStage::kWrite:
        std::cerr << "quarrendel: " << opt.output << ": write error at sector " << state.failedSector << ": "
                  << UserMessage(rc) << " (it keeps " << copied << ")\n";
        break;
      case ImageCopyStage::kCreateImage:
        ReportSourceError(opt.output, rc == kErrInvalidParameter ? "is the source itself" : UserMessage(rc));
        break;
      default: ReportSourceError(opt.source, UserMessage(rc)); break;
    }
    return kExitFailed;
  }
  std::cout << opt.output << ": " << count << " sectors of " << bps << " bytes (" << count * bps << " bytes) from "
            << opt.source << "\n";
  return kExitOk;
}

}  // namespace aq::cli
