/*
 * Tests copying a range of 512-byte sectors from a source into an image file with CopyToImageFrom,
 * and the rules for where such an image may go. Each copy case writes a patterned source, runs the
 * copy with a progress callback that records every report and may answer kCancelCode, then checks
 * the output bytes, the counters and stage left in ImageCopyState, and the reports. The
 * destination cases feed facts from GatherDestinationFacts, or hand-set facts, to
 * JudgeImageDestination, and compare chains of StoragePlace with SharesStorage.
 */
#include "device/disk_image_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "support/test_support.h"

namespace aq {
namespace {

using test::Quote;
using test::TempDir;

// Bytes that tell their own sector, so a misplaced piece shows.
std::vector<uint8_t> PatternBytes(size_t n) {
  std::vector<uint8_t> v(n);
  // Each byte mixes its sector index with its position, so a piece moved by whole sectors cannot
  // match: byte 0 is 1, byte 512 is (13 + 3584 + 1) mod 256 = 14.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i / 512) * 13 + i * 7 + 1);
  return v;
}

// The arguments of one progress call, kept as received.
struct Report {
  int percent;
  uint64_t current, total;
  int64_t secondsLeft;
};

struct Recorder {
  std::vector<Report> reports;
  // With the default SIZE_MAX, no run here reaches the stop report.
  size_t stopAfter = SIZE_MAX;  // answer kCancelCode on this report (1-based)
};

// Matches the progress callback signature; user is the Recorder passed next to it. Every report is
// stored, and only the stopAfter-th one answers kCancelCode.
int Record(void* user, int percent, uint64_t current, uint64_t total, int64_t secondsLeft) {
  auto* r = static_cast<Recorder*>(user);
  r->reports.push_back({percent, current, total, secondsLeft});
  return r->reports.size() == r->stopAfter ? kCancelCode : 0;
}

TEST(DiskImageWriter, CopiesTheRangeExactlyAndReportsEveryPiece) {
  TempDir dir;
  const auto bytes = PatternBytes(3 * 1024 * 1024);  // 6144 sectors
  test::WriteFileBytes(dir / "disk.img", bytes);
  struct Case {
    const char* name;
    uint64_t first, count;
    uint64_t expectedCount;  // count 0 copies the whole source
    // The piece counts fit pieces of 128 sectors: 1000 sectors take seven full pieces and a last
    // one of 104, and 6144 take 48.
    size_t pieces;
  } cases[] = {
      {"1 MiB partition", 2048, 2048, 2048, 16},
      {"odd range, short last piece", 7, 1000, 1000, 8},
      {"whole source", 0, 0, 6144, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An older, longer image is in the way: the new one replaces it exactly.
    test::WriteFileBytes(dir / "out.img", std::vector<uint8_t>(4 * 1024 * 1024, 0xEE));
    ImageCopyState state;
    Recorder rec;
    ASSERT_EQ(CopyToImageFrom(state, dir / "disk.img", c.first, c.count, dir / "out.img", Record, &rec), kOk);
    const auto out = test::ReadFileBytes(dir / "out.img");
    ASSERT_EQ(out.size(), c.expectedCount * 512);
    // The output must equal the source starting at byte first * 512, for exactly the copied
    // length.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + static_cast<ptrdiff_t>(c.first * 512)));
    EXPECT_EQ(state.sectorsCopied, c.expectedCount);
    EXPECT_EQ(state.stoppedAt, ImageCopyStage::kNone);
    // Both files are closed again once the copy returns.
    EXPECT_FALSE(state.source.IsOpen());
    EXPECT_FALSE(state.image.IsOpen());
    ASSERT_EQ(rec.reports.size(), c.pieces);
    uint64_t previous = 0;
    for (const auto& r : rec.reports) {
      // Progress only moves forward, each report carries the full sector count, and percent is the
      // floored current * 100 / total.
      EXPECT_GT(r.current, previous);
      EXPECT_EQ(r.total, c.expectedCount);
      EXPECT_EQ(r.percent, static_cast<int>(r.current * 100 / r.total));
      previous = r.current;
    }
    EXPECT_EQ(rec.reports.back().percent, 100);
    EXPECT_EQ(rec.reports.back().current, c.expectedCount);
    EXPECT_EQ(rec.reports.front().secondsLeft, -1);  // no estimate before five seconds
  }
}

TEST(DiskImageWriter, StopsAndFailuresKeepWhatWasCopied) {
  TempDir dir;
  const auto bytes = PatternBytes(1024 * 1024);  // 2048 sectors
  test::WriteFileBytes(dir / "disk.img", bytes);
  // Without /dev/full the write-failure case is skipped below, not failed.
  const bool haveDevFull = std::filesystem::exists("/dev/full");
  struct Case {
    const char* name;
    uint64_t first, count;
    std::filesystem::path out;
    size_t stopAfter;
    int rc;
    ImageCopyStage stage;
    uint64_t keptSectors;
    uint64_t failedSector;
  } cases[] = {
      // The user stops at the third report: three pieces are in the file.
      {"stopped", 0, 2048, dir / "stopped.img", 3, kCancelCode, ImageCopyStage::kStopped, 384, 0},
      // The range runs 100 sectors past the end of the source: the sectors
      // that exist are copied, the read error names the first missing one.
      {"read past the end", 1000, 1148, dir / "short.img", SIZE_MAX, kErrReadFault, ImageCopyStage::kRead, 1048,
       2048},
      // A destination that takes nothing.
      {"write fails", 100, 200, "/dev/full", SIZE_MAX, kErrDiskFull, ImageCopyStage::kWrite, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.out == "/dev/full" && !haveDevFull) continue;
    ImageCopyState state;
    Recorder rec;
    rec.stopAfter = c.stopAfter;
    EXPECT_EQ(CopyToImageFrom(state, dir / "disk.img", c.first, c.count, c.out, Record, &rec), c.rc);
    EXPECT_EQ(state.stoppedAt, c.stage);
    EXPECT_EQ(state.sectorsCopied, c.keptSectors);
    // A stop by the user is not a failure, so failedSector is not checked for it.
    if (c.stage != ImageCopyStage::kStopped) {
      EXPECT_EQ(state.failedSector, c.failedSector);
    }
    // /dev/full cannot be read back, so only real output files are compared.
    if (c.out != "/dev/full") {
      const auto out = test::ReadFileBytes(c.out);
      ASSERT_EQ(out.size(), c.keptSectors * 512);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + static_cast<ptrdiff_t>(c.first * 512)));
    }
  }
}

TEST(DiskImageWriter, NeverWritesOverItsOwnSource) {
  TempDir dir;
  const auto bytes = PatternBytes(256 * 1024);
  test::WriteFileBytes(dir / "disk.img", bytes);
  // The hard link is the same file under another name; both names must be refused at kCreateImage
  // and leave the source unchanged.
  std::filesystem::create_hard_link(dir / "disk.img", dir / "other-name.img");
  for (const auto& out : {dir / "disk.img", dir / "other-name.img"}) {
    ImageCopyState state;
    EXPECT_EQ(CopyToImageFrom(state, dir / "disk.img", 0, 0, out, nullptr, nullptr), kErrInvalidParameter);
    EXPECT_EQ(state.stoppedAt, ImageCopyStage::kCreateImage);
    EXPECT_EQ(test::ReadFileBytes(dir / "disk.img"), bytes);

    DestinationFacts facts;
    // The facts must mark either name as lying on the source.
    GatherDestinationFacts(out, dir / "disk.img", 0, bytes.size(), facts);
    EXPECT_TRUE(facts.onSource);
  }
  DestinationFacts facts;
  // A new file beside the source is not on it, and the temporary folder's free space can be read,
  // so the image is accepted.
  GatherDestinationFacts(dir / "new.img", dir / "disk.img", 0, bytes.size(), facts);
  EXPECT_FALSE(facts.onSource);
  EXPECT_TRUE(facts.freeKnown);
  EXPECT_EQ(JudgeImageDestination(facts, bytes.size()), DestinationVerdict::kAccepted);
}

// Checks the edges: FAT32 refuses exactly 4 GiB but takes 4 GiB - 1, FAT12 and FAT16 take 2 GiB
// but refuse one byte more, and free space equal to the source size is too little.
TEST(DiskImageWriter, DestinationRules) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    bool onSource;
    const char* fileSystem;
    bool freeKnown;
    uint64_t freeBytes;
    uint64_t sourceBytes;
    DestinationVerdict verdict;
  } cases[] = {
      {true, "EXT4", true, 100 * GiB, GiB, DestinationVerdict::kOnSource},
      {false, "FAT32", true, 100 * GiB, 4 * GiB, DestinationVerdict::kFat32TooSmall},
      {false, "FAT32", true, 100 * GiB, 4 * GiB - 1, DestinationVerdict::kAccepted},
      {false, "FAT32", true, 100 * GiB, 3 * GiB, DestinationVerdict::kAccepted},
      {false, "FAT16", true, 100 * GiB, 3 * GiB, DestinationVerdict::kFatTooSmall},
      {false, "FAT12", true, 100 * GiB, 2 * GiB, DestinationVerdict::kAccepted},
      {false, "FAT16", true, 100 * GiB, 2 * GiB + 1, DestinationVerdict::kFatTooSmall},
      {false, "NTFS", true, 5 * GiB, 5 * GiB, DestinationVerdict::kNotEnoughSpace},
      {false, "NTFS", true, 5 * GiB + 1, 5 * GiB, DestinationVerdict::kAccepted},
      // Neither the file system nor the free space can be read (a network
      // share): the size checks pass.
      {false, "", false, 0, 500 * GiB, DestinationVerdict::kAccepted},
  };
  for (const auto& c : cases) {
    DestinationFacts f;
    f.onSource = c.onSource;
    f.fileSystem = c.fileSystem;
    f.freeKnown = c.freeKnown;
    f.freeBytes = c.freeBytes;
    EXPECT_EQ(JudgeImageDestination(f, c.sourceBytes), c.verdict)
        << c.fileSystem << " free " << c.freeBytes << " source " << c.sourceBytes;
  }
}

