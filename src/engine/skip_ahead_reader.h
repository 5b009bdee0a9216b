// Reading an area front to back on a medium that may be failing. A dying
// card or disk takes seconds per failed read and each pass can make it
// worse, so a read error is not followed by reading on sector by sector:
// the reader jumps ahead by a distance that grows while the reads keep
// failing, and once a jump lands on a readable sector it narrows down where
// the bad stretch ended by halving the distance. What lies between is
// recorded as unreadable (it was not examined); the reads spent on one bad
// stretch grow with the logarithm of its length, not with its length.
#pragma once

#include <cstdint>
#include <vector>

#include "device/sector_source.h"
#include "engine/unreadable_areas.h"

namespace aq {

// How far the reader jumps after a failed read: from 64 KiB, doubling with
// every further failure up to a cap, and halving back with every good read.
class SkipAheadPolicy {
 public:
  static constexpr uint64_t kFirstSkipBytes = 64 * 1024;
  // The cap: 1 % of the medium, at least 16 MiB and at most 1 GiB. A larger
  // jump may land past a readable island inside a bad stretch (it is then
  // counted as unreadable); a smaller one costs more failed reads.
  static constexpr uint64_t kMinCapBytes = 16ull << 20;
  static constexpr uint64_t kMaxCapBytes = 1ull << 30;

  SkipAheadPolicy(uint64_t firstSkipSectors, uint64_t capSectors);
  // The policy for a medium of mediumSectors sectors of sectorSize bytes.
  static SkipAheadPolicy ForMedium(uint64_t mediumSectors, uint32_t sectorSize);

  // The distance (sectors) of the jump after a failed read; the next one
  // goes twice as far, up to the cap.
  uint64_t NextSkip();
  // A good read: the next jump goes half as far, not below the first skip.
  void OnGoodRead();
  uint64_t skip() const { return skip_; }
  uint64_t firstSkip() const { return first_; }
  uint64_t cap() const { return cap_; }

 private:
  uint64_t first_;
  uint64_t cap_;
  uint64_t skip_;
};

// One step of reading an area.
struct AreaPiece {
  // Sectors read into the buffer from the requested sector on: all asked
  // for after a good read, those before the first bad one after a failure.
  uint64_t arrived = 0;
  // Sectors after the arrived ones that are passed over unread (recorded
  // as unreadable). The next read starts at sector + arrived + unreadable.
  uint64_t unreadable = 0;
};

class SkipAheadReader {
 public:
  // areas (optional) receives what could not be read.
  SkipAheadReader(SectorSource& source, int sectorSize, UnreadableAreas* areas);

  // Reads up to count sectors at sector into buffer (count x sectorSize
  // bytes), never at or beyond areaEnd. After a failed read the arrived
  // sectors are handed back; the following call at the first bad sector
  // passes over the bad stretch (a few reads, never one per sector) and
  // answers how many sectors it spans. A read beyond the source's end is no
  // medium error: its sectors are passed over and not recorded.
  AreaPiece Read(uint64_t sector, uint64_t count, uint64_t areaEnd, uint8_t* buffer);

  // Reads that failed so far (probes included).
  uint64_t failedReads() const { return failedReads_; }
  const SkipAheadPolicy& policy() const { return policy_; }

 private:
  AreaPiece PassBadStretch(uint64_t sector, uint64_t areaEnd);
  // Reads one sector; true when it arrived.
  bool Probe(uint64_t sector);
  void Record(uint64_t first, uint64_t count);

  SectorSource& source_;
  int sectorSize_;
  UnreadableAreas* areas_;
  SkipAheadPolicy policy_;
  std::vector<uint8_t> probe_;
  // The first sector of the last failed read that could not be read;
  // UINT64_MAX when the last read was good.
  uint64_t badAt_ = UINT64_MAX;
  uint64_t failedReads_ = 0;
};

}  // namespace aq
