/*
 * Implements the per-context work buffer, the test against carved transport-stream ranges, and the
 * two sector-read helpers that recognisers and length rules use. ReadCarveSectors goes through
 * ReadMediumSectors, so its failed reads also land in the context's unreadable areas.
 */
#include "signature/carve_context.h"

#include <new>

#include "platform/errors.h"

namespace aq {

int CarveContext::AllocateWorkBuffer() {
  if (workBuffer) return kOk;
  // The nothrow form turns a failed allocation into kErrNotEnoughMemory rather than an exception;
  // an existing buffer is kept as it is.
  workBuffer.reset(new (std::nothrow) uint8_t[kWorkBufferBytes]);
  return workBuffer ? kOk : kErrNotEnoughMemory;
}

bool TsRangesContain(const CarveContext& ctx, uint64_t sector) {
  for (const TsRange& r : ctx.tsRanges) {
    if (sector >= r.firstSector && sector <= r.lastSector) return true;
  }
  return false;
}

int ReadMediumSectors(CarveContext& ctx, int count, uint8_t* buffer, uint64_t sector, int& got) {
  got = 0;
  if (!ctx.source) return kErrInvalidHandle;
  const int rc = ReadSectors(count, *ctx.source, buffer, sector, ctx.sectorSize, got);
  // Only the first sector that did not arrive is noted, for example count 8, got 3 at sector 100
  // records sector 103; the guard keeps sector + arrived from wrapping.
  if (rc != kOk && rc != kErrInvalidParameter && ctx.unreadable) {
    const uint64_t arrived = got > 0 ? static_cast<uint64_t>(got) : 0;
    if (arrived < static_cast<uint64_t>(count) && sector <= UINT64_MAX - arrived) ctx.unreadable->Add(sector + arrived, 1);
  }
  return rc;
}

bool ReadCarveSectors(CarveContext& ctx, uint64_t sector, int count, uint8_t* buffer, size_t capacity) {
  if (!ctx.source || !buffer || count <= 0) return false;
  const int ss = ctx.sectorSize;
  if (ss <= 0 || ss > kMaxRecogniserSectorBytes) return false;
  // Dividing the capacity avoids overflow in count * ss: with a capacity of 16388 and 4096-byte
  // sectors, at most 4 sectors fit.
  if (static_cast<size_t>(count) > capacity / static_cast<size_t>(ss)) return false;
  int got = 0;
  return ReadMediumSectors(ctx, count, buffer, sector, got) == kOk && got == count;
}

}  // namespace aq
