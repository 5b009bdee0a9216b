/*
 * Copies a source range into an image file, guided by a rescue map. PlanImageCopy resolves the
 * range in the source's own sector size and judges the destination. Unless fresh, it also checks
 * an existing map's size, sector alignment and image length to decide whether the copy continues.
 * RunImageCopy reopens the source, confirms the sector size is unchanged, reloads the map and
 * opens or recreates the image. It then hands a RescueJob to RunRescue, turns the map into the
 * outcome and sets the image to the range's full length. It relies on a plan filled in by
 * PlanImageCopy.
 */
#include "session/image_session.h"

#include <cstdio>

#include "platform/block_device.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

// equivalent reports an error for a path that does not exist, and any error counts as not the same
// file.
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

const std::string kFreshHint = " (--fresh starts over and replaces it)";

// The end of the last rescued area: the image must hold at least that much.
uint64_t RescuedEnd(const RescueMap& map) {
  // The result is the end of the last finished area in the order Areas() lists them.
  uint64_t end = 0;
  for (const RescueArea& a : map.Areas()) {
    if (a.status == RescueStatus::kFinished) end = a.pos + a.size;
  }
  return end;
}

// Loads the map of an earlier copy of the planned range and checks that it
// belongs to it and to the image beside it.
SessionError LoadEarlierMap(const ImagePlan& plan, RescueMap& map) {
  const std::string where = plan.map.string();
  std::string reason;
  // A reason means the file was read but its content is refused; without one, the message comes
  // from the result code alone.
  if (int rc = LoadRescueMap(plan.map, map, reason)) {
    return SessionFailure(where, (reason.empty() ? UserMessage(rc) : "not a map a copy can continue: " + reason) +
                                     kFreshHint, rc);
  }
  const uint64_t bytes = plan.sectorCount * plan.bytesPerSector;
  // The map's size is the range's byte length: 1000 sectors of 512 bytes make a 512000-byte map.
  // Any other size means another source or range.
  if (map.size() != bytes) {
    return SessionFailure(where, "records a copy of " + std::to_string(map.size()) + " bytes, but this copy is of " +
                                     std::to_string(bytes) + " bytes: it belongs to another source or range" +
                                     kFreshHint);
  }
  for (const RescueArea& a : map.Areas()) {
    // Copying works in whole sectors: with 4096-byte sectors, an area at byte 512 is refused.
    if (a.pos % plan.bytesPerSector != 0 || a.size % plan.bytesPerSector != 0) {
      return SessionFailure(where, "its areas are not whole sectors of " + std::to_string(plan.bytesPerSector) +
                                       " bytes" + kFreshHint);
    }
  }
  uint64_t imageBytes = 0;
  const uint64_t needed = RescuedEnd(map);
  // A map with nothing finished needs no image. Otherwise an image that cannot be sized, or one
  // shorter than the last finished area's end, would lack bytes the map calls rescued.
  if (needed > 0 && (GetFileLength(plan.output, imageBytes) != kOk || imageBytes < needed)) {
    return SessionFailure(where, "says " + std::to_string(map.BytesWith(RescueStatus::kFinished)) +
                                     " bytes were rescued into " + plan.output.string() +
                                     ", which is missing or shorter" + kFreshHint);
  }
  return {};
}

std::string NowText() {
  const LocalTime t = GetLocalTime();
  char buf[32];
  // 32 bytes hold the 19 characters of a four-digit-year timestamp and its terminator.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

ImageProgress ToImageProgress(const RescueProgress& r, const ImagePlan& plan) {
  ImageProgress p;
  p.percent = r.percent;
  // r.position is a byte offset inside the range. For example, with firstSector 2048, position
  // 1048576 and 512-byte sectors, the current sector is 2048 + 2048 = 4096.
  p.currentSector = plan.firstSector + r.position / plan.bytesPerSector;
  p.totalSectors = plan.sectorCount;
  p.secondsLeft = r.secondsLeft;
  p.totalBytes = r.totalBytes;
  p.rescuedBytes = r.rescuedBytes;
  p.nonTriedBytes = r.nonTriedBytes;
  p.badBytes = r.badBytes;
  p.badAreas = r.badAreas;
  p.currentRate = r.currentRate;
  p.averageRate = r.averageRate;
  p.phase = r.phase;
  p.pass = r.pass;
  return p;
}

}  // namespace

