/*
 * Decodes an exFAT boot sector into an ExfatGeometry and rejects any sector whose allocation
 * tables, cluster heap, cluster count or root folder could not describe a usable volume. The
 * output is reset first and filled only after every check passes. A caller may therefore rely on
 * out being all defaults whenever the result is not kOk.
 */
#include "exfat/exfat_geometry.h"

#include <algorithm>

#include "engine/boot_area.h"
#include "platform/errors.h"

namespace aq {

bool LooksLikeExfatBootSector(const ByteView& boot) { return IsExfatBootSector(boot.data(), boot.size()); }

int ParseExfatBootSector(const ByteView& boot, uint64_t rangeBytes, ExfatGeometry& out) {
  out = ExfatGeometry{};
  if (!LooksLikeExfatBootSector(boot)) return kErrInvalidData;
  ExfatGeometry g;
  const uint32_t sectorShift = boot.u8(108);
  g.bytesPerSector = 1u << sectorShift;
  g.clusterBytes = g.bytesPerSector << boot.u8(109);
  const uint64_t bps = g.bytesPerSector;
  const uint64_t volumeSectors = boot.le64(72);
  const uint64_t fatSectors = boot.le32(84);
  const uint64_t fatStart = boot.le32(80);
  const uint64_t heapStart = boot.le32(88);
  const uint32_t countedClusters = boot.le32(92);
  g.rootCluster = boot.le32(96);
  g.serialNumber = boot.le32(100);
  const uint32_t fats = boot.u8(110);
  // Sector counts above 2^52 cannot be shifted into bytes: no medium has them.
  if (volumeSectors > (uint64_t{1} << 52)) return kErrInvalidData;
  // The volume is clipped to the bytes the medium really has, so every later check measures
  // against data that can be read.
  g.volumeBytes = std::min(volumeSectors * bps, rangeBytes);
  g.fatOffset = fatStart * bps;
  g.fatBytes = fatSectors * bps;
  g.heapOffset = heapStart * bps;
  // The tables lie after the boot regions and before the heap, inside the volume.
  if (fatStart < 24 || fatSectors == 0) return kErrInvalidData;
  if (heapStart < fatStart + fats * fatSectors) return kErrInvalidData;
  if (g.heapOffset >= g.volumeBytes || g.fatOffset + g.fatBytes > g.volumeBytes) return kErrInvalidData;
  uint64_t clusters = countedClusters;
  clusters = std::min<uint64_t>(clusters, (g.volumeBytes - g.heapOffset) / g.clusterBytes);
  // The cluster count is the smallest of four limits. For example, with 1000 counted clusters,
  // room for 800 in the heap and a 2048-byte table, 2048 / 4 = 512 entries minus the first two
  // gives 510 clusters.
  clusters = std::min<uint64_t>(clusters, g.fatBytes / 4 >= 2 ? g.fatBytes / 4 - 2 : 0);
  clusters = std::min<uint64_t>(clusters, kExfatFirstMark - 2);
  g.clusterCount = static_cast<uint32_t>(clusters);
  if (g.clusterCount == 0 || !g.IsDataCluster(g.rootCluster)) return kErrInvalidData;
  out = g;
  return kOk;
}

}  // namespace aq
