#include "engine/skip_ahead_reader.h"

#include <algorithm>

#include "platform/errors.h"

namespace aq {

SkipAheadPolicy::SkipAheadPolicy(uint64_t firstSkipSectors, uint64_t capSectors)
    : first_(std::max<uint64_t>(1, firstSkipSectors)), cap_(std::max(first_, capSectors)), skip_(first_) {}

SkipAheadPolicy SkipAheadPolicy::ForMedium(uint64_t mediumSectors, uint32_t sectorSize) {
  const uint64_t ss = sectorSize ? sectorSize : 512;
  const uint64_t onePercent = mediumSectors / 100;
  const uint64_t cap = std::clamp(onePercent, kMinCapBytes / ss, kMaxCapBytes / ss);
  return SkipAheadPolicy(kFirstSkipBytes / ss, cap);
}

uint64_t SkipAheadPolicy::NextSkip() {
  const uint64_t now = skip_;
  skip_ = skip_ > cap_ / 2 ? cap_ : skip_ * 2;
  return now;
}

void SkipAheadPolicy::OnGoodRead() { skip_ = std::max(first_, skip_ / 2); }

SkipAheadReader::SkipAheadReader(SectorSource& source, int sectorSize, UnreadableAreas* areas)
    : source_(source),
      sectorSize_(sectorSize > 0 ? sectorSize : 512),
      areas_(areas),
      policy_(SkipAheadPolicy::ForMedium(source.totalSectors, static_cast<uint32_t>(sectorSize_))),
      probe_(static_cast<size_t>(sectorSize_)) {}

void SkipAheadReader::Record(uint64_t first, uint64_t count) {
  if (areas_) areas_->Add(first, count);
}

bool SkipAheadReader::Probe(uint64_t sector) {
  int got = 0;
  if (ReadSectors(1, source_, probe_.data(), sector, sectorSize_, got) == kOk && got == 1) return true;
  ++failedReads_;
  return false;
}

AreaPiece SkipAheadReader::Read(uint64_t sector, uint64_t count, uint64_t areaEnd, uint8_t* buffer) {
  if (sector >= areaEnd) return {};
  count = std::min(count, areaEnd - sector);
  if (count == 0) return {};
  if (sector == badAt_) return PassBadStretch(sector, areaEnd);
  badAt_ = UINT64_MAX;
  int got = 0;
  const int rc = ReadSectors(static_cast<int>(std::min<uint64_t>(count, INT32_MAX)), source_, buffer, sector,
                             sectorSize_, got);
  const uint64_t arrived = got > 0 ? std::min<uint64_t>(static_cast<uint64_t>(got), count) : 0;
  if (rc == kOk && arrived == count) {
    policy_.OnGoodRead();
    return {count, 0};
  }
  if (rc == kErrInvalidParameter) {
    // Beyond the end of the source (a volume that claims more than the
    // image holds): nothing there to read, and no medium error either.
    return {0, count};
  }
  ++failedReads_;
  badAt_ = sector + arrived;
  return {arrived, 0};
}

AreaPiece SkipAheadReader::PassBadStretch(uint64_t sector, uint64_t areaEnd) {
  badAt_ = UINT64_MAX;
  const uint64_t jump = policy_.NextSkip();
  const uint64_t left = areaEnd - sector;
  // A jump past the end of the area looks at its last sector instead: the
  // bad stretch may end before the area does.
  const bool pastEnd = jump >= left;
  const uint64_t target = pastEnd ? areaEnd - 1 : sector + jump;
  if (target == sector || !Probe(target)) {
    if (pastEnd) {
      Record(sector, left);
      return {0, left};
    }
    Record(sector, jump);
    badAt_ = target;
    return {0, jump};
  }
  // sector is bad and target good: halve the distance until the first good
  // sector after the bad stretch is found (assuming one stretch between).
  uint64_t bad = sector, good = target;
  while (good - bad > 1) {
    const uint64_t mid = bad + (good - bad) / 2;
    if (Probe(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  Record(sector, good - sector);
  return {0, good - sector};
}

}  // namespace aq
