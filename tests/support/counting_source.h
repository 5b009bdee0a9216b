// A source in front of another that counts the reads asked of it: all of
// them, those that failed, and those that reach into a watched stretch (a
// bad area, to show how often a scan touches it).
#pragma once

#include <cstdint>
#include <memory>

#include "device/sector_source.h"
#include "platform/errors.h"

namespace aq::test {

class ReadCountingSource final : public SectorSource {
 public:
  explicit ReadCountingSource(std::shared_ptr<SectorSource> inner) : inner_(std::move(inner)) {
    totalSectors = inner_->totalSectors;
    bytesPerSector = inner_->bytesPerSector;
    origin = inner_->origin;
  }
  // Reads whose bytes reach into [firstSector, firstSector + sectorCount) are counted in watchedReads.
  void Watch(uint64_t firstSector, uint64_t sectorCount) {
    watchFirst_ = firstSector * bytesPerSector;
    watchEnd_ = (firstSector + sectorCount) * bytesPerSector;
  }
  bool IsOpen() const override { return inner_->IsOpen(); }
  int ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& got) override {
    ++reads;
    if (offset < watchEnd_ && offset + length > watchFirst_) ++watchedReads;
    const int rc = inner_->ReadBytes(offset, buffer, length, got);
    if (rc != kOk) ++failedReads;
    return rc;
  }
  int MapBytes(uint64_t offset, size_t length, MappedView& view) override {
    ++reads;
    if (offset < watchEnd_ && offset + length > watchFirst_) ++watchedReads;
    return inner_->MapBytes(offset, length, view);
  }
  const File* file() const override { return inner_->file(); }

  uint64_t reads = 0;
  uint64_t failedReads = 0;
  uint64_t watchedReads = 0;

 private:
  std::shared_ptr<SectorSource> inner_;
  uint64_t watchFirst_ = 0;
  uint64_t watchEnd_ = 0;
};

}  // namespace aq::test