// Where a destination's bytes may go against where a source is read from,
// as the gathered facts say.
TEST(DiskImageWriter, SharedStorageRules) {
  using Kind = StoragePlace::Kind;
  // The device numbers only need to differ from one another; the names say which disk each one
  // plays.
  constexpr uint64_t sdb = 0x810, sdc = 0x820, loop0 = 0x700, vda = 0xFE00;
  constexpr uint64_t MiB = 1 << 20;
  // A file is named by device and inode (42 here), then by start and length; kToTheEnd reaches the
  // end of the place.
  const StoragePlace image{Kind::kFile, vda, 42, 0, kToTheEnd};
  struct Case {
    const char* what;
    std::vector<StoragePlace> folder;
    std::vector<StoragePlace> source;
    bool shared;
  } cases[] = {
      {"the same partition of the same disk", {{Kind::kDisk, sdb, 0, MiB, 100 * MiB}},
       {{Kind::kDisk, sdb, 0, MiB, 100 * MiB}}, true},
      {"a partition of the scanned whole disk", {{Kind::kDisk, sdb, 0, 101 * MiB, 50 * MiB}},
       {{Kind::kDisk, sdb, 0, 0, kToTheEnd}}, true},
      {"a whole-disk file system holding the scanned partition", {{Kind::kDisk, sdb, 0, 0, kToTheEnd}},
       {{Kind::kDisk, sdb, 0, MiB, 100 * MiB}}, true},
      {"another partition of the same disk, right after", {{Kind::kDisk, sdb, 0, 101 * MiB, 50 * MiB}},
       {{Kind::kDisk, sdb, 0, MiB, 100 * MiB}}, false},
      {"another partition of the same disk, right before", {{Kind::kDisk, sdb, 0, 0, MiB}},
       {{Kind::kDisk, sdb, 0, MiB, 100 * MiB}}, false},
      {"another disk", {{Kind::kDisk, sdc, 0, 0, kToTheEnd}}, {{Kind::kDisk, sdb, 0, 0, kToTheEnd}}, false},
      {"a loop device whose backing file lies on the scanned partition",
       {{Kind::kDisk, loop0, 0, 0, kToTheEnd}, {Kind::kFile, 0x811, 12, 0, kToTheEnd},
        {Kind::kDisk, sdb, 0, MiB, 100 * MiB}},
       {{Kind::kDisk, sdb, 0, MiB, 100 * MiB}}, true},
      {"a loop mount of the scanned image",
       {{Kind::kDisk, loop0, 0, 0, kToTheEnd}, image, {Kind::kDisk, vda, 0, 0, kToTheEnd}}, {image}, true},
      {"a loop mount of another partition of the scanned image",
       {{Kind::kDisk, loop0, 0, 50 * MiB, 10 * MiB}, {Kind::kFile, vda, 42, 50 * MiB, 10 * MiB}},
       {{Kind::kFile, vda, 42, MiB, 40 * MiB}}, false},
      {"beside the scanned image, on the disk holding it", {{Kind::kDisk, vda, 0, 0, kToTheEnd}}, {image}, false},
      {"another file with the same inode number on another file system", {{Kind::kFile, sdc, 42, 0, kToTheEnd}},
       {image}, false},
      {"a folder on no block device (tmpfs)", {}, {{Kind::kDisk, sdb, 0, 0, kToTheEnd}}, false},
      {"ranges at the very end of a disk", {{Kind::kDisk, sdb, 0, UINT64_MAX - 10, kToTheEnd}},
       {{Kind::kDisk, sdb, 0, UINT64_MAX - 5, 5}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharesStorage(c.folder, c.source), c.shared) << c.what;
  }
}

}  // namespace
}  // namespace aq
