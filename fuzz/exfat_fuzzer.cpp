// libFuzzer target: an exFAT volume held in memory. The input (at most
// 1 MiB) is the medium: the volume model opens it (its boot sector, else
// the backup copy) with its bitmap, every 32-byte slot is tried as the start
// of an entry set, and the stream of each set that decodes is planned and
// read as both engines read it. Nothing may read outside the input, loop,
// or deliver more bytes than a stream has. The seed (corpus/exfat_fuzzer/)
// is the first 64 KiB of a 1 MiB volume made by mkfs.exfat -c 512 -b 4K and
// filled and partly deleted through exfat-fuse.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "device/sector_source.h"
#include "exfat/exfat_entry_set.h"
#include "exfat/exfat_volume.h"
#include "exfat/professional_exfat_recovery.h"
#include "platform/text.h"

namespace {

constexpr size_t kMaxImageBytes = 1 << 20;
constexpr size_t kMaxStreams = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxImageBytes) return 0;
  aq::MemorySectorSource source(std::vector<uint8_t>(data, data + size), 512);
  const aq::ByteView all(data, size);
  for (size_t off = 0; off + 512 <= size && off < 8192; off += 512) {
    (void)aq::CProfessionalExfatRecovery::MayHoldEntrySet(std::span<const uint8_t>(data + off, size - off), 512);
  }
  for (bool backup : {false, true}) {
    aq::ExfatVolume volume;
    if (volume.Open(source, 0, aq::kWholeSource, backup) != 0) continue;
    const aq::ExfatGeometry& g = volume.geometry();
    if (g.heapOffset + uint64_t{g.clusterCount} * g.clusterBytes > g.volumeBytes) std::abort();
    if (volume.HasBitmap() && volume.bitmap().size() * 8 < g.clusterCount) std::abort();
    size_t streams = 0;
    for (size_t off = 0; off + aq::kExfatEntryBytes <= size && streams < kMaxStreams; off += aq::kExfatEntryBytes) {
      aq::ExfatEntrySet set;
      if (aq::ParseExfatEntrySet(all, off, set) != aq::ExfatSetParse::kOk) continue;
      if (!aq::IsValidUtf8(set.name) || set.entryCount < 3) std::abort();
      ++streams;
      for (bool deleted : {false, true}) {
        aq::ExfatStream s;
        s.firstCluster = set.firstCluster;
        s.dataBytes = std::min<uint64_t>(set.dataBytes, 4 << 20);
        s.validBytes = std::min(set.validBytes, s.dataBytes);
        s.noFatChain = set.NoFatChain();
        s.deleted = deleted;
        uint64_t delivered = 0;
        uint32_t failed = 0;
        (void)volume.ReadStream(
            s, [&](const uint8_t*, size_t n) {
              delivered += n;
              return 0;
            },
            failed);
        if (delivered > s.dataBytes) std::abort();
      }
    }
  }
  return 0;
}
