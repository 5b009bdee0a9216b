#include "signature/carve_context.h"

#include <new>

#include "platform/errors.h"

namespace aq {

int CarveContext::AllocateWorkBuffer() {
  if (workBuffer) return kOk;
  workBuffer.reset(new (std::nothrow) uint8_t[kWorkBufferBytes]);
  return workBuffer ? kOk : kErrNotEnoughMemory;
}

bool TsRangesContain(const CarveContext& ctx, uint64_t sector) {
  for (const TsRange& r : ctx.tsRanges) {
    if (sector >= r.firstSector && sector <= r.lastSector) return true;
  }
  return false;
}

bool ReadCarveSectors(CarveContext& ctx, uint64_t sector, int count, uint8_t* buffer, size_t capacity) {
  if (!ctx.source || !buffer || count <= 0) return false;
  const int ss = ctx.sectorSize;
  if (ss <= 0 || ss > kMaxRecogniserSectorBytes) return false;
  if (static_cast<size_t>(count) > capacity / static_cast<size_t>(ss)) return false;
  int got = 0;
  return ReadSectors(count, *ctx.source, buffer, sector, ss, got) == kOk && got == count;
}

}  // namespace aq
