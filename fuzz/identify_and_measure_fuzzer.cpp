// libFuzzer target: IdentifyAndMeasure over a medium made of the input, held
// in memory (a memfd read through the ordinary sector reader). The first two
// bytes choose the sector size and the candidate's start sector; the rest is
// the medium. Every recogniser and length rule may read anywhere on it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/sector_source.h"
#include "signature/carve_context.h"
#include "signature/identify_and_measure.h"

namespace {

struct Medium {
  int fd = -1;
  aq::SectorSource source;
  aq::CarveContext ctx;
  Medium() {
    fd = memfd_create("aq-fuzz-medium", 0);
    if (fd < 0 || aq::OpenImageSource("/proc/self/fd/" + std::to_string(fd), source) != 0) std::abort();
    if (ctx.AllocateWorkBuffer() != 0) std::abort();
  }
};

Medium& TheMedium() {
  static Medium medium;
  return medium;
}

int StopNever(void*, int, int, int, int, int, int, int, int, int, int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Medium& m = TheMedium();
  static const int kSectorSizes[] = {512, 512, 1024, 4096};
  const int sectorSize = kSectorSizes[data[0] & 3];
  const bool continuation = (data[0] & 4) != 0;
  const uint64_t start = data[1] & 7;
  const uint8_t* bytes = data + 2;
  const size_t length = size - 2;
  if (ftruncate(m.fd, 0) != 0 || (length > 0 && pwrite(m.fd, bytes, length, 0) != static_cast<ssize_t>(length))) {
    return 0;
  }
  // The source counts sectors of the medium's own size.
  m.source.totalSectors = length / static_cast<size_t>(sectorSize);
  m.source.bytesPerSector = static_cast<uint32_t>(sectorSize);
  if (start >= m.source.totalSectors) return 0;

  aq::CarveContext& ctx = m.ctx;
  ctx.ForgetStreams();
  ctx.tsContinuation = continuation;
  ctx.progressCallback = StopNever;
  char name[aq::kCarvedNameBytes];
  aq::FileTypeCode type = 0;
  uint64_t measured = 0;
  aq::CarveProgress progress;
  progress.totalSectors = m.source.totalSectors;
  const uint8_t* sector = bytes + start * static_cast<uint64_t>(sectorSize);
  const int rc = aq::IdentifyAndMeasure(ctx, sector, static_cast<size_t>(sectorSize), sectorSize, m.source, start,
                                        progress, name, type, measured);
  if (rc == 0) {
    // A carved file never runs past the medium.
    const uint64_t left = (m.source.totalSectors - start) * static_cast<uint64_t>(sectorSize);
    if (measured > left) std::abort();
  }
  return 0;
}
