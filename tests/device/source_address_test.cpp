// SOURCE texts as the user writes them: what each resolves to, and for each
// that cannot be read the exact reason the command line prints.
#include "device/source_address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/block_device.h"
#include "platform/errors.h"
#include "support/loop_device.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;
using test::TempDir;

// A whole-disk image with an MBR table: partition 1 (FAT32 type) at 2048 for
// 4096 sectors, an extended partition 2 holding logical partition 5 at 10240
// for 2048 sectors. Only the table is written: resolving reads nothing else.
bool MakeTableImage(const fs::path& image) {
  return test::Run("truncate -s 8M " + Quote(image) +
                   " && printf 'label: dos\\nstart=2048, size=4096, type=c\\nstart=8192, size=8192, type=5\\n"
                   "start=10240, size=2048, type=83\\n' | sfdisk -q " +
                   Quote(image) + " >/dev/null 2>&1") == 0;
}

TEST(SourceAddress, BadAddressesGiveTheirReasons) {
  if (!test::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing";
  TempDir dir;
  const fs::path disk = dir / "disk.img";
  ASSERT_TRUE(MakeTableImage(disk));
  // Sixty-four sectors of zeros: an image with no partition table, for the IMAGE:N case that must
  // say so.
  test::WriteFileBytes(dir / "plain.img", std::vector<uint8_t>(64 * 512, 0));
  // mkfifo gives 0 on success; the FIFO is there only to be refused as a SOURCE.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // Both paths are spliced into the expected reasons, which quote the image path as the user wrote
  // it.
  const std::string d = disk.string(), plain = (dir / "plain.img").string();

  struct Case {
    std::string text;
    std::string reason;
  };
  // Every case here must fail with exactly this reason text. "disk:100001" is refused as a drive
  // number, while "disk:99999" parses and then names no drive. The counts in the IMAGE:N reasons
  // are of the two primary entries; logical partition 5 still resolves, as the next test shows. A
  // missing file with ":1" gives the same reason as the missing file alone, so the path is checked
  // before any table is read.
  const Case cases[] = {
      {"disk:", "not a drive number"},
      {"disk:abc", "not a drive number"},
      {"disk:-1", "not a drive number"},
      {"disk:100001", "not a drive number"},
      {"disk:0:5", "expected disk:N:START:COUNT (numbers of sectors)"},
      {"disk:0:5:x", "expected disk:N:START:COUNT (numbers of sectors)"},
      {"disk:0:5:0", "a range of 0 sectors holds nothing to read (COUNT must be 1 or more)"},
      {"disk:99999", "there is no drive 99999 ('quarrendel devices' lists them)"},
      {(dir / "missing").string(), "no such file or device"},
      {(dir / "folder").string(), "is a folder, not an image file or a block device"},
      {(dir / "fifo").string(), "is a FIFO, not an image file or a block device"},
      {"/dev/null", "is a character device, not an image file or a block device"},
      {d + ":0", "'0' is not a partition number: IMAGE:N takes partition N (from 1) of " + d + ", which has 2 partitions"},
      {d + ":x", "'x' is not a partition number: IMAGE:N takes partition N (from 1) of " + d + ", which has 2 partitions"},
      {d + ":2", "partition 2 is an extended partition that holds others"},
      {d + ":3", "partition 3 does not exist in " + d + " (it has 2 partitions)"},
      {plain + ":1", plain + " holds no partition table; give the image itself as SOURCE"},
      {(dir / "missing").string() + ":1", "no such file or device"},
  };
  // SCOPED_TRACE tags any failure below with the text being resolved, so one bad case is easy to
  // find among the rest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SourceAddress address;
    std::string reason;
    // On failure ResolveSourceAddress returns false and leaves its explanation in reason.
    EXPECT_FALSE(ResolveSourceAddress(c.text, address, reason));
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(SourceAddress, ImagesAndTheirPartitionsResolveAndOpen) {
  if (!test::HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing";
  TempDir dir;
  const fs::path disk = dir / "disk.img";
  ASSERT_TRUE(MakeTableImage(disk));

  struct Case {
    std::string text;
    int partition;
    uint64_t start;
    uint64_t count;  // as opened
  };
  // The bare image has partition 0 and opens as the whole file: 16384 sectors from 0. With ":1"
  // and ":5" the range is that partition's own start and length from the table: 2048/4096 and
  // 10240/2048.
  for (const Case& c : {Case{disk.string(), 0, 0, 16384}, Case{disk.string() + ":1", 1, 2048, 4096},
                        Case{disk.string() + ":5", 5, 10240, 2048}}) {
    SCOPED_TRACE(c.text);
    SourceAddress address;
    std::string reason;
    ASSERT_TRUE(ResolveSourceAddress(c.text, address, reason)) << reason;
    EXPECT_EQ(address.text, c.text);
    EXPECT_TRUE(address.isImage);
    EXPECT_EQ(address.path, disk);
    EXPECT_EQ(address.imagePartition, c.partition);
    // All three addresses, whole image or partition, map to the same key, kFirstImageKey.
    EXPECT_EQ(SourceKeyOf(address), kFirstImageKey);

    std::shared_ptr<SectorSource> source;
    SourceRange range;
    // The source itself always spans the whole image (16384 sectors); only the range narrows to a
    // partition.
    ASSERT_EQ(OpenSource(address, source, range), kOk);
    EXPECT_EQ(source->origin.kind, SourceOrigin::Kind::kImageFile);
    EXPECT_EQ(source->origin.path, disk);
    EXPECT_EQ(source->totalSectors, 16384u);
    EXPECT_EQ(range.startSector, c.start);
    EXPECT_EQ(range.sectorCount, c.count);
    // Only the unpartitioned image is marked whole, and then EngineCount gives kWholeSource
    // instead of a sector count.
    EXPECT_EQ(range.whole, c.partition == 0);
    EXPECT_EQ(range.EngineCount(), c.partition == 0 ? kWholeSource : c.count);
  }

  // A file named exactly as written wins over IMAGE:N.
  const fs::path colon = dir / "odd:1";
  // A real file named "odd:1" is resolved as that path, partition 0, not as image "odd" partition
  // 1.
  test::WriteFileBytes(colon, std::vector<uint8_t>(4096, 0));
  SourceAddress address;
  std::string reason;
  ASSERT_TRUE(ResolveSourceAddress(colon.string(), address, reason));
  EXPECT_EQ(address.path, colon);
  EXPECT_EQ(address.imagePartition, 0);
}

// Block devices: a whole disk is read from sector 0; a partition node is read
// through its whole disk at its absolute sectors; disk:N names the same disk.
TEST(SourceAddress, DisksAndPartitionNodesResolveToTheirDisk) {
  // Loop devices need root, so the test skips rather than fails without them or without sfdisk.
  if (!test::CanUseLoopDevices() || !test::HaveTool("sfdisk")) GTEST_SKIP() << "needs root, loop devices and sfdisk";
  TempDir dir;
  const fs::path disk = dir / "disk.img";
  ASSERT_TRUE(MakeTableImage(disk));
  test::LoopDevice loop(disk, true);
  // Partition nodes appear only where the kernel scanned the loop device's table, so their absence
  // skips the test.
  if (!loop.ok() || !fs::exists(loop.Part(1))) GTEST_SKIP() << "no partitioned loop device here";
  // DriveNumberOfNode maps the loop node to the N that "disk:N" accepts; a negative result means
  // no drive number was found.
  const int number = DriveNumberOfNode(loop.node());
  ASSERT_GE(number, 0);
  const std::string n = std::to_string(number);

  struct Case {
    std::string text;
    uint64_t start;
    uint64_t count;       // as resolved (0: to the end)
    uint64_t openCount;   // as opened
  };
  // A whole disk resolves with count 0 (to the end) and opens as all 16384 sectors. A partition
  // node resolves to its disk at its absolute start, e.g. Part(1) at 2048 for 4096. "disk:N:10:20"
  // is 20 sectors starting at sector 10.
  for (const Case& c : {Case{loop.node().string(), 0, 0, 16384}, Case{loop.Part(1).string(), 2048, 4096, 4096},
                        Case{loop.Part(5).string(), 10240, 2048, 2048}, Case{"disk:" + n, 0, 0, 16384},
                        Case{"disk:" + n + ":10:20", 10, 20, 20}}) {
    SCOPED_TRACE(c.text);
    SourceAddress address;
    std::string reason;
    ASSERT_TRUE(ResolveSourceAddress(c.text, address, reason)) << reason;
    EXPECT_FALSE(address.isImage);
    EXPECT_EQ(address.driveNumber, number);
    // Every form names the same whole-disk node, even when the text was a partition node.
    EXPECT_EQ(address.path, loop.node());
    EXPECT_EQ(address.startSector, c.start);
    EXPECT_EQ(address.sectorCount, c.count);
    // Drive addresses map to key 0, unlike image addresses.
    EXPECT_EQ(SourceKeyOf(address), 0);

    std::shared_ptr<SectorSource> source;
    SourceRange range;
    ASSERT_EQ(OpenSource(address, source, range), kOk);
    EXPECT_EQ(source->origin.kind, SourceOrigin::Kind::kDrive);
    EXPECT_EQ(source->origin.driveNumber, number);
    EXPECT_EQ(range.startSector, c.start);
    EXPECT_EQ(range.sectorCount, c.openCount);
    // A drive opened whole is still not marked whole, unlike an image of partition 0.
    EXPECT_FALSE(range.whole);
  }
}

}  // namespace
}  // namespace aq
