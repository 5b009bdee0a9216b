// A cached slice of the file allocation table: the table is read 16 MiB at a
// time and a chain walk re-reads it only when it leaves the cached slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/sector_source.h"

namespace aq {

class FatWindow {
 public:
  static constexpr size_t kDefaultBytes = 16777216;

  // Prepares an empty window over a table of tableSectors sectors of
  // sectorSize bytes starting at the absolute sector tableStart. The buffer
  // holds at most capacityBytes, in whole sectors (at least two), and never
  // more than the table. 8 when it cannot be allocated.
  [[nodiscard]] int Reset(uint32_t sectorSize, uint64_t tableStart, uint64_t tableSectors, size_t capacityBytes);

  // Makes the table bytes [offset, offset + length) readable through At,
  // loading the slice that starts at offset's sector when they are not
  // cached. 87 when they lie beyond the table; 30, or the reader's error,
  // when the source does not deliver them (a short read keeps what arrived:
  // only bytes actually read are ever handed out).
  [[nodiscard]] int Cover(SectorSource& source, uint64_t offset, size_t length);

  // The cached byte at table offset; valid only after Cover succeeded for it.
  const uint8_t* At(uint64_t offset) const { return bytes_.data() + (offset - firstSector_ * sectorSize_); }

  // The cached slice: first sector counted from the table start, and the
  // bytes that were filled from the source.
  uint64_t firstSector() const { return firstSector_; }
  size_t filledBytes() const { return filled_; }
  size_t capacityBytes() const { return bytes_.size(); }

 private:
  bool Holds(uint64_t offset, size_t length) const;
  int Load(SectorSource& source, uint64_t firstSector);

  std::vector<uint8_t> bytes_;
  uint32_t sectorSize_ = 512;
  uint64_t tableStart_ = 0;
  uint64_t tableSectors_ = 0;
  uint64_t firstSector_ = 0;
  size_t filled_ = 0;
};

}  // namespace aq
