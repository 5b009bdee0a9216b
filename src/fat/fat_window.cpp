/*
 * Keeps one slice of the allocation table in a buffer whose size is fixed by Reset, which must run
 * before anything else. Cover first asks Holds whether the bytes are already cached. If not, Load
 * reads from the sector that holds the first wanted byte. At is valid only after Cover succeeded.
 */
#include "fat/fat_window.h"

#include <algorithm>
#include <new>

#include "platform/errors.h"

namespace aq {

int FatWindow::Reset(uint32_t sectorSize, uint64_t tableStart, uint64_t tableSectors, size_t capacityBytes) {
  sectorSize_ = sectorSize ? sectorSize : 512;
  tableStart_ = tableStart;
  tableSectors_ = tableSectors;
  firstSector_ = 0;
  filled_ = 0;
  // Two sectors at least, so that a FAT12 entry that straddles a sector
  // boundary always fits in a slice that starts at its first byte's sector.
  const uint64_t capacitySectors = std::max<uint64_t>(2, capacityBytes / sectorSize_);
  // The buffer never exceeds the table, but keeps at least one sector when the table is empty.
  const uint64_t sectors = std::min(capacitySectors, std::max<uint64_t>(1, tableSectors));
  try {
    bytes_.assign(static_cast<size_t>(sectors * sectorSize_), 0);
  } catch (const std::bad_alloc&) {
    bytes_.clear();
    return kErrNotEnoughMemory;
  }
  return kOk;
}

bool FatWindow::Holds(uint64_t offset, size_t length) const {
  const uint64_t begin = firstSector_ * sectorSize_;
  // The order of these tests keeps the unsigned subtractions from wrapping. For example, with
  // begin 1024, filled 1024, offset 2047 and length 2, the test 2 <= 1 fails.
  return offset >= begin && offset - begin <= filled_ && length <= filled_ - (offset - begin);
}

int FatWindow::Load(SectorSource& source, uint64_t firstSector) {
  filled_ = 0;
  firstSector_ = firstSector;
  // Stops at the table's end.
  const uint64_t count = std::min<uint64_t>(bytes_.size() / sectorSize_, tableSectors_ - firstSector);
  int got = 0;
  const int rc = ReadSectors(static_cast<int>(count), source, bytes_.data(), tableStart_ + firstSector,
                             static_cast<int>(sectorSize_), got);
  filled_ = static_cast<size_t>(std::max(got, 0)) * sectorSize_;
  // A read that delivered nothing counts as a failure even when the reader reported success.
  if (filled_ == 0) return rc != kOk ? rc : kErrReadFault;
  return rc;
}

int FatWindow::Cover(SectorSource& source, uint64_t offset, size_t length) {
  if (Holds(offset, length)) return kOk;
  const uint64_t tableBytes = tableSectors_ * sectorSize_;
  if (bytes_.empty() || offset > tableBytes || length > tableBytes - offset) return kErrInvalidParameter;
  const int rc = Load(source, offset / sectorSize_);
  // After a short load the wanted bytes may still have arrived.
  if (Holds(offset, length)) return kOk;
  return rc != kOk ? rc : kErrReadFault;
}

}  // namespace aq
