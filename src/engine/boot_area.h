// Classification of the 16 KiB boot area that decides which engine is built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

enum BootAreaClass : int {
  kBootFat = 2,
  kBootNtfs = 3,
  kBootExt = 4,
  kBootOther = 5,
  kBootExfat = 6,
};

inline constexpr size_t kBootAreaBytes = 16384;

// The NTFS boot-sector test on the first 512 bytes (size >= 512).
bool IsNtfsBootSector(const uint8_t* sector, size_t size);
// The FAT test on the first 512 bytes; encrypted volumes are never FAT.
bool IsFatBootSector(const uint8_t* sector, size_t size);
// The exFAT boot-sector test on the first 512 bytes: the name "EXFAT   " at
// byte 3, bytes 11..63 zero (no FAT parameters), sector and cluster shifts in
// range, one or two tables, and the 0x55 0xAA mark.
bool IsExfatBootSector(const uint8_t* sector, size_t size);
// The ext superblock test on the 1024 bytes from byte 1024 of the area.
bool IsExtSuperblock(const uint8_t* area, size_t size);
// NTFS, then FAT, then exFAT, then ext, else other.
int ClassifyBootArea(const uint8_t* area, size_t size);
// "fat", "ntfs", "exfat", "ext", "other"
const char* BootAreaClassName(int cls);

}  // namespace aq
