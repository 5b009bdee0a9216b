// The geometry of an exFAT volume as its boot sector describes it, checked
// against the range of sectors the volume really has.
#pragma once

#include <cstdint>

#include "platform/byte_view.h"

namespace aq {

// The largest cluster an exFAT volume may have (32 MiB).
inline constexpr uint32_t kExfatMaxClusterBytes = 32u << 20;
// Cluster numbers at and above this are marks (bad, end of chain).
inline constexpr uint32_t kExfatFirstMark = 0xFFFFFFF7u;
// The boot region is repeated from this sector of the volume on.
inline constexpr uint32_t kExfatBackupBootSector = 12;

// Offsets are in bytes from the volume's first byte; clusters are numbered
// 2 .. clusterCount + 1.
struct ExfatGeometry {
  uint32_t bytesPerSector = 512;  // 1 << boot byte 108 (512 .. 4096)
  uint32_t clusterBytes = 0;      // bytesPerSector << boot byte 109 (at most 32 MiB)
  uint64_t fatOffset = 0;         // boot byte 80 (sectors), the first table
  uint64_t fatBytes = 0;          // boot byte 84 (sectors)
  uint64_t heapOffset = 0;        // boot byte 88 (sectors): cluster 2
  uint32_t rootCluster = 0;       // boot byte 96
  uint64_t volumeBytes = 0;       // boot byte 72, clipped to the range the volume has
  uint32_t serialNumber = 0;      // boot byte 100
  // Usable clusters: those the boot sector counts (byte 92) that the table
  // can describe, that lie inside the volume and whose numbers are no marks.
  uint32_t clusterCount = 0;

  bool IsDataCluster(uint32_t c) const { return c >= 2 && c - 2 < clusterCount; }
  // Byte offset of a data cluster from the volume's start (no check).
  uint64_t ClusterOffset(uint32_t c) const { return heapOffset + uint64_t{c - 2} * clusterBytes; }
};

// True for the signature and the fields no exFAT boot sector lacks: the name
// "EXFAT   " at byte 3, bytes 11..63 zero, sector and cluster shifts in range,
// one or two tables and the 0x55 0xAA mark (boot.size() >= 512).
bool LooksLikeExfatBootSector(const ByteView& boot);

// Decodes and checks a boot sector; rangeBytes is what the medium has from
// the volume's first byte on. 13 when a field makes the volume unusable (the
// table or the cluster heap outside the volume, no clusters, a root folder
// that is not a cluster), 0 otherwise.
[[nodiscard]] int ParseExfatBootSector(const ByteView& boot, uint64_t rangeBytes, ExfatGeometry& out);

}  // namespace aq
