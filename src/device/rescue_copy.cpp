#include "device/rescue_copy.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "platform/block_device.h"
#include "platform/clock.h"
#include "platform/copy_range.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace aq {
namespace {

constexpr uint64_t kReportEveryMs = 100;
constexpr uint64_t kEstimateEveryMs = 5000;
constexpr uint64_t kRateWindowMs = 10000;

uint64_t AlignDown(uint64_t v, uint64_t unit) { return v / unit * unit; }

// Signals that end a phase early: the user stopped, or a write failed.
struct Abort {
  int rc;
};

class Rescuer {
 public:
  Rescuer(const RescueJob& job, const RescueOptions& options, const RescueHooks& hooks, RescueFailure& failure)
      : job_(job),
        options_(options),
        hooks_(hooks),
        failure_(failure),
        map_(*job.map),
        ss_(job.sectorBytes ? job.sectorBytes : 512),
        careful_(job.careful ? job.careful : job.source),
        buffer_(static_cast<size_t>(options.pieceBytes)) {}

  int Run();

 private:
  void CopyingPass(int pass, uint64_t from);
  void Trim();
  void Scrape();
  void RetryPass(int pass, uint64_t from);

  // Reads [pos, pos + length) with reader into the buffer; the whole
  // sectors that arrived before a failure are written and marked rescued.
  // True when everything arrived.
  bool ReadAndKeep(SectorSource& reader, uint64_t pos, uint64_t length, uint64_t& good);
  // One sector through the careful reader; true when it was rescued.
  bool ReadSector(uint64_t pos) {
    uint64_t good = 0;
    return ReadAndKeep(*careful_, pos, ss_, good);
  }
  void Enter(RescuePhase phase, int pass, uint64_t pos);
  // Before every read: a stop, the progress, the periodic save.
  void Step(uint64_t pos);
  int Save();
  void Report(bool force);

  const RescueJob& job_;
  const RescueOptions& options_;
  const RescueHooks& hooks_;
  RescueFailure& failure_;
  RescueMap& map_;
  const uint64_t ss_;
  SectorSource* careful_;
  AlignedBuffer buffer_;
  bool kernelCopy_ = false;

