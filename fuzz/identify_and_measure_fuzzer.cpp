// libFuzzer target: IdentifyAndMeasure over a medium made of the input, held
// in memory (a memory-backed sector source). The first two bytes choose the
// sector size and the candidate's start sector; the rest is the medium. Every
// recogniser and length rule may read anywhere on it. Then one structure walk,
// chosen by the second byte's high bits, runs over the same candidate even
// when no recogniser would have let the input reach it, with a cap the first
// byte chooses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device/sector_source.h"
#include "signature/carve_context.h"
#include "signature/carved_bytes.h"
#include "signature/identify_and_measure.h"
#include "signature/structure_walks.h"

namespace {

aq::CarveContext& TheContext() {
  static aq::CarveContext ctx;
  static const bool allocated = ctx.AllocateWorkBuffer() == 0;
  if (!allocated) std::abort();
  return ctx;
}

int StopNever(void*, int, int, int, int, int, int, int, int, int, int) { return 0; }

using Walk = uint64_t (*)(aq::CarvedBytes&);
constexpr Walk kWalks[] = {aq::JpegStructureEnd, aq::IsoMediaStructureEnd, aq::MatroskaStructureEnd,
                           aq::FlvStructureEnd,  aq::Mp3StructureEnd,      aq::GzipStructureEnd,
                           aq::SqliteStructureEnd, aq::TiffStructureEnd,  aq::PsdStructureEnd,
                           aq::MpegStructureEnd, aq::SwfStructureEnd,      aq::RtfStructureEnd,
                           aq::JsonStructureEnd, aq::SevenZipStructureEnd};
constexpr size_t kWalkCount = sizeof kWalks / sizeof kWalks[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kSectorSizes[] = {512, 512, 1024, 4096};
  const int sectorSize = kSectorSizes[data[0] & 3];
  const bool continuation = (data[0] & 4) != 0;
  const uint64_t start = data[1] & 7;
  const uint8_t* bytes = data + 2;
  const size_t length = size - 2;
  // The source counts sectors of the medium's own size.
  aq::MemorySectorSource source(std::vector<uint8_t>(bytes, bytes + length), static_cast<uint32_t>(sectorSize));
  if (start >= source.totalSectors) return 0;

  aq::CarveContext& ctx = TheContext();
  ctx.ForgetStreams();
  ctx.tsContinuation = continuation;
  ctx.mtsMeasuring = false;
  ctx.progressCallback = StopNever;
  char name[aq::kCarvedNameBytes];
  aq::FileTypeCode type = 0;
  uint64_t measured = 0;
  aq::CarveProgress progress;
  progress.totalSectors = source.totalSectors;
  const uint8_t* sector = bytes + start * static_cast<uint64_t>(sectorSize);
  const int rc = aq::IdentifyAndMeasure(ctx, sector, static_cast<size_t>(sectorSize), sectorSize, source, start,
                                        progress, name, type, measured);
  if (rc == 0) {
    // A carved file never runs past the medium.
    const uint64_t left = (source.totalSectors - start) * static_cast<uint64_t>(sectorSize);
    if (measured > left) std::abort();
  }

  // The chosen walk on its own: what it answers lies inside its limit.
  ctx.callbackResult = 0;
  ctx.startSector = start;
  ctx.currentSector = start;
  const Walk walk = kWalks[(data[1] >> 3) % kWalkCount];
  const uint64_t cap = (data[0] & 8) ? UINT64_MAX : 1u + (static_cast<uint64_t>(data[0]) << 4);
  aq::CarvedBytes file(ctx, cap);
  const uint64_t end = walk(file);
  if (end > file.limit()) std::abort();
  return 0;
}
