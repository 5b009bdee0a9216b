/*
 * Checks how disk images are classified by their boot area. Each test makes real volumes with the
 * system's file-system tools inside a temporary folder, reads the first kBootAreaBytes of each,
 * and checks ClassifyBootArea and the IsFat, IsNtfs and IsExt tests. It also checks them on copies
 * where single bytes were changed and on buffers that are too short. The last test checks that
 * CreateEngineForImage gives an engine only for images of a known class that are long enough.
 */
#include "engine/boot_area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/engine_factory.h"
#include "support/test_support.h"

namespace aq {
namespace {

using test::Quote;
using test::TempDir;

// One volume to make. expected is the kBoot class it must get, and sizeMiB is the size of the file
// before formatting.
struct MadeVolume {
  const char* name;
  const char* make;  // shell command; $IMG is the image path
  uint64_t sizeMiB;
  int expected;
};

// Volumes made by the real tools, classified from their first 16 KiB.
const MadeVolume kVolumes[] = {
    {"fat12", "mkfs.fat -F 12 $IMG", 4, kBootFat},
    {"fat16", "mkfs.fat -F 16 $IMG", 32, kBootFat},
    {"fat32", "mkfs.fat -F 32 $IMG", 64, kBootFat},
    {"ntfs", "mkntfs -F -Q -q $IMG", 16, kBootNtfs},
    {"ntfs-128-sectors-per-cluster", "mkntfs -F -Q -q -s 512 -c 65536 $IMG", 64, kBootNtfs},
    {"ext4", "mkfs.ext4 -q -F $IMG", 8, kBootExt},
    {"ext2-1k-blocks", "mkfs.ext2 -q -F -b 1024 $IMG", 8, kBootExt},
    {"zeros", "true", 1, kBootOther},
};

std::vector<uint8_t> MakeVolume(const TempDir& dir, const MadeVolume& v) {
  const auto img = dir / v.name;
  std::string cmd = v.make;
  // Only the first $IMG is replaced, with the path quoted for the shell.
  if (const size_t at = cmd.find("$IMG"); at != std::string::npos) cmd.replace(at, 4, Quote(img));
  // truncate makes a zero-filled file of sizeMiB, and the tool then formats it with its output
  // thrown away. The "zeros" row runs true, so its file stays all zeros and must classify as
  // other.
  if (test::Run("truncate -s " + std::to_string(v.sizeMiB) + "M " + Quote(img)) != 0 ||
      test::Run(cmd + " >/dev/null 2>&1") != 0) {
    // Any failure returns an empty vector, which the callers' size assertions report.
    return {};
  }
  auto bytes = test::ReadFileBytes(img, kBootAreaBytes);
  return bytes;
}

TEST(BootArea, ClassifiesVolumesMadeByRealTools) {
  TempDir dir;
  for (const auto& v : kVolumes) {
    const auto area = MakeVolume(dir, v);
    // ASSERT ends the whole test at the first volume whose tool failed.
    ASSERT_EQ(area.size(), kBootAreaBytes) << v.name << ": the tool failed";
    EXPECT_EQ(ClassifyBootArea(area.data(), area.size()), v.expected) << v.name;
  }
}

TEST(BootArea, EncryptedVolumeMarksAreNeverFat) {
  TempDir dir;
  auto area = MakeVolume(dir, kVolumes[2]);
  ASSERT_TRUE(IsFatBootSector(area.data(), area.size()));

  auto fve = area;
  // Writes the eight-byte mark at offset 3 of a copy. The FAT test must then refuse the copy, and
  // the class must become other.
  std::memcpy(fve.data() + 3, "-FVE-FS-", 8);
  EXPECT_FALSE(IsFatBootSector(fve.data(), fve.size()));
  EXPECT_EQ(ClassifyBootArea(fve.data(), fve.size()), kBootOther);

  // A second copy gets a fixed pattern in bytes 480 to 509, which must also make the FAT test
  // fail.
  auto mark = area;
  std::memset(mark.data() + 480, 0x78, 8);
  std::memset(mark.data() + 488, 0xFF, 19);
  mark[507] = 0x00;
  mark[508] = 0x1F;
  mark[509] = 0x2C;
  EXPECT_FALSE(IsFatBootSector(mark.data(), mark.size()));
}

TEST(BootArea, OneChangedFieldBreaksTheTests) {
  TempDir dir;
  const auto fat = MakeVolume(dir, kVolumes[1]);
  const auto ntfs = MakeVolume(dir, kVolumes[3]);
  ASSERT_EQ(fat.size(), kBootAreaBytes);
  ASSERT_EQ(ntfs.size(), kBootAreaBytes);
  struct Change {
    const char* what;
    bool ntfsVolume;
    size_t offset;
    uint8_t value;
  } changes[] = {
      {"fat: no boot signature", false, 510, 0},
      {"fat: zero bytes per sector", false, 12, 0},
      {"fat: zero sectors per cluster", false, 13, 0},
      {"fat: three sectors per cluster", false, 13, 3},
      {"fat: no FAT copies", false, 16, 0},
      {"ntfs: no boot signature", true, 511, 0},
      {"ntfs: reserved sectors set", true, 14, 1},
      {"ntfs: FAT count set", true, 16, 2},
      {"ntfs: bytes per sector 256", true, 12, 1},
      {"ntfs: sectors per cluster 3", true, 13, 3},
  };
  for (const auto& c : changes) {
    auto area = c.ntfsVolume ? ntfs : fat;
    // With byte 11 cleared, the little-endian bytes-per-sector field at 11 and 12 reads as a
    // multiple of 256. Writing 1 at offset 12 gives 256.
    if (c.ntfsVolume) area[11] = 0;  // keep the low byte of bytes-per-sector plain
    area[c.offset] = c.value;
    const int cls = ClassifyBootArea(area.data(), area.size());
    // Each single change must move the area out of the class its volume had before.
    EXPECT_NE(cls, c.ntfsVolume ? kBootNtfs : kBootFat) << c.what;
  }
  // A total sector count of 0 is not NTFS.
  auto zeroTotal = ntfs;
  // Clears the eight bytes at 40 to 47 of a copy, which hold the total sector count tested here.
  std::memset(zeroTotal.data() + 40, 0, 8);
  EXPECT_FALSE(IsNtfsBootSector(zeroTotal.data(), zeroTotal.size()));
}

TEST(BootArea, ShortBuffersAreNeverClassified) {
  // 100 bytes is too short for any of the tests. Each must refuse it rather than read past the
  // end.
  std::vector<uint8_t> small(100, 0);
  EXPECT_FALSE(IsFatBootSector(small.data(), small.size()));
  EXPECT_FALSE(IsNtfsBootSector(small.data(), small.size()));
  EXPECT_FALSE(IsExtSuperblock(small.data(), small.size()));
  EXPECT_EQ(ClassifyBootArea(small.data(), small.size()), kBootOther);
}

TEST(EngineFactory, ExtGetsThePlaceholderAndOtherGetsNothing) {
  TempDir dir;
  ASSERT_EQ(MakeVolume(dir, kVolumes[5]).size(), kBootAreaBytes);
  auto ext = CreateEngineForImage(dir / "ext4", 1001, 0, nullptr);
  ASSERT_NE(ext, nullptr);
  // The placeholder engine scans with result 0, lists folder 0 as empty, and rejects folder 1 with
  // kErrInvalidParameter.
  EXPECT_EQ(ext->Scan(nullptr), 0);
  std::vector<ScanRecord> root;
  EXPECT_EQ(ext->ListFolder(nullptr, 0, root), 0);
  EXPECT_TRUE(root.empty());
  EXPECT_EQ(ext->ListFolder(nullptr, 1, root), kErrInvalidParameter);

  ASSERT_EQ(MakeVolume(dir, kVolumes[7]).size(), kBootAreaBytes);
  EXPECT_EQ(CreateEngineForImage(dir / "zeros", 1001, 0, nullptr), nullptr);
  // A source shorter than the boot area gets no engine.
  test::Run("truncate -s 8K " + Quote(dir / "short"));
  EXPECT_EQ(CreateEngineForImage(dir / "short", 1001, 0, nullptr), nullptr);
  EXPECT_EQ(CreateEngineForImage(dir / "missing", 1001, 0, nullptr), nullptr);
}

}  // namespace
}  // namespace aq
