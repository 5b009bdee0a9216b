/*
 * Recognises the file system of a volume from the bytes of its boot area. ClassifyBootArea tries
 * the NTFS, FAT, exFAT and ext tests in that order and returns the first that matches, so an area
 * passing several tests gets the earliest class. Each test reads fixed little-endian fields
 * through ByteView and checks their ranges, not only a name. BootAreaClassName maps the resulting
 * class to a short text.
 */
#include "engine/boot_area.h"

#include <cstring>

#include "platform/byte_view.h"

namespace aq {
namespace {

// Sectors per cluster must be 1, 2, 4 and so on up to 128; v & (v - 1) clears the lowest set bit,
// leaving 0 only for a power of two.
bool IsPowerOfTwoUpTo128(uint8_t v) { return v != 0 && v <= 128 && (v & (v - 1)) == 0; }

bool HasBootSignature(const ByteView& s) { return s.u8(510) == 0x55 && s.u8(511) == 0xAA; }

bool IsEncryptedVolume(const ByteView& s) {
  // IsFatBootSector rejects any sector that matches either mark: the name at byte 3, or the 30
  // bytes built below at byte 480.
  if (s.equals(3, "-FVE-FS-", 8)) return true;
  uint8_t mark[30];
  std::memset(mark, 0x78, 8);
  std::memset(mark + 8, 0xFF, 19);
  mark[27] = 0x00;
  mark[28] = 0x1F;
  mark[29] = 0x2C;
  return s.equals(480, mark, sizeof mark);
}

}  // namespace

bool IsNtfsBootSector(const uint8_t* sector, size_t size) {
  if (size < 512) return false;
  ByteView s(sector, 512);
  if (!s.equals(3, "NTFS    ", 8)) return false;
  const uint16_t bps = s.le16(11);
  // Bytes per sector must be a nonzero multiple of 512.
  if (bps == 0 || bps % 512 != 0) return false;
  if (s.le16(14) != 0) return false;
  if (!IsPowerOfTwoUpTo128(s.u8(13))) return false;
  if (s.le64(40) == 0) return false;
  // These bytes, together with the reserved-sector count at byte 14, must all be zero.
  for (size_t off : {16, 17, 18, 19, 20, 22, 23, 32, 33, 34, 35}) {
    if (s.u8(off) != 0) return false;
  }
  return HasBootSignature(s);
}

bool IsFatBootSector(const uint8_t* sector, size_t size) {
  if (size < 512) return false;
  ByteView s(sector, 512);
  if (IsEncryptedVolume(s)) return false;
  uint32_t fatSize = s.le16(22);
  // A 16-bit FAT size of 0 sends the read to the 32-bit field, and a 32-bit sector count of 0
  // sends it to the 16-bit one.
  if (fatSize == 0) fatSize = s.le32(36);
  uint32_t totalSectors = s.le32(32);
  if (totalSectors == 0) totalSectors = s.le16(19);
  const uint16_t bps = s.le16(11);
  const uint8_t spc = s.u8(13);
  if (bps == 0 || bps % 512 != 0 || spc == 0) return false;
  // Unsigned 32-bit arithmetic as the volume's own fields give it; a wrap-around
  // makes a huge count, which the limit below rejects.
  const uint32_t rootSectors = static_cast<uint32_t>(s.le16(17)) * 32u / bps;
  const uint32_t dataClusters =
      (totalSectors - rootSectors - static_cast<uint32_t>(s.u8(16)) * fatSize - s.le16(14)) / spc;
  if (dataClusters >= 0x0FFFFFF0u) return false;

  const auto fat1216 = [&] {
    return s.u8(16) != 0 && (s.le16(19) != 0 || s.le32(32) != 0) && IsPowerOfTwoUpTo128(spc) && s.le16(22) >= 1 &&
           HasBootSignature(s);
  };
  const auto fat32 = [&] {
    // A FAT32 volume of up to 65535 sectors (32 MiB) may keep its sector
    // count in the 16-bit field, as the boot sector allows.
    return s.equals(82, "FAT32   ", 8) && s.u8(16) != 0 && (s.le32(32) != 0 || s.le16(19) != 0) &&
           IsPowerOfTwoUpTo128(spc) && s.le32(36) >= 1 && HasBootSignature(s);
  };
  // The cluster count decides which test goes first: FAT12/16 below 65525 clusters, FAT32
  // otherwise; either may still match.
  if (dataClusters < 65525) return fat1216() || fat32();
  return fat32() || fat1216();
}

bool IsExfatBootSector(const uint8_t* sector, size_t size) {
  if (size < 512) return false;
  ByteView s(sector, 512);
  if (!s.equals(3, "EXFAT   ", 8)) return false;
  // The FAT parameter block must be zero, so that no FAT driver mounts it.
  for (size_t off = 11; off < 64; ++off) {
    if (s.u8(off) != 0) return false;
  }
  const uint8_t sectorShift = s.u8(108), clusterShift = s.u8(109), fats = s.u8(110);
  // Sectors of 512 to 4096 bytes are allowed; with 512-byte sectors the cluster shift may reach
  // 16, so a cluster never exceeds 2^25 bytes.
  if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift) return false;
  if (fats != 1 && fats != 2) return false;
  return HasBootSignature(s);
}

bool IsExtSuperblock(const uint8_t* area, size_t size) {
  if (size < 2048) return false;
  ByteView sb(area + 1024, 1024);
  if (sb.le16(56) != 0xEF53) return false;
  const uint32_t inodes = sb.le32(0), blocks = sb.le32(4), blocksPerGroup = sb.le32(32),
                 inodesPerGroup = sb.le32(40), firstIno = sb.le32(84), firstData = sb.le32(20),
                 logBlock = sb.le32(24);
  if (!inodes || !blocks || !blocksPerGroup || !inodesPerGroup || firstIno <= 2) return false;
  if (blocks <= firstData) return false;
  // The group counts from blocks and from inodes must agree: 8192 blocks from data block 1 at 8192
  // per group give 1 group, as do 2048 inodes at 2048 per group.
  const uint64_t groupsFromBlocks = (static_cast<uint64_t>(blocks) - firstData - 1) / blocksPerGroup + 1;
  const uint64_t groupsFromInodes = (static_cast<uint64_t>(inodes) - 1) / inodesPerGroup + 1;
  if (groupsFromBlocks != groupsFromInodes) return false;
  const bool oneKiB = logBlock == 0;
  // The first data block must be 1 for 1 KiB blocks and 0 for larger ones.
  if (firstData != (oneKiB ? 1u : 0u)) return false;
  return inodes > firstIno;
}

int ClassifyBootArea(const uint8_t* area, size_t size) {
  if (IsNtfsBootSector(area, size)) return kBootNtfs;
  if (IsFatBootSector(area, size)) return kBootFat;
  if (IsExfatBootSector(area, size)) return kBootExfat;
  if (IsExtSuperblock(area, size)) return kBootExt;
  return kBootOther;
}

const char* BootAreaClassName(int cls) {
  switch (cls) {
    case kBootFat: return "fat";
    case kBootNtfs: return "ntfs";
    case kBootExfat: return "exfat";
    case kBootExt: return "ext";
    default: return "other";
  }
}

}  // namespace aq
