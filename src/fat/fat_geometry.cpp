/*
 * Decodes a FAT boot sector into a FatGeometry and rejects sector sizes, cluster sizes and zero
 * counts that leave no usable volume. It then works out where the tables and the data area start.
 * The FAT width comes from the FAT32 signature, or else from the boot sector's own cluster count.
 * The usable cluster count is the smallest of four bounds. EndMark gives the value at which each
 * width's chains end.
 */
#include "fat/fat_geometry.h"

#include <algorithm>

#include "platform/errors.h"

namespace aq {
namespace {

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The highest cluster number each width can use before its reserved values
// (0xFF7 / 0xFFF7 / 0x0FFFFFF7 mark bad clusters, and up are end marks).
uint32_t HighestClusterNumber(FatType type) {
  switch (type) {
    case FatType::kFat12: return 0xFF6;
    case FatType::kFat16: return 0xFFF6;
    case FatType::kFat32: return 0x0FFFFFF6;
  }
  return 0;
}

}  // namespace

uint32_t FatGeometry::EndMark() const {
  switch (type) {
    case FatType::kFat12: return 0xFF8;
    case FatType::kFat16: return 0xFFF8;
    case FatType::kFat32: return 0x0FFFFFF8;
  }
  return 0;
}

int ParseFatBootSector(ByteView boot, uint64_t volumeStartSector, uint64_t volumeSectors, FatGeometry& out) {
  FatGeometry g;
  g.bytesPerSector = boot.le16(11);
  g.sectorsPerCluster = boot.u8(13);
  g.reservedSectors = boot.le16(14);
  g.fatCount = boot.u8(16);
  g.isFat32 = boot.equals(82, "FAT32   ", 8);
  g.totalSectors = boot.le16(19);
  if (g.totalSectors == 0) g.totalSectors = boot.le32(32);
  // All the reads above are checked here at once. On any error, out is left untouched.
  if (boot.failed() || boot.size() < 512) return kErrInvalidData;

  if (g.bytesPerSector < 512 || g.bytesPerSector > 4096 || !IsPowerOfTwo(g.bytesPerSector)) return kErrInvalidData;
  if (!IsPowerOfTwo(g.sectorsPerCluster) || g.sectorsPerCluster > 128) return kErrInvalidData;
  if (g.reservedSectors == 0 || g.fatCount == 0 || g.totalSectors == 0) return kErrInvalidData;

  if (g.isFat32) {
    g.fatSectors = boot.le32(36);
    g.rootCluster = boot.le32(44);
  } else {
    g.fatSectors = boot.le16(22);
    g.rootEntryCount = boot.le16(17);
    // The fixed root area, rounded up to whole sectors. For example, 512 entries × 32 bytes at 512
    // bytes per sector gives 32 sectors.
    g.rootDirSectors = static_cast<uint32_t>((uint64_t{g.rootEntryCount} * 32 + g.bytesPerSector - 1) / g.bytesPerSector);
  }
  if (g.fatSectors == 0) return kErrInvalidData;

  // At most 65535 + 255 x (2^32 - 1) + 65535 sectors: no overflow in 64 bits.
  g.dataStartSector = uint64_t{g.reservedSectors} + uint64_t{g.fatCount} * g.fatSectors + g.rootDirSectors;
  // A data area that starts at or past the boot sector's sector count leaves no clusters, which
  // would make bootClusters underflow.
  if (g.dataStartSector >= g.totalSectors) return kErrInvalidData;

  g.volumeStartSector = volumeStartSector;
  g.volumeSectors = volumeSectors;
  g.fatStartSector = volumeStartSector + g.reservedSectors;

  const uint64_t bootClusters = (g.totalSectors - g.dataStartSector) / g.sectorsPerCluster;
  if (g.isFat32) {
    g.type = FatType::kFat32;
  } else {
    g.type = bootClusters < kFat12ClusterLimit ? FatType::kFat12 : FatType::kFat16;
  }
  // The number of entries one table holds. For example, a FAT12 table of 9 sectors of 512 bytes
  // gives 9 × 512 × 8 / 12 = 3072 entries.
  const uint64_t tableEntries = uint64_t{g.fatSectors} * g.bytesPerSector * 8 / g.EntryBits();
  // Entries 0 and 1 describe no cluster, so 3072 entries leave 3070 clusters.
  const uint64_t tableClusters = tableEntries > 2 ? tableEntries - 2 : 0;
  const uint64_t rangeClusters =
      volumeSectors > g.dataStartSector ? (volumeSectors - g.dataStartSector) / g.sectorsPerCluster : 0;
  // Cluster numbers start at 2, so FAT12 can use 0xFF6 − 1 = 4085 clusters, numbered 2 .. 0xFF6.
  const uint64_t numberClusters = HighestClusterNumber(g.type) - 1;
  g.clusterCount = static_cast<uint32_t>(std::min({bootClusters, tableClusters, rangeClusters, numberClusters}));

  // out is written only on success.
  out = g;
  return kOk;
}

}  // namespace aq
