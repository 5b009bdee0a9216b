#include "exfat/exfat_volume.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "exfat/exfat_entry_set.h"
#include "platform/errors.h"

namespace aq {
namespace {

// Neighbouring clusters are read together, up to this much.
constexpr size_t kReadPieceBytes = size_t{1} << 20;
constexpr uint32_t kEndOfChain = 0xFFFFFFFFu;

}  // namespace

int ExfatVolume::Open(SectorSource& source, uint64_t startSector, uint64_t sectorCount, bool backup) {
  source_ = nullptr;
  bitmap_.clear();
  fatWindow_.clear();
  fatWindowStart_ = UINT64_MAX;
  const uint32_t sourceSector = source.bytesPerSector ? source.bytesPerSector : 512;
  if (startSector >= source.totalSectors || startSector > UINT64_MAX / sourceSector) return kErrInvalidParameter;
  sectorCount = std::min(sectorCount, source.totalSectors - startSector);
  const uint64_t rangeBytes = sectorCount * sourceSector;
  const uint64_t startByte = startSector * sourceSector;

  // The copy of the boot sector lies at sector 12 of the volume's own size,
  // which only the boot sector says: each size is tried in turn.
  uint8_t boot[512];
  ExfatGeometry geo;
  int rc = kErrInvalidData;
  for (uint32_t bps = 512; bps <= 4096; bps *= 2) {
    const uint64_t at = backup ? uint64_t{kExfatBackupBootSector} * bps : 0;
    size_t got = 0;
    if (at + sizeof boot > rangeBytes) break;
    if (int read = source.ReadBytes(startByte + at, boot, sizeof boot, got); read != kOk || got != sizeof boot) {
      rc = read != kOk ? read : kErrReadFault;
      break;
    }
    rc = ParseExfatBootSector(ByteView(boot, sizeof boot), rangeBytes, geo);
    if (rc == kOk && (!backup || geo.bytesPerSector == bps)) break;
    rc = kErrInvalidData;
    if (!backup) break;
  }
  if (rc != kOk) return rc;
  geo_ = geo;
  source_ = &source;
  sourceSectorBytes_ = sourceSector;
  startByte_ = startByte;
  startSector_ = startSector;
  // Without a bitmap nothing can be shown to be free; the volume still opens.
  (void)LoadBitmap();
  return kOk;
}

int ExfatVolume::ReadVolumeBytes(uint64_t volumeByte, void* buffer, size_t len, size_t& got) {
  got = 0;
  if (!source_ || volumeByte > geo_.volumeBytes || len > geo_.volumeBytes - volumeByte) return kErrInvalidParameter;
  const int rc = source_->ReadBytes(startByte_ + volumeByte, buffer, len, got);
  if (rc != kOk) return rc;
  return got == len ? kOk : kErrReadFault;
}

int ExfatVolume::ReadFatEntry(uint32_t cluster, uint32_t& value) {
  value = 0;
  if (!source_ || !geo_.IsDataCluster(cluster)) return kErrInvalidParameter;
  const uint64_t at = uint64_t{cluster} * 4;
  if (fatWindowStart_ == UINT64_MAX || at < fatWindowStart_ || at + 4 > fatWindowStart_ + fatWindow_.size()) {
    const uint64_t start = at / kFatWindowBytes * kFatWindowBytes;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kFatWindowBytes, geo_.fatBytes - start));
    fatWindowStart_ = UINT64_MAX;
    try {
      fatWindow_.resize(len);
    } catch (const std::bad_alloc&) {
      return kErrNotEnoughMemory;
    }
    size_t got = 0;
    if (int rc = ReadVolumeBytes(geo_.fatOffset + start, fatWindow_.data(), len, got)) return rc;
    fatWindowStart_ = start;
  }
  value = ByteView(fatWindow_.data() + (at - fatWindowStart_), 4).le32(0);
  return kOk;
}

