/*
 * Keeps a single process-wide CarveState, created on first use, with its work buffer, the
 * stream-range test and a sector read. Unlike the context version, ReadCarveSectors here calls
 * ReadSectors directly, so a failed read is recorded nowhere.
 */
#include "signature/carve_state.h"

#include <new>

#include "platform/errors.h"

namespace aq {

CarveState& TheCarveState() {
  static CarveState state;
  return state;
}

int AllocateWorkBuffer() {
  CarveState& state = TheCarveState();
  if (state.workBuffer) return kOk;
  // The nothrow form turns allocation failure into kErrNotEnoughMemory.
  state.workBuffer.reset(new (std::nothrow) uint8_t[kWorkBufferBytes]);
  return state.workBuffer ? kOk : kErrNotEnoughMemory;
}

void ReleaseWorkBuffer() { TheCarveState().workBuffer.reset(); }

bool TsRangesContain(const CarveState& state, uint64_t sector) {
  for (const TsRange& r : state.tsRanges) {
    if (sector >= r.firstSector && sector <= r.lastSector) return true;
  }
  return false;
}

bool ReadCarveSectors(CarveState& state, uint64_t sector, int count, uint8_t* buffer, size_t capacity) {
  if (!state.source || !buffer || count <= 0) return false;
  const int ss = state.sectorSize;
  if (ss <= 0 || ss > kMaxRecogniserSectorBytes) return false;
  // Dividing the capacity avoids overflow in count * ss.
  if (static_cast<size_t>(count) > capacity / static_cast<size_t>(ss)) return false;
  int got = 0;
  return ReadSectors(count, *state.source, buffer, sector, ss, got) == kOk && got == count;
}

}  // namespace aq
