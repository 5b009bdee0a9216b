#include "fat/fat_volume.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "platform/errors.h"

namespace aq {
namespace {

constexpr size_t kBootAreaBytes = 4096;

}  // namespace

int FatVolume::Open(SectorSource& source, uint64_t startSector, uint64_t sectorCount, size_t windowBytes) {
  source_ = nullptr;
  const uint32_t sourceSector = source.bytesPerSector ? source.bytesPerSector : 512;
  if (startSector >= source.totalSectors) return kErrInvalidParameter;
  sectorCount = std::min(sectorCount, source.totalSectors - startSector);

  std::vector<uint8_t> boot(std::max<size_t>(kBootAreaBytes, sourceSector));
  int got = 0;
  const int bootCount = static_cast<int>(boot.size() / sourceSector);
  if (int rc = ReadSectors(bootCount, source, boot.data(), startSector, static_cast<int>(sourceSector), got)) {
    return rc;
  }

  // The volume's sectors may be larger than the source's (a 4096-byte FAT in
  // an image file counted in 512-byte sectors): convert the range.
  const uint32_t bytesPerSector = ByteView(boot.data(), boot.size()).le16(11);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0) {
    return kErrInvalidData;
  }
  const uint64_t startBytes = startSector * sourceSector;
  if (startBytes % bytesPerSector != 0) return kErrInvalidParameter;
  const uint64_t volumeStart = startBytes / bytesPerSector;
  const uint64_t volumeSectors = sectorCount * sourceSector / bytesPerSector;

  FatGeometry geo;
  if (int rc = ParseFatBootSector(ByteView(boot.data(), boot.size()), volumeStart, volumeSectors, geo)) return rc;

  // The window covers the first table, as far as the volume holds it.
  const uint64_t tableSectors =
      std::min<uint64_t>(geo.fatSectors, geo.volumeSectors > geo.reservedSectors ? geo.volumeSectors - geo.reservedSectors : 0);
  if (int rc = window_.Reset(geo.bytesPerSector, geo.fatStartSector, tableSectors, windowBytes)) return rc;
  geo_ = geo;
  source_ = &source;
  // The first slice is loaded now; a failure shows later as unreadable entries.
  // A table that cannot be read does not fail the open: its entries read as errors.
  if (tableSectors > 0) (void)window_.Cover(source, 0, 1);
  return kOk;
}

uint64_t FatVolume::ClusterToSector(uint32_t cluster) const {
  if (cluster == 0 && !geo_.isFat32) {
    return geo_.volumeStartSector + geo_.dataStartSector - geo_.rootDirSectors;
  }
  if (!IsDataCluster(cluster)) return kNoSector;
  return geo_.volumeStartSector + geo_.dataStartSector + uint64_t{cluster - 2} * geo_.sectorsPerCluster;
}

uint32_t FatVolume::DirectoryReadBytes(uint32_t cluster) const {
  if (cluster == 0 && !geo_.isFat32) return geo_.rootDirSectors * geo_.bytesPerSector;
  return geo_.BytesPerCluster();
}

int FatVolume::ReadFatEntry(uint32_t cluster, uint32_t& value) {
  value = 0;
  if (!source_ || cluster > geo_.MaxCluster()) return kErrInvalidParameter;
  switch (geo_.type) {
    case FatType::kFat12: {
      // Two entries share three bytes: the even one takes the low 12 bits of
      // the pair, the odd one the high 12.
      const uint64_t offset = uint64_t{cluster} + cluster / 2;
      if (int rc = window_.Cover(*source_, offset, 2)) return rc;
      const uint8_t* p = window_.At(offset);
      const uint32_t pair = static_cast<uint32_t>(p[0] | (p[1] << 8));
      value = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
      return kOk;
    }
    case FatType::kFat16: {
      const uint64_t offset = uint64_t{cluster} * 2;
      if (int rc = window_.Cover(*source_, offset, 2)) return rc;
      const uint8_t* p = window_.At(offset);
      value = static_cast<uint32_t>(p[0] | (p[1] << 8));
      return kOk;
    }
    case FatType::kFat32: {
      const uint64_t offset = uint64_t{cluster} * 4;
      if (int rc = window_.Cover(*source_, offset, 4)) return rc;
      value = ByteView(window_.At(offset), 4).le32(0) & 0x0FFFFFFF;
      return kOk;
    }
  }
  return kErrInvalidParameter;
}

uint32_t FatVolume::NextCluster(uint32_t cluster, int* readError) {
  if (readError) *readError = kOk;
  if (!IsDataCluster(cluster)) return 0;
  uint32_t value = 0;
  if (int rc = ReadFatEntry(cluster, value)) {
    if (readError) *readError = rc;
    return 0;
  }
  if (value == 0) {
    // A cleared entry: the file is taken to go on contiguously while the
    // following cluster is free too.
    if (!IsDataCluster(cluster + 1)) return 0;
    uint32_t following = 0;
    if (int rc = ReadFatEntry(cluster + 1, following)) {
      if (readError) *readError = rc;
      return 0;
    }
    return following == 0 ? cluster + 1 : 0;
  }
  if (IsEndMark(value) || !IsDataCluster(value)) return 0;
  return value;
}

FatChain FatVolume::FollowChain(uint32_t first, size_t maxClusters) {
  FatChain chain;
  if (!IsDataCluster(first)) {
    chain.end = FatChainEnd::kNotACluster;
    return chain;
  }
  std::unordered_set<uint32_t> seen;
  uint32_t cluster = first;
  while (true) {
    if (chain.clusters.size() >= maxClusters) {
      chain.end = FatChainEnd::kLimit;
      return chain;
    }
    chain.clusters.push_back(cluster);
    seen.insert(cluster);
    int err = kOk;
    const uint32_t next = NextCluster(cluster, &err);
    if (err != kOk) chain.readError = err;
    if (next == 0) {
      chain.end = FatChainEnd::kEnd;
      return chain;
    }
    if (seen.count(next)) {
      chain.end = FatChainEnd::kLoop;
      return chain;
    }
    cluster = next;
  }
}

int FatVolume::ReadCluster(uint32_t cluster, std::vector<uint8_t>& out) {
  out.clear();
  const uint64_t sector = ClusterToSector(cluster);
  if (!source_ || sector == kNoSector) return kErrInvalidParameter;
  const uint32_t bytes = DirectoryReadBytes(cluster);
  const uint32_t count = bytes / geo_.bytesPerSector;
  if (count == 0) return kErrInvalidParameter;
  // The fixed root area and clusters are whole inside the volume by the
  // geometry's cluster count; the root area only by the boot sector's word.
  if (sector + count > geo_.volumeStartSector + geo_.volumeSectors) return kErrInvalidParameter;
  try {
    out.resize(bytes);
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  int got = 0;
  const int rc = ReadSectors(static_cast<int>(count), *source_, out.data(), sector,
                             static_cast<int>(geo_.bytesPerSector), got);
  out.resize(static_cast<size_t>(std::max(got, 0)) * geo_.bytesPerSector);
  return rc;
}

}  // namespace aq