bool ExfatVolume::IsAllocated(uint32_t cluster) const {
  if (bitmap_.empty() || !geo_.IsDataCluster(cluster)) return true;
  const uint32_t bit = cluster - 2;
  return ((bitmap_[bit / 8] >> (bit % 8)) & 1) != 0;
}

int ExfatVolume::LoadBitmap() {
  // The bitmap's entry lies in the root folder, near its start; the root is
  // read cluster by cluster along its chain, no further than a folder may be.
  const uint64_t maxClusters = std::max<uint64_t>(1, kExfatMaxFolderBytes / geo_.clusterBytes);
  std::vector<uint8_t> area;
  try {
    area.resize(geo_.clusterBytes);
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  std::unordered_set<uint32_t> seen;
  uint32_t cluster = geo_.rootCluster;
  for (uint64_t step = 0; step < maxClusters && geo_.IsDataCluster(cluster) && seen.insert(cluster).second; ++step) {
    size_t got = 0;
    if (int rc = ReadVolumeBytes(geo_.ClusterOffset(cluster), area.data(), area.size(), got)) return rc;
    const ByteView v(area.data(), area.size());
    for (size_t off = 0; off + kExfatEntryBytes <= area.size(); off += kExfatEntryBytes) {
      const uint8_t type = v.u8(off);
      if (type == 0) return kErrFileNotFound;  // the end of the folder
      // Bit 0 of the flags marks the second bitmap of a volume with two tables.
      if (type != kExfatBitmapEntry || (v.u8(off + 1) & 1) != 0) continue;
      const uint64_t need = (uint64_t{geo_.clusterCount} + 7) / 8;
      if (v.le64(off + 24) < need) return kErrInvalidData;
      ExfatStream s;
      s.firstCluster = v.le32(off + 20);
      s.dataBytes = s.validBytes = need;
      std::vector<uint8_t> bits;
      try {
        bits.reserve(static_cast<size_t>(need));
      } catch (const std::bad_alloc&) {
        return kErrNotEnoughMemory;
      }
      uint32_t failed = 0;
      const int rc = ReadStream(
          s, [&bits](const uint8_t* p, size_t n) {
            bits.insert(bits.end(), p, p + n);
            return 0;
          },
          failed);
      if (rc != kOk) return rc;
      bitmap_ = std::move(bits);
      return kOk;
    }
    uint32_t next = 0;
    if (ReadFatEntry(cluster, next) != kOk) break;
    cluster = next;
  }
  return kErrFileNotFound;
}

int ExfatVolume::StreamClusters(const ExfatStream& stream, std::vector<uint32_t>& clusters, uint32_t& stopCluster,
                                uint64_t maxClusters) {
  clusters.clear();
  stopCluster = 0;
  const uint64_t cb = geo_.clusterBytes;
  if (cb == 0) return kErrInvalidHandle;
  const uint64_t needed = stream.dataBytes / cb + (stream.dataBytes % cb != 0 ? 1 : 0);
  if (needed == 0) return kOk;
  if (!geo_.IsDataCluster(stream.firstCluster)) {
    stopCluster = stream.firstCluster;
    return kErrInvalidParameter;
  }
  // No stream is longer than the volume.
  if (needed > geo_.clusterCount) {
    stopCluster = stream.firstCluster;
    return kErrFileCorrupt;
  }
  const uint64_t keep = std::min(needed, maxClusters);
  if (!stream.noFatChain) {
    std::vector<uint32_t> chain;
    std::unordered_set<uint32_t> seen;
    bool whole = true;
    uint32_t c = stream.firstCluster;
    for (uint64_t i = 0; i < needed; ++i) {
      if (!geo_.IsDataCluster(c) || !seen.insert(c).second || (stream.deleted && IsAllocated(c))) {
        whole = false;
        break;
      }
      if (chain.size() < keep) chain.push_back(c);
      uint32_t next = 0;
      if (ReadFatEntry(c, next) != kOk) {
        whole = false;
        break;
      }
      if (i + 1 == needed) {
        whole = next == kEndOfChain;
      } else {
        c = next;
      }
    }
    if (whole) {
      clusters = std::move(chain);
      return kOk;
    }
    // A live stream must have its chain; a deleted one has usually lost it.
    if (!stream.deleted) {
      stopCluster = stream.firstCluster;
      return kErrFileCorrupt;
    }
  }
  // A deleted stream that had a chain most likely got the lowest free
  // clusters in turn from its first one, so the clusters in use now are
  // passed over. But a cluster in use now may as well have been taken after
  // the deletion, and then the free one after it is not the file's: the
  // bytes are written, and the file is not called whole (it is kept as
  // .partial, for the person to judge). A stream that never had a chain
  // (NoFatChain) lay in one piece, and a cluster in use inside it means it
  // was written over.
  const bool passInUse = stream.deleted && !stream.noFatChain;
  uint32_t firstPassed = 0;
  uint64_t c = stream.firstCluster;
  while (clusters.size() < keep) {
    if (c > UINT32_MAX || !geo_.IsDataCluster(static_cast<uint32_t>(c))) {
      stopCluster = static_cast<uint32_t>(std::min<uint64_t>(c, UINT32_MAX));
      return kErrFileCorrupt;
    }
    if (stream.deleted && IsAllocated(static_cast<uint32_t>(c))) {
      if (!passInUse || clusters.empty()) {
        stopCluster = static_cast<uint32_t>(c);
        return kErrFileCorrupt;
      }
      if (firstPassed == 0) firstPassed = static_cast<uint32_t>(c);
      ++c;
      continue;
    }
    clusters.push_back(static_cast<uint32_t>(c));
    ++c;
  }
  if (firstPassed != 0) {
    stopCluster = firstPassed;
    return kErrFileCorrupt;
  }
  return kOk;
}

int ExfatVolume::ReadStream(const ExfatStream& stream, const Sink& sink, uint32_t& failedCluster) {
  failedCluster = 0;
  std::vector<uint32_t> clusters;
  const int planned = StreamClusters(stream, clusters, failedCluster);
  const uint64_t cb = geo_.clusterBytes;
  // Whole clusters, no more than the stream needs (a small file reads
  // one cluster), up to the piece size.
  std::vector<uint8_t> buf;
  try {
    const uint64_t streamBytes = std::max<uint64_t>(uint64_t{clusters.size()} * cb, cb);
    buf.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(kReadPieceBytes, cb), streamBytes)));
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  const size_t maxRun = buf.size() / cb;
  uint64_t done = 0;
  for (size_t i = 0; i < clusters.size() && done < stream.dataBytes;) {
    size_t run = 1;
    while (i + run < clusters.size() && run < maxRun && clusters[i + run] == clusters[i] + run) ++run;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(uint64_t{run} * cb, stream.dataBytes - done));
    if (done >= stream.validBytes) {
      // Past the bytes written: zeros, whatever the clusters hold.
      std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want), 0);
    } else {
      size_t got = 0;
      const int rc = ReadVolumeBytes(geo_.ClusterOffset(clusters[i]), buf.data(), want, got);
      if (rc != kOk) {
        failedCluster = clusters[i] + static_cast<uint32_t>(got / cb);
        const size_t whole = got / cb * cb;
        if (whole > 0) {
          if (int answer = sink(buf.data(), whole)) return answer;
        }
        return rc;
      }
      if (stream.validBytes - done < want) {
        const size_t valid = static_cast<size_t>(stream.validBytes - done);
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(valid), buf.begin() + static_cast<std::ptrdiff_t>(want), 0);
      }
    }
    if (int answer = sink(buf.data(), want)) return answer;
    done += want;
    i += run;
  }
  if (planned != kOk) return planned;
  return done == stream.dataBytes ? kOk : kErrFileCorrupt;
}

}  // namespace aq
