// The context of one carving scan or content check: what the identification
// and the content check know about the medium and the candidate file, handed
// to every recogniser and length rule. Each carving engine, deep scan and
// file-system engine keeps its own, so scans in different threads share
// nothing; one context serves one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/sector_source.h"
#include "engine/file_recovery_parse.h"
#include "engine/unreadable_areas.h"

namespace aq {

// Sectors already carved as one transport stream, both ends inclusive.
struct TsRange {
  uint64_t firstSector = 0;
  uint64_t lastSector = 0;
};
using TsRangeList = std::vector<TsRange>;

// The buffer the length rules read the medium into, 64 KiB per step.
inline constexpr size_t kWorkBufferBytes = 65536;

// The largest sector size for which a recogniser reads further sectors from
// the medium; with larger (or nonsensical) sizes such a read counts as failed.
inline constexpr int kMaxRecogniserSectorBytes = 4096;

// Room for the widest read a recogniser makes: the ZIP-package look-ahead of
// four sectors with the four bytes carried over from the previous read.
inline constexpr size_t kRecogniserReadBytes = 4 * kMaxRecogniserSectorBytes + 4;

struct CarveContext {
  int32_t sectorSize = 512;
  SectorSource* source = nullptr;
  uint64_t startSector = 0;    // first sector of the candidate file, absolute
  uint64_t currentSector = 0;  // the sector being examined; the boundary test advances it

  // Progress context: callback, user value and scale come from the carving
  // engine's SetCallbacks; the rest is set by each identification.
  ScanProgressCallback progressCallback = nullptr;
  void* progressUser = nullptr;
  int progressScale = 0;
  int secondsLeft = -1;
  uint64_t sectorsDone = 0;   // sectors of the scan done before this file
  uint64_t totalSectors = 0;  // sectors of the whole scan
  uint64_t filesFound = 0;
  int32_t callbackResult = 0;  // kCancelCode when the user stopped

  // Where the sectors that the recognisers and length rules fail to read
  // are recorded (optional): a walk that meets an unreadable sector ends
  // there, and the scan must know that the sector was not examined.
  UnreadableAreas* unreadable = nullptr;

  // kWorkBufferBytes, shared by all length rules of this context; null
  // until AllocateWorkBuffer (a content check measures nothing).
  std::unique_ptr<uint8_t[]> workBuffer;

  // Set while a transport stream may continue from an earlier sector: a
  // stream sector is then a new file only when nothing before it continues.
  bool tsContinuation = false;
  TsRangeList tsRanges;
  // Set while an MTS file is being measured: only a stream restarting at
  // time stamp zero ends it.
  bool mtsMeasuring = false;

  // Scratch for the recognisers that read further sectors. Kept apart from
  // the work buffer, whose chunk the boundary test is examining meanwhile.
  uint8_t readBuffer[kRecogniserReadBytes] = {};

  // Allocates the work buffer unless it exists; 0 or kErrNotEnoughMemory.
  [[nodiscard]] int AllocateWorkBuffer();
  // Releases the work buffer; no length rule may run on this context afterwards.
  void ReleaseWorkBuffer() { workBuffer.reset(); }
  // A new scan: no stream carried over from an earlier one continues.
  void ForgetStreams() {
    tsRanges.clear();
    tsContinuation = false;
    mtsMeasuring = false;
  }
};

// ReadSectors for the recognisers and length rules: a read error (not a
// read beyond the medium, which issues none) is noted in ctx.unreadable at
// the first sector that did not arrive.
[[nodiscard]] int ReadMediumSectors(CarveContext& ctx, int count, uint8_t* buffer, uint64_t sector, int& got);

// True when sector lies inside a stream range carved in this scan.
bool TsRangesContain(const CarveContext& ctx, uint64_t sector);

// Reads count whole sectors at an absolute sector of the carving source into
// buffer (capacity bytes). False when there is no source, the sector size is
// outside 1..kMaxRecogniserSectorBytes, the sectors do not fit, or the read
// delivers less than all of them.
[[nodiscard]] bool ReadCarveSectors(CarveContext& ctx, uint64_t sector, int count, uint8_t* buffer, size_t capacity);

}  // namespace aq
