// The stretches of a medium that a scan could not read: sectors whose read
// failed, and the sectors around them passed over without reading when the
// scan skipped ahead. Nothing there was examined, so nothing found there is
// known, and a found file reaching into one is not whole. Filled by the
// scanning thread and read by the session (and the front ends) during and
// after the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace aq {

class UnreadableAreas {
 public:
  struct Area {
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
  };

  // At most this many separate areas are kept: on a medium so damaged that
  // more come, a new area is joined to its nearest neighbour, so that the
  // gap between them counts as unreadable too (memory stays bounded, and
  // the figures only err towards "not examined").
  static constexpr size_t kMaxAreas = 65536;

  explicit UnreadableAreas(uint32_t sectorSize = 512) : sectorSize_(sectorSize ? sectorSize : 512) {}
  UnreadableAreas(const UnreadableAreas&) = delete;
  UnreadableAreas& operator=(const UnreadableAreas&) = delete;

  // Forgets every area; sectorSize: the bytes of a sector of the next scan's source.
  void Reset(uint32_t sectorSize);
  // Adds [firstSector, firstSector + sectorCount), merged with the areas it
  // overlaps or touches. A count reaching past the last sector number is cut there.
  void Add(uint64_t firstSector, uint64_t sectorCount);

  // Sorted by first sector; no two overlap or touch.
  std::vector<Area> Areas() const;
  size_t Count() const;
  uint64_t TotalSectors() const;
  // TotalSectors in bytes (saturating).
  uint64_t TotalBytes() const;
  uint32_t sectorSize() const;
  // True when any sector of [firstSector, firstSector + sectorCount) is in an area.
  bool Overlaps(uint64_t firstSector, uint64_t sectorCount) const;

 private:
  void AddLocked(uint64_t first, uint64_t end);

  mutable std::mutex lock_;
  uint32_t sectorSize_;
  std::map<uint64_t, uint64_t> areas_;  // first sector -> end sector (exclusive)
  uint64_t total_ = 0;
};

}  // namespace aq
