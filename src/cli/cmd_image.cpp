// quarrendel image: copies a disk, a partition or a range of sectors into an
// image file that can be scanned later instead of the medium. A failing
// medium is rescued: the readable data first, the areas around errors sector
// by sector, unreadable sectors left as zeros and listed in OUT.map; running
// the same command again continues a stopped copy.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/progress.h"
#include "device/source_address.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "session/image_session.h"

namespace aq::cli {
namespace {

std::string Size(uint64_t bytes) { return FormatSize(static_cast<int64_t>(bytes)); }

// The noun is singular only for exactly one area; for example, 1 gives "1 unreadable area" and 0
// gives "0 unreadable areas".
std::string Areas(size_t n) { return std::to_string(n) + (n == 1 ? " unreadable area" : " unreadable areas"); }

// Any phase other than the four named ones counts as copying; a pass above 1 means the copy is
// going over areas skipped earlier.
const char* PhaseText(RescuePhase phase, int pass) {
  switch (phase) {
    case RescuePhase::kTrimming: return "trimming";
    case RescuePhase::kScraping: return "scraping";
    case RescuePhase::kRetrying: return "retrying";
    case RescuePhase::kFinished: return "finished";
    default: return pass > 1 ? "copying skipped areas" : "copying";
  }
}

// Builds text such as "1.0 MiB rescued, 2 unreadable areas (4 KiB), 50 MiB/s, 3 min left, copying
// at sector 2048"; a negative secondsLeft means there is no estimate yet.
std::string ProgressDetail(const ImageProgress& p) {
  std::string d = Size(p.rescuedBytes) + " rescued";
  if (p.badAreas > 0) d += ", " + Areas(p.badAreas) + " (" + Size(p.badBytes) + ")";
  d += ", " + Size(p.currentRate) + "/s";
  d += p.secondsLeft < 0 ? ", estimating time left" : ", " + FormatDuration(p.secondsLeft) + " left";
  d += ", " + std::string(PhaseText(p.phase, p.pass));
  // The pass number is shown only while retrying, the one phase that repeats.
  if (p.phase == RescuePhase::kRetrying) d += " (pass " + std::to_string(p.pass) + ")";
  d += " at sector " + std::to_string(p.currentSector);
  return d;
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
  ImageCopyOptions options;
  options.retries = opt.retries;
  options.fresh = opt.fresh;
  if (SessionError e = PlanImageCopy(src, opt.output, plan, options)) {
    ReportSourceError(e.subject, e.reason);
    // A usage error in the plan maps to the usage exit code; any other error counts as a failure.
    return e.kind == SessionError::kUsage ? kExitUsage : kExitFailed;
  }
  // The plan continues from the existing map; the total is sectorCount times bytesPerSector.
  if (plan.continuing) {
    std::cerr << "quarrendel: continuing the copy that " << plan.map.string() << " records (" << Size(plan.rescuedBefore)
              << " of " << Size(plan.sectorCount * plan.bytesPerSector)
              << " rescued so far; --fresh starts over)\n";
  }
  // The stop handler is installed before copying so that StopRequested, which RunImageCopy polls,
  // can see Ctrl-C.
  InstallStopHandler();
  ImageOutcome outcome;
  SessionError e;
  {
    // The progress line is scoped to this block, so it is destroyed before any message below is
    // printed.
    ProgressLine line("image");
    e = RunImageCopy(
        plan, [&line](const ImageProgress& p) { line.Update(p.percent, ProgressDetail(p)); }, StopRequested,
        outcome);
  }
  const uint64_t bps = plan.bytesPerSector;
  const uint64_t total = plan.sectorCount * bps;
  // A stop is checked before the error, so a stopped copy returns kExitStopped even when e is also
  // set.
  if (outcome.stopped) {
    std::cerr << "quarrendel: stopped; " << plan.map.string() << " holds the position (" << Size(outcome.rescuedBytes)
              << " of " << Size(total) << " rescued so far): running the same command again continues the copy\n";
    return kExitStopped;
  }
  if (e) {
    // Read and write errors are printed as they are; errors from other stages go through
    // ReportSourceError, which may add the hint about root.
    if (outcome.stoppedAt == ImageCopyStage::kRead || outcome.stoppedAt == ImageCopyStage::kWrite) {
      std::cerr << "quarrendel: " << e.subject << ": " << e.reason << "\n";
    } else {
      ReportSourceError(e.subject, e.reason);
    }
    return kExitFailed;
  }
  std::cout << opt.output << ": " << plan.sectorCount << " sectors of " << bps << " bytes (" << total
            << " bytes) from " << opt.source << "\n";
  if (!outcome.complete) {
    // Sectors are badBytes over the sector size; for example, 4096 bytes at 512 bytes per sector
    // reports 8 sectors. The image is then incomplete.
    std::cout << opt.output << ": " << Areas(outcome.badAreas) << " (" << outcome.badBytes / bps << " sectors, "
              << outcome.badBytes << " bytes) could not be read and are zeros in the image; " << plan.map.string()
              << " lists them, and running the same command again retries them\n";
    return kExitIncomplete;
  }
  return kExitOk;
}

}  // namespace aq::cli
