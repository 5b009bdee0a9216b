// Helpers shared by the signature tests: a scratch medium the recognisers can
// read further sectors from, and a carving context reset between cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/sector_source.h"
#include "signature/carve_context.h"
#include "support/test_support.h"

namespace aq::test {

inline std::string SignatureFixture(const std::string& name) {
  return std::string(AQ_FIXTURE_DIR) + "/signature/" + name;
}

// Puts a carving context back to what a new one holds, keeping the work
// buffer and the progress context.
inline void ResetCarveContext(CarveContext& s) {
  s.sectorSize = 512;
  s.source = nullptr;
  s.startSector = 0;
  s.currentSector = 0;
  s.callbackResult = 0;
  s.tsContinuation = false;
  s.tsRanges.clear();
  s.mtsMeasuring = false;
}

// An image file holding given bytes at given sectors (zeros elsewhere),
// opened as a sector source.
class ScratchMedium {
 public:
  explicit ScratchMedium(uint64_t sectors, uint32_t sectorSize = 512)
      : sectorSize_(sectorSize), bytes_(sectors * sectorSize, 0) {}

  // Copies data to the medium from a sector on; what does not fit is cut.
  void Put(uint64_t sector, const std::vector<uint8_t>& data) {
    const size_t at = static_cast<size_t>(sector * sectorSize_);
    if (at >= bytes_.size()) return;
    std::memcpy(bytes_.data() + at, data.data(), std::min(data.size(), bytes_.size() - at));
  }
  std::vector<uint8_t>& bytes() { return bytes_; }
  const uint8_t* At(uint64_t sector) const { return bytes_.data() + sector * sectorSize_; }

  // Writes the image and opens it.
  SectorSource& Open() {
    WriteFileBytes(dir_ / "medium.img", bytes_);
    EXPECT_EQ(OpenImageSource(dir_ / "medium.img", source_), 0);
    // Image sources count 512-byte sectors; keep the count in the medium's unit.
    source_.totalSectors = bytes_.size() / sectorSize_;
    return source_;
  }
  // Opens the medium and points ctx at it.
  SectorSource& Open(CarveContext& ctx) {
    Open();
    ctx.source = &source_;
    ctx.sectorSize = static_cast<int32_t>(sectorSize_);
    return source_;
  }

  // Sets the candidate (start and current sector) in ctx.
  static void Examine(CarveContext& ctx, uint64_t sector) {
    ctx.startSector = sector;
    ctx.currentSector = sector;
  }

 private:
  TempDir dir_;
  uint32_t sectorSize_;
  std::vector<uint8_t> bytes_;
  FileSectorSource source_;
};

// A buffer of n bytes: pattern repeated.
inline std::vector<uint8_t> Filled(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// Writes bytes into v at off, growing v as needed.
inline void PutBytes(std::vector<uint8_t>& v, size_t off, const std::vector<uint8_t>& bytes) {
  if (v.size() < off + bytes.size()) v.resize(off + bytes.size());
  std::memcpy(v.data() + off, bytes.data(), bytes.size());
}
inline void PutText(std::vector<uint8_t>& v, size_t off, const std::string& text) {
  PutBytes(v, off, std::vector<uint8_t>(text.begin(), text.end()));
}

// Skips the running test with a reason when a tool is missing.
#define AQ_REQUIRE_TOOL(tool)                                       \
  do {                                                              \
    if (!::aq::test::HaveTool(tool)) {                              \
      GTEST_SKIP() << "needs " << (tool) << " (not installed)";    \
    }                                                               \
  } while (0)

}  // namespace aq::test
