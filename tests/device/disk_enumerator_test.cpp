#include "device/disk_enumerator.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <vector>

#include "support/test_support.h"

namespace aq {
namespace {

using test::Quote;
using test::TempDir;

// A copy of the fixture machine (tests/fixtures/sysfs/machine) with its
// device files built by the real tools.
class FixtureMachine {
 public:
  FixtureMachine() {
    const std::string tree = std::string(AQ_FIXTURE_DIR) + "/sysfs/machine";
    ok_ = test::Run("cp -r " + Quote(tree) + "/. " + Quote(dir_.path()) + " && " + Quote(tree + "/make-devices.sh") +
                    " " + Quote(dir_.path())) == 0;
  }
  bool ok() const { return ok_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

struct Expected {
  int disk;
  int partition;
  int type;
  const char* fileSystem;
  const char* label;
  uint64_t start;
  uint64_t length;
  uint32_t bytesPerSector;
  const char* node;
  const char* mountPoint;
  bool removable;
  // total bytes; 0 = the entry's length (full size), UINT64_MAX = from statvfs
  uint64_t total;
  // free bytes; UINT64_MAX = from statvfs
  uint64_t freeBytes;
};

constexpr uint64_t kStatvfs = UINT64_MAX;

TEST(DiskEnumerator, ListsVolumesGapsAndBlankDisksOfTheFixtureMachine) {
  FixtureMachine m;
  ASSERT_TRUE(m.ok());
  DiskEnumerator e(m.root());
  ASSERT_EQ(e.EnumerateDisks(), 1);
  std::vector<PartitionEntry> all;
  ASSERT_EQ(e.CollectEntries(all), 1);

  const Expected want[] = {
      // loop1: a volume image attached without a table; loop0 (no backing
      // file) is no disk at all.
      {0, 0, 6, "FAT", "FLOPPY", 0, 8192, 512, "/dev/loop1", "", false, 0, 0},
      // sda: blank, one whole-disk entry, all free.
      {1, -1, 0, "", "", 0, 2097152, 512, "/dev/sda", "", false, 1073741824, 1073741824},
      // sdb: the table's 0x0C becomes 11 from the file system; the mount point
      // is not there, so its free space cannot be read: full size, 0 free.
      {2, 1, 11, "FAT32", "AQFAT32", 2048, 73728, 512, "/dev/sdb1", "/media/my stick", false, 0, 0},
      {2, -1, 0, "", "", 75776, 32768, 512, "/dev/sdb", "", false, 32768 * 512, 32768 * 512},
      {2, 2, 7, "NTFS", "AQNTFS", 108544, 65536, 512, "/dev/sdb2", "", false, 0, 0},
      {2, -1, 0, "", "", 174080, 55296, 512, "/dev/sdb", "", false, 55296 * 512, 55296 * 512},
      // sdc (GPT): the partition without a type byte or a file system is
      // listed all the same (it can be imaged and scanned); only what lies
      // after it is a gap.
      {3, 1, 6, "FAT", "AQ16", 2048, 40960, 512, "/dev/sdc1", "", false, 0, 0},
      {3, 2, 0, "", "", 43008, 40960, 512, "/dev/sdc2", "", false, 0, 0},
      {3, -1, 0, "", "", 83968, 18432, 512, "/dev/sdc", "", false, 18432 * 512, 18432 * 512},
      // sdd: a typed partition without a file system stays; 0x83 gives way
      // to the file system; no gap within the first cylinder or at the end.
      {4, 1, 0x83, "", "", 2048, 20480, 512, "/dev/sdd1", "", true, 0, 0},
      {4, 2, 6, "FAT", "GONE", 22528, 40960, 512, "/dev/sdd2", "/media/gone", true, 0, 0},
      {4, 3, 6, "FAT", "DATA", 63488, 40960, 512, "/dev/sdd3", "/mnt/data", true, kStatvfs, kStatvfs},
      // sde: 4096-byte sectors; sysfs counts 512-byte units.
      {5, 1, 11, "FAT32", "BIGSECTOR", 256, 9216, 4096, "/dev/sde1", "", false, 0, 0},
      {5, -1, 0, "", "", 9472, 41728, 4096, "/dev/sde", "", false, 41728ull * 4096, 41728ull * 4096},
      // sdf (no medium) and zram0 give nothing.
  };
  ASSERT_EQ(all.size(), std::size(want));
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& got = all[i];
    const auto& w = want[i];
    SCOPED_TRACE("entry " + std::to_string(i + 1) + " (" + got.deviceNode.string() + ")");
    EXPECT_EQ(got.driveLetter, i + 1);  // every entry is numbered by its position
    EXPECT_EQ(got.diskNumber, w.disk);
    EXPECT_EQ(got.partitionNumber, w.partition);
    EXPECT_EQ(got.partitionType, w.type);
    EXPECT_EQ(got.fileSystem, w.fileSystem);
    EXPECT_EQ(got.label, w.label);
    EXPECT_EQ(got.start, w.start);
    EXPECT_EQ(got.length, w.length);
    EXPECT_EQ(got.bytesPerSector, w.bytesPerSector);
    EXPECT_EQ(got.deviceNode, w.node);
    EXPECT_EQ(got.mountPoint, w.mountPoint);
    EXPECT_EQ(got.removable, w.removable);
    if (w.total == kStatvfs) {
      // Mounted and readable: the file system's own size, not the partition's.
      struct statvfs s;
      ASSERT_EQ(::statvfs((m.root() / "mnt/data").c_str(), &s), 0);
      EXPECT_EQ(got.totalBytes, uint64_t{s.f_blocks} * s.f_frsize);
      EXPECT_GT(got.freeBytes, 0u);
    } else {
      EXPECT_EQ(got.totalBytes, w.total ? w.total : w.length * w.bytesPerSector);
      EXPECT_EQ(got.freeBytes, w.freeBytes);
    }
    EXPECT_EQ(got.usedBytes, got.totalBytes - got.freeBytes);
  }

  // NextEntry walks the same list in the same order, then says 0.
  PartitionEntry p;
  size_t n = 0;
  while (e.NextEntry(p)) {
    ASSERT_LT(n, all.size());
    EXPECT_EQ(p.diskNode, all[n].diskNode);
    EXPECT_EQ(p.start, all[n].start);
    ++n;
  }
  EXPECT_EQ(n, all.size());
  EXPECT_EQ(e.NextEntry(p), 0);
}

TEST(DiskEnumerator, FindRemovedEntriesReportsWhatLeftAndWhatWasRenumbered) {
  FixtureMachine m;
  ASSERT_TRUE(m.ok());
  DiskEnumerator e(m.root());
  ASSERT_EQ(e.EnumerateDisks(), 1);
  std::vector<PartitionEntry> before;
  EXPECT_EQ(e.CollectEntries(before), 1);

  // Nothing changed: nothing removed.
  std::vector<PartitionEntry> removed;
  EXPECT_EQ(e.FindRemovedEntries(before, removed), 0);
  EXPECT_TRUE(removed.empty());

  // sdd is unplugged. Its three entries are gone; sde moves up from drive
  // number 5 to 4, so its old entries name a number that is now another
  // disk's and are reported too.
  std::filesystem::remove_all(m.root() / "sys/block/sdd");
  ASSERT_EQ(e.FindRemovedEntries(before, removed), 1);
  std::vector<std::string> gone;
  for (const auto& r : removed) gone.push_back(r.diskNode.string() + "@" + std::to_string(r.start));
  EXPECT_EQ(gone, (std::vector<std::string>{"/dev/sdd@2048", "/dev/sdd@22528", "/dev/sdd@63488", "/dev/sde@256",
                                            "/dev/sde@9472"}));
  // The new map lists sde under its new number.
  ASSERT_TRUE(e.disks().count(4));
  EXPECT_EQ(e.disks().at(4).front().diskNode, "/dev/sde");
}

TEST(DiskEnumerator, NoDiskListMeansNothingListed) {
  TempDir dir;
  DiskEnumerator e(dir.path());
  EXPECT_EQ(e.EnumerateDisks(), 0);
  EXPECT_TRUE(e.disks().empty());
  PartitionEntry p;
  EXPECT_EQ(e.NextEntry(p), 0);
}

TEST(DiskEnumerator, ImageFilesAreListedLikeDisks) {
  TempDir dir;
  const auto disk = dir / "disk.img";
  ASSERT_EQ(test::Run(std::string(AQ_FIXTURE_DIR) + "/make-partitioned-disk.sh " + Quote(disk)), 0);
  const auto volume = dir / "volume.img";
  ASSERT_EQ(test::Run("mkfs.fat -C -n VOL " + Quote(volume) + " 2048 >/dev/null"), 0);
  const auto blank = dir / "blank.img";
  ASSERT_EQ(test::Run("truncate -s 10M " + Quote(blank)), 0);

  struct Case {
    std::filesystem::path image;
    std::vector<std::tuple<int, int, std::string, uint64_t, uint64_t>> entries;  // partition, type, fs, start, length
  } cases[] = {
      {disk,
       {{1, 11, "FAT32", 2048, 73728},
        {-1, 0, "", 75776, 32768},
        {2, 7, "NTFS", 108544, 65536},
        {-1, 0, "", 174080, 55296}}},
      {volume, {{0, 6, "FAT", 0, 4096}}},
      {blank, {{-1, 0, "", 0, 20480}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.filename().string());
    std::vector<PartitionEntry> got;
    ASSERT_EQ(ListImagePartitions(c.image, got), 0);
    ASSERT_EQ(got.size(), c.entries.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& [part, type, fs, start, length] = c.entries[i];
      EXPECT_EQ(got[i].partitionNumber, part);
      EXPECT_EQ(got[i].partitionType, type);
      EXPECT_EQ(got[i].fileSystem, fs);
      EXPECT_EQ(got[i].start, start);
      EXPECT_EQ(got[i].length, length);
      EXPECT_EQ(got[i].diskNumber, -1);
      EXPECT_EQ(got[i].driveLetter, i + 1);
    }
  }
  std::vector<PartitionEntry> got;
  EXPECT_NE(ListImagePartitions(dir / "missing.img", got), 0);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace aq
