// The shape of an NTFS volume as the boot sector gives it: sector, cluster
// and file-record sizes and where the master file table starts. Every NTFS
// engine keeps one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

// Record readers read into buffers of this size at most; a record never
// exceeds it (the largest sector size accepted is 4096 bytes).
inline constexpr int kRecordReadBytes = 8192;
// The update sequence protects every 512-byte stride of a record, whatever the
// sector size: the last word of each stride is saved in the array.
inline constexpr int kUpdateSequenceStride = 512;

struct NtfsGeometry {
  int32_t bytesPerSector = 512;
  int32_t sectorsPerCluster = 8;
  // 2 on 512-byte sectors (1024-byte records), otherwise 1 (one sector).
  int32_t sectorsPerRecord = 2;
  int32_t recordSize = 1024;
  // Update-sequence entries applied per record and the distance between the
  // words they replace.
  int32_t fixupCount = 2;
  int32_t fixupStride = kUpdateSequenceStride;
  // Absolute sector of the boot sector (0 for an image of a volume).
  uint64_t volumeStartSector = 0;
  // Absolute sector of the first $MFT cluster.
  uint64_t mftStartSector = 0;
  // Boot 0x28: sectors of the volume (the backup boot sector follows them).
  uint64_t totalSectors = 0;

  uint32_t ClusterBytes() const {
    return static_cast<uint32_t>(bytesPerSector) * static_cast<uint32_t>(sectorsPerCluster);
  }
};

// Record size, update-sequence layout and sector fields for a sector size
// (512, 1024, 2048 or 4096); the cluster and location fields are left alone.
void SetRecordLayout(NtfsGeometry& g, int bytesPerSector);

// Fills the geometry from the boot sector at volumeStartSector. Bytes per
// sector 0 is read as 512. 87 when the sector is shorter than 512 bytes, the
// sector size is not 512..4096 and a power of two, sectors per cluster is 0 or
// not a power of two, or the $MFT location overflows.
[[nodiscard]] int ReadNtfsGeometry(const uint8_t* boot, size_t size, uint64_t volumeStartSector, NtfsGeometry& out);

}  // namespace aq