SessionError PlanImageCopy(const SourceAddress& src, const std::filesystem::path& output, ImagePlan& plan,
                           const ImageCopyOptions& options) {
  plan = ImagePlan{};
  plan.source = src;
  plan.output = output;
  plan.map = RescueMapPathOf(output);
  plan.options = options;
  // Marked as a usage error so that callers can tell a bad option apart from a failing source.
  if (options.retries < 0 || options.retries > kMaxImageRetries) {
    SessionError e = SessionFailure("--retries", "must be a number from 0 to " + std::to_string(kMaxImageRetries));
    e.kind = SessionError::kUsage;
    return e;
  }
  // The range to copy, in the source's own sectors.
  std::shared_ptr<SectorSource> probe;
  SourceRange range;
  // The source is opened here only to learn its sector size and length; it is released before the
  // destination is judged, and RunImageCopy opens its own.
  if (int rc = OpenSource(src, probe, range)) return SessionFailure(src.text, UserMessage(rc), rc);
  const uint64_t bps = probe->bytesPerSector ? probe->bytesPerSector : 512;
  const uint64_t first = src.startSector;
  uint64_t count = src.sectorCount;
  // A count of 0 means up to the end: starting at sector 100 of a 1000-sector source copies 900
  // sectors.
  if (count == 0) {
    if (first >= probe->totalSectors) return SessionFailure(src.text, "the range starts beyond the end of the source");
    count = probe->totalSectors - first;
  }
  probe.reset();
  // Both first * bps and count * bps are used as byte offsets from here on, so each must fit in
  // int64.
  if (count == 0 || count > static_cast<uint64_t>(INT64_MAX) / bps || first > static_cast<uint64_t>(INT64_MAX) / bps) {
    return SessionFailure(src.text, "nothing to copy");
  }

  DestinationFacts facts;
  // The facts cover the source's byte range, so the verdict can refuse an image that would lie on
  // that range or have too little room for count * bps bytes.
  GatherDestinationFacts(output, src.path, first * bps, count * bps, facts);
  const DestinationVerdict verdict = JudgeImageDestination(facts, count * bps);
  plan.verdict = verdict;
  if (verdict != DestinationVerdict::kAccepted) return SessionFailure(output.string(), DestinationVerdictText(verdict));
  plan.firstSector = first;
  plan.sectorCount = count;
  plan.bytesPerSector = bps;
  // An existing map is taken up only without fresh, and one that does not fit fails the plan
  // instead of being overwritten.
  if (!options.fresh && KindOfNode(plan.map) != NodeKind::kMissing) {
    RescueMap map;
    if (SessionError e = LoadEarlierMap(plan, map)) return e;
    plan.continuing = true;
    plan.rescuedBefore = map.BytesWith(RescueStatus::kFinished);
  }
  return {};
}

