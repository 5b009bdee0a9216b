/*
 * Reads an NTFS boot sector into an NtfsGeometry. It checks bytes per sector and sectors per
 * cluster, refuses an $MFT location whose sector would overflow, then fills the record layout
 * through SetRecordLayout before the cluster and location fields.
 */
#include "ntfs/ntfs_geometry.h"

#include "platform/byte_view.h"
#include "platform/errors.h"

namespace aq {
namespace {

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

void SetRecordLayout(NtfsGeometry& g, int bytesPerSector) {
  g.bytesPerSector = bytesPerSector;
  g.sectorsPerRecord = bytesPerSector == 512 ? 2 : 1;
  g.recordSize = bytesPerSector * g.sectorsPerRecord;
  g.fixupStride = kUpdateSequenceStride;
  // Example: 512-byte sectors give 1024-byte records and 2 fixups; 4096-byte sectors give one
  // 4096-byte record and 8 fixups.
  g.fixupCount = g.recordSize / kUpdateSequenceStride;
}

int ReadNtfsGeometry(const uint8_t* boot, size_t size, uint64_t volumeStartSector, NtfsGeometry& out) {
  if (boot == nullptr || size < 512) return kErrInvalidParameter;
  ByteView b(boot, 512);
  uint32_t bps = b.le16(0x0B);
  if (bps == 0) bps = 512;
  if (!IsPowerOfTwo(bps) || bps < 512 || bps > 4096) return kErrInvalidParameter;
  // Sectors per cluster is an unsigned byte: 128 means 128.
  const uint32_t spc = b.u8(0x0D);
  if (!IsPowerOfTwo(spc)) return kErrInvalidParameter;
  const uint64_t mftLcn = b.le64(0x30);
  // Example: with spc 8, any mftLcn above (UINT64_MAX - volumeStartSector) / 8 would wrap
  // volumeStartSector + mftLcn * 8, so it is refused before that sum is computed.
  if (mftLcn > (UINT64_MAX - volumeStartSector) / spc) return kErrInvalidParameter;

  NtfsGeometry g;
  SetRecordLayout(g, static_cast<int>(bps));
  g.sectorsPerCluster = static_cast<int32_t>(spc);
  g.volumeStartSector = volumeStartSector;
  g.mftStartSector = volumeStartSector + mftLcn * spc;
  g.totalSectors = b.le64(0x28);
  out = g;
  return kOk;
}

}  // namespace aq