  uint64_t startTick_ = 0;
  uint64_t startRescued_ = 0;
  uint64_t lastSave_ = 0;
  uint64_t lastReport_ = 0;
  uint64_t lastEstimate_ = 0;
  int64_t secondsLeft_ = -1;
  std::deque<std::pair<uint64_t, uint64_t>> samples_;  // (tick, rescued bytes)
};

void Rescuer::Enter(RescuePhase phase, int pass, uint64_t pos) {
  map_.currentPhase = phase;
  map_.currentPass = pass;
  map_.currentPos = pos;
}

int Rescuer::Save() {
  if (job_.mapPath.empty()) return kOk;
  // The map may only call rescued what has reached the image's disk.
  if (int rc = job_.image->Flush()) return rc;
  return SaveRescueMapAtomically(job_.mapPath, map_, job_.comments);
}

void Rescuer::Report(bool force) {
  const uint64_t now = TickCount();
  if (!force && now - lastReport_ < kReportEveryMs) return;
  lastReport_ = now;
  RescueProgress p = RescueProgressOf(map_);
  const uint64_t rescued = p.rescuedBytes;
  if (samples_.empty() || now - samples_.back().first >= 1000) samples_.emplace_back(now, rescued);
  while (samples_.size() > 1 && now - samples_.front().first > kRateWindowMs) samples_.pop_front();
  const uint64_t windowMs = now - samples_.front().first;
  p.currentRate = windowMs ? (rescued - samples_.front().second) * 1000 / windowMs : 0;
  const uint64_t elapsedMs = now - startTick_;
  p.averageRate = elapsedMs ? (rescued - startRescued_) * 1000 / elapsedMs : 0;
  const uint64_t left =
      p.nonTriedBytes + map_.BytesWith(RescueStatus::kNonTrimmed) + map_.BytesWith(RescueStatus::kNonScraped);
  if (left == 0) {
    secondsLeft_ = 0;  // nothing left but retries of bad sectors: no estimate to wait for
  } else if (now - lastEstimate_ >= kEstimateEveryMs) {
    lastEstimate_ = now;
    secondsLeft_ = p.currentRate ? static_cast<int64_t>(left / p.currentRate) : -1;
  }
  p.secondsLeft = secondsLeft_;
  if (hooks_.progress) hooks_.progress(p);
}

void Rescuer::Step(uint64_t pos) {
  map_.currentPos = pos;
  if (hooks_.shouldStop && hooks_.shouldStop()) throw Abort{kCancelCode};
  Report(false);
  const uint64_t now = TickCount();
  if (now - lastSave_ >= options_.saveEveryMs) {
    lastSave_ = now;
    if (int rc = Save()) {
      failure_.kind = RescueFailure::Kind::kSaveMap;
      throw Abort{rc};
    }
  }
}

bool Rescuer::ReadAndKeep(SectorSource& reader, uint64_t pos, uint64_t length, uint64_t& good) {
  size_t got = 0;
  const int rc = reader.ReadBytes(job_.firstByte + pos, buffer_.data(), static_cast<size_t>(length), got);
  good = AlignDown(std::min<uint64_t>(got, length), ss_);
  if (good > 0) {
    if (int wrc = job_.image->WriteAt(pos, buffer_.data(), static_cast<size_t>(good))) {
      failure_.kind = RescueFailure::Kind::kWrite;
      failure_.position = pos;
      throw Abort{wrc};
    }
    map_.Mark(pos, good, RescueStatus::kFinished);
  }
  return rc == kOk && good == length;
}

// Pass 1 skips ahead after a failed piece, by a skip that doubles while the
// failures go on and starts again small after a good piece: a bad area costs
// a few failed reads, not one per piece. Pass 2 copies what was skipped.
void Rescuer::CopyingPass(int pass, uint64_t from) {
  Enter(RescuePhase::kCopying, pass, from);
  const uint64_t piece = options_.pieceBytes;
  uint64_t maxSkip = std::min(options_.maxSkipBytes, AlignDown(map_.size() / 100, ss_));
  maxSkip = std::max(maxSkip, options_.minSkipBytes);
  uint64_t skip = 0;
  uint64_t pos = from;
  RescueArea area;
  while (map_.NextArea(pos, RescueStatus::kNonTried, area)) {
    const uint64_t p = std::max(pos, area.pos);
    const uint64_t areaEnd = area.pos + area.size;
    Step(p);
    if (kernelCopy_) {
      const uint64_t batch = options_.kernelBatchBytes;
      const uint64_t batchEnd = std::min(areaEnd, AlignDown(p, batch) + batch);
      size_t copied = 0;
      const int rc = CopyFileRange(const_cast<File&>(*job_.source->file()), job_.firstByte + p, *job_.image, p,
                                   static_cast<size_t>(batchEnd - p), copied);
      if (rc == kOk && copied == batchEnd - p) {
        map_.Mark(p, batchEnd - p, RescueStatus::kFinished);
        pos = batchEnd;
        skip = 0;
        continue;
      }
      // Anything the kernel could not finish goes through the buffer, which
      // finds the exact sector a read fails at; a failing medium is no place
      // for the fast path again.
      kernelCopy_ = false;
    }
    const uint64_t end = std::min(areaEnd, AlignDown(p, piece) + piece);
    const uint64_t length = end - p;
    uint64_t good = 0;
    if (ReadAndKeep(*job_.source, p, length, good)) {
      skip = 0;
      pos = end;
      continue;
    }
    // Only a small stretch after the failed sector is given to the
    // trimming, which reads it sector by sector from both ends; the rest of
    // the piece is read in large pieces again.
    const uint64_t failed = p + good;
    const uint64_t failedEnd = std::min(areaEnd, failed + options_.minSkipBytes);
    map_.Mark(failed, failedEnd - failed, RescueStatus::kNonTrimmed);
    pos = failedEnd;
    if (pass == 1) {
      skip = skip == 0 ? options_.minSkipBytes : std::min(skip * 2, maxSkip);
      pos = failedEnd + skip;
    }
  }
  map_.currentPos = map_.size();
}

// Each non-trimmed area from its first sector forwards and from its last
// backwards, until a sector fails at each edge.
void Rescuer::Trim() {
  Enter(RescuePhase::kTrimming, 1, 0);
  RescueArea area;
  uint64_t pos = 0;
  while (map_.NextArea(pos, RescueStatus::kNonTrimmed, area)) {
    uint64_t s = area.pos, e = area.pos + area.size;
    while (s < e) {
      Step(s);
      const bool ok = ReadSector(s);
      if (!ok) map_.Mark(s, ss_, RescueStatus::kBadSector);
      s += ss_;
      if (!ok) break;
    }
    while (e > s) {
      Step(e - ss_);
      const bool ok = ReadSector(e - ss_);
      if (!ok) map_.Mark(e - ss_, ss_, RescueStatus::kBadSector);
      e -= ss_;
      if (!ok) break;
    }
    if (s < e) map_.Mark(s, e - s, RescueStatus::kNonScraped);
    pos = area.pos + area.size;
  }
}

void Rescuer::Scrape() {
  Enter(RescuePhase::kScraping, 1, 0);
  RescueArea area;
  uint64_t pos = 0;
  while (map_.NextArea(pos, RescueStatus::kNonScraped, area)) {
    for (uint64_t s = std::max(pos, area.pos); s < area.pos + area.size; s += ss_) {
      Step(s);
      if (!ReadSector(s)) map_.Mark(s, ss_, RescueStatus::kBadSector);
    }
    pos = area.pos + area.size;
  }
}

void Rescuer::RetryPass(int pass, uint64_t from) {
  Enter(RescuePhase::kRetrying, pass, from);
  RescueArea area;
  uint64_t pos = from;
  while (map_.NextArea(pos, RescueStatus::kBadSector, area)) {
    const uint64_t end = area.pos + area.size;
    for (uint64_t s = std::max(pos, area.pos); s < end; s += ss_) {
      Step(s);
      (void)ReadSector(s);
    }
    pos = end;
  }
  map_.currentPos = map_.size();
}

int Rescuer::Run() {
  if (buffer_.empty() || options_.pieceBytes % ss_ != 0 || options_.minSkipBytes % ss_ != 0 ||
      options_.pieceBytes == 0 || options_.kernelBatchBytes == 0 || options_.kernelBatchBytes % ss_ != 0) {
    failure_.kind = RescueFailure::Kind::kMemory;
    return buffer_.empty() ? kErrNotEnoughMemory : kErrInvalidParameter;
  }
  const File* sourceFile = job_.source->file();
  // The kernel copies the file's bytes as they are: only for a source that
  // knows no unreadable areas of its own.
  kernelCopy_ = options_.kernelCopy && sourceFile && sourceFile->IsOpen() && !IsBlockDevice(sourceFile->fd()) &&
                job_.source->UnreadableAreas().empty();
  startTick_ = lastSave_ = lastEstimate_ = TickCount();
  startRescued_ = map_.BytesWith(RescueStatus::kFinished);
  lastReport_ = 0;

  // Where a stopped copy was: its phase and pass, and in the copying and
  // retrying passes its position.
  const RescuePhase was = map_.currentPhase;
  const int wasPass = std::max(1, map_.currentPass);
  const uint64_t wasPos = map_.currentPos;
  const bool wasCopying = was == RescuePhase::kCopying || was == RescuePhase::kFilling ||
                          was == RescuePhase::kGenerating;
  int rc = kOk;
  try {
    if (wasCopying && wasPass == 1) CopyingPass(1, wasPos);
    if (map_.BytesWith(RescueStatus::kNonTried) > 0) CopyingPass(2, wasCopying && wasPass > 1 ? wasPos : 0);
    if (map_.BytesWith(RescueStatus::kNonTried) > 0) CopyingPass(2, 0);
    Trim();
    Scrape();
    int firstPass = 1;
    uint64_t from = 0;
    if (was == RescuePhase::kRetrying) {
      firstPass = wasPass;
      from = wasPos;
    }
    for (int pass = firstPass; pass <= options_.retries; ++pass) {
      if (map_.BytesWith(RescueStatus::kBadSector) == 0) break;
      RetryPass(pass, pass == firstPass ? from : 0);
    }
    Enter(RescuePhase::kFinished, 1, 0);
  } catch (const Abort& a) {
    rc = a.rc;
  }
  Report(true);
  const bool whole = map_.BytesWith(RescueStatus::kFinished) == map_.size();
  if (rc == kOk && whole && job_.removeMapWhenWhole && !job_.mapPath.empty()) {
    const int removed = DeleteFileAt(job_.mapPath);
    if (removed != kOk) failure_.kind = RescueFailure::Kind::kSaveMap;
    return removed;
  }
  const int saved = Save();
  if (rc == kOk && saved != kOk) {
    failure_.kind = RescueFailure::Kind::kSaveMap;
    rc = saved;
  }
  return rc;
}

}  // namespace

RescueProgress RescueProgressOf(const RescueMap& map) {
  RescueProgress p;
  p.totalBytes = map.size();
  p.rescuedBytes = map.BytesWith(RescueStatus::kFinished);
  p.nonTriedBytes = map.BytesWith(RescueStatus::kNonTried);
  p.badBytes = map.FailedBytes();
  p.badAreas = map.FailedRuns();
  p.phase = map.currentPhase;
  p.pass = map.currentPass;
  p.position = map.currentPos;
  const uint64_t done = p.rescuedBytes + map.BytesWith(RescueStatus::kBadSector);
  p.percent = p.totalBytes ? static_cast<int>(static_cast<unsigned __int128>(done) * 100 / p.totalBytes) : 100;
  return p;
}

int RunRescue(const RescueJob& job, const RescueOptions& options, const RescueHooks& hooks, RescueFailure& failure) {
  failure = RescueFailure{};
  if (!job.source || !job.image || !job.map) return kErrInvalidParameter;
  Rescuer r(job, options, hooks, failure);
  return r.Run();
}

}  // namespace aq