SessionError RunImageCopy(const ImagePlan& plan, const std::function<void(const ImageProgress&)>& progress,
                          const std::function<bool()>& shouldStop, ImageOutcome& outcome) {
  outcome = ImageOutcome{};
  const std::string output = plan.output.string();
  const uint64_t bps = plan.bytesPerSector;
  // Records the stage that failed in outcome while passing the error through.
  auto failed = [&outcome](ImageCopyStage stage, SessionError e) {
    outcome.stoppedAt = stage;
    return e;
  };

  FileSectorSource source;
  // The source is opened again by its path, since the plan holds no open handle.
  if (int rc = OpenNodeSource(source, plan.source.path)) {
    return failed(ImageCopyStage::kOpenSource, SessionFailure(plan.source.text, UserMessage(rc), rc));
  }
  // The plan's sector counts were taken in the old sector size, so a change makes them
  // meaningless.
  if ((source.bytesPerSector ? source.bytesPerSector : 512) != bps) {
    return failed(ImageCopyStage::kOpenSource,
                  SessionFailure(plan.source.text, "its sector size changed since the copy was planned"));
  }
  // Creating the image cuts an existing file to nothing: never the source.
  if (SameFile(plan.source.path, plan.output)) {
    return failed(ImageCopyStage::kCreateImage, SessionFailure(output, "is the source itself", kErrInvalidParameter));
  }
  // The image holds what the mounted volumes of the range last wrote.
  FlushVolume(plan.source.path, plan.firstSector * bps, plan.sectorCount * bps);
  // Reads around errors go past the system's cache, so that its read-ahead
  // does not turn one retry into many; where that is refused the ordinary
  // handle serves.
  FileSectorSource careful;
  const bool direct = careful.handle.Open(plan.source.path, OpenMode::kReadMediumDirect) == kOk;

  // The map is checked again rather than trusted from the plan, because the files may have changed
  // between planning and running.
  RescueMap map(plan.sectorCount * bps);
  if (plan.continuing) {
    if (SessionError e = LoadEarlierMap(plan, map)) return failed(ImageCopyStage::kCreateImage, e);
  }
  // For example, 2048 sectors from sector 2048 read as "sectors 2048 to 4095".
  const std::vector<std::string> comments = {
      "Source: " + plan.source.text + ", sectors " + std::to_string(plan.firstSector) + " to " +
          std::to_string(plan.firstSector + plan.sectorCount - 1) + " of " + std::to_string(bps) + " bytes",
      "Current time: " + NowText()};
  File image;
  if (plan.continuing) {
    // Opened for reading and writing rather than created, so the bytes that the map records as
    // rescued stay in place.
    if (int rc = image.Open(plan.output, OpenMode::kReadWrite)) {
      return failed(ImageCopyStage::kCreateImage, SessionFailure(output, UserMessage(rc), rc));
    }
  } else {
    // An old map goes first: a crash right after the image is cut must not
    // leave one that calls its zeros rescued. The new one is saved a few
    // seconds in (a copy cut off before has nothing worth continuing).
    if (int rc = DeleteFileAt(plan.map)) {
      return failed(ImageCopyStage::kCreateImage, SessionFailure(plan.map.string(), UserMessage(rc), rc));
    }
    if (int rc = image.Open(plan.output, OpenMode::kCreateAlways)) {
      return failed(ImageCopyStage::kCreateImage, SessionFailure(output, UserMessage(rc), rc));
    }
  }

  RescueJob job;
  job.source = &source;
  // Null when the direct open was refused, so the ordinary handle is used for every read.
  job.careful = direct ? &careful : nullptr;
  job.firstByte = plan.firstSector * bps;
  // The plan's sector size always came from a SectorSource field, so the narrowing keeps its
  // value.
  job.sectorBytes = static_cast<uint32_t>(bps);
  job.image = &image;
  job.map = &map;
  job.mapPath = plan.map;
  job.comments = comments;
  // A whole image needs no map; one left behind would make the next copy
  // into the same file continue instead of starting over.
  job.removeMapWhenWhole = true;
  RescueOptions options;
  options.retries = plan.options.retries;
  RescueHooks hooks;
  hooks.shouldStop = shouldStop;
  // The wrapper captures plan by reference, which stays valid for the whole RunRescue call it is
  // used in.
  if (progress) hooks.progress = [&](const RescueProgress& r) { progress(ToImageProgress(r, plan)); };
  RescueFailure failure;
  const int rc = RunRescue(job, options, hooks, failure);

  // The counts are filled in before the result is checked, so a stop or an error still reports
  // what was rescued.
  outcome.rescuedBytes = map.BytesWith(RescueStatus::kFinished);
  outcome.sectorsCopied = outcome.rescuedBytes / bps;
  outcome.badBytes = map.FailedBytes();
  outcome.badAreas = map.FailedRuns();
  outcome.nonTriedBytes = map.BytesWith(RescueStatus::kNonTried);
  // A stop returns no error: outcome.stopped and the saved map carry the state.
  if (rc == kCancelCode) {
    outcome.stopped = true;
    outcome.stoppedAt = ImageCopyStage::kStopped;
    return {};
  }
  if (rc != kOk) {
    // The failure kind picks out whose path the message names: the image for a write, the map for
    // a save, and otherwise the source.
    if (failure.kind == RescueFailure::Kind::kWrite) {
      return failed(ImageCopyStage::kWrite,
                    SessionFailure(output, "write error at byte " + std::to_string(failure.position) + ": " +
                                               UserMessage(rc) + " (" + plan.map.string() +
                                               " records what it holds; running the same copy again continues)",
                                   rc));
    }
    if (failure.kind == RescueFailure::Kind::kSaveMap) {
      return failed(ImageCopyStage::kWrite,
                    SessionFailure(plan.map.string(), "could not be saved: " + UserMessage(rc), rc));
    }
    return failed(ImageCopyStage::kRead, SessionFailure(plan.source.text, UserMessage(rc), rc));
  }
  // Complete only when no byte is failed and none is untried.
  outcome.complete = outcome.badBytes == 0 && outcome.nonTriedBytes == 0;
  // The image keeps the range's full length, unreadable sectors as zeros.
  const uint64_t total = plan.sectorCount * bps;
  uint64_t size = 0;
  int frc = image.Size(size);
  // The image file is set to exactly the range's length whether it came out short or long: 1000
  // sectors of 512 bytes give 512000 bytes.
  if (frc == kOk && size != total) frc = image.Truncate(total);
  if (frc != kOk) return failed(ImageCopyStage::kWrite, SessionFailure(output, UserMessage(frc), frc));
  return {};
}

}  // namespace aq
