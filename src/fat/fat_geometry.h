// The geometry of a FAT12/16/32 volume as its boot sector describes it,
// checked against the range of sectors the volume really has.
#pragma once

#include <cstdint>

#include "platform/byte_view.h"

namespace aq {

enum class FatType : uint8_t { kFat12 = 12, kFat16 = 16, kFat32 = 32 };

// Fewer data clusters than this make a FAT12 volume (a non-FAT32 volume with
// at least this many is FAT16).
inline constexpr uint32_t kFat12ClusterLimit = 4085;

// A sector number that names no sector: ClusterToSector's answer for a cluster
// outside the volume. Reads at it are refused by the sector reader.
inline constexpr uint64_t kNoSector = UINT64_MAX;

// All sector numbers and counts are in units of bytesPerSector (the boot
// sector's logical sector size).
struct FatGeometry {
  uint32_t bytesPerSector = 512;   // boot byte 11: 512, 1024, 2048 or 4096
  uint32_t sectorsPerCluster = 0;  // boot byte 13: a power of two up to 128
  uint32_t reservedSectors = 0;    // boot byte 14
  uint32_t fatCount = 0;           // boot byte 16
  uint32_t rootEntryCount = 0;     // boot byte 17 (FAT12/16): entries of the fixed root area
  uint64_t totalSectors = 0;       // boot byte 19, or byte 32 when that is 0
  uint32_t fatSectors = 0;         // one table: boot byte 22, or byte 36 on FAT32
  bool isFat32 = false;            // bytes 82-89 are "FAT32   "
  FatType type = FatType::kFat16;  // FAT32 by the signature, else FAT12 below 4085 data clusters
  uint32_t rootCluster = 0;        // FAT32: boot byte 44; 0 (the fixed root area) otherwise
  uint32_t rootDirSectors = 0;     // the fixed root area: rootEntryCount x 32 bytes in whole sectors
  uint64_t dataStartSector = 0;    // cluster 2, counted from the volume start
  uint64_t fatStartSector = 0;     // the first table, absolute
  uint64_t volumeStartSector = 0;  // absolute
  uint64_t volumeSectors = 0;      // the volume's range on its source
  // Usable data clusters, numbered 2 .. clusterCount + 1: those the boot
  // sector counts, that the table can describe, that lie inside the volume's
  // range and whose numbers cannot be mistaken for the table's marks.
  uint32_t clusterCount = 0;

  uint32_t BytesPerCluster() const { return sectorsPerCluster * bytesPerSector; }
  uint32_t MaxCluster() const { return clusterCount + 1; }
  uint32_t EntryBits() const { return static_cast<uint32_t>(type); }
  // The first value that ends a chain: 0xFF8, 0xFFF8 or 0x0FFFFFF8.
  uint32_t EndMark() const;
};

// Decodes and checks a boot sector (at least its first 512 bytes). The
// volume's range is given in the boot sector's own sector size. 13 when a
// field makes the volume unusable (sector size, cluster size, reserved
// sectors, table count or size, or a data area that does not fit the sector
// count), 0 otherwise.
[[nodiscard]] int ParseFatBootSector(ByteView boot, uint64_t volumeStartSector, uint64_t volumeSectors, FatGeometry& out);

}  // namespace aq
