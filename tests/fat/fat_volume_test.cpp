// The volume model on the real FAT12/16/32 images: geometry as fsck.fat
// reports it, table entries and chains as mtools allocated them, the table
// window, and hand-made damage (loops, clusters beyond the volume, a table
// that stops early).
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "device/sector_source.h"
#include "fat/fat_volume.h"
#include "fat_fixture.h"
#include "platform/errors.h"

namespace aq {
namespace {

using fattest::FixturePath;
using fattest::ReadManifest;

struct OpenVolume {
  FileSectorSource source;
  FatVolume volume;
  int rc = -1;
  explicit OpenVolume(const std::filesystem::path& path, size_t windowBytes = FatWindow::kDefaultBytes) {
    if (OpenImageSource(path, source) == kOk) rc = volume.Open(source, 0, source.totalSectors, windowBytes);
  }
};

class FatImageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FatImageTest, GeometryMatchesFsck) {
  const std::string name = GetParam();
  const auto fsck = fattest::ReadFsckGeometry(name);
  OpenVolume v(FixturePath(name));
  ASSERT_EQ(v.rc, kOk);
  const FatGeometry& g = v.volume.geometry();

  EXPECT_EQ(g.bytesPerSector, fsck.at("bytes per logical sector"));
  EXPECT_EQ(g.BytesPerCluster(), fsck.at("bytes per cluster"));
  EXPECT_EQ(g.reservedSectors, fsck.at("reserved sectors"));
  EXPECT_EQ(g.fatStartSector, fsck.at("first fat sector"));
  EXPECT_EQ(g.fatCount, fsck.at("fats"));
  EXPECT_EQ(g.EntryBits(), fsck.at("entry bits"));
  EXPECT_EQ(g.fatSectors, fsck.at("sectors per fat"));
  EXPECT_EQ(g.dataStartSector, fsck.at("data area sector"));
  EXPECT_EQ(g.clusterCount, fsck.at("data clusters"));
  EXPECT_EQ(g.totalSectors, fsck.at("sectors total"));
  EXPECT_EQ(v.volume.ClusterToSector(2), fsck.at("data area sector"));
  EXPECT_EQ(v.volume.ClusterToSector(g.MaxCluster() + 1), kNoSector);
  EXPECT_EQ(v.volume.ClusterToSector(1), kNoSector);
  if (g.isFat32) {
    EXPECT_EQ(g.rootCluster, fsck.at("root directory cluster"));
    EXPECT_EQ(v.volume.ClusterToSector(0), kNoSector);
  } else {
    // The fixed root area is as long as the boot sector's entry count says
    // (224 entries = 14 sectors on the floppy-sized FAT12 image).
    EXPECT_EQ(g.rootEntryCount, fsck.at("root directory entries"));
    EXPECT_EQ(v.volume.ClusterToSector(0), fsck.at("root directory sector"));
    EXPECT_EQ(v.volume.DirectoryReadBytes(0), g.rootEntryCount * 32);
  }
}

// Every live file's chain is the cluster runs mtools allocated (one file is
// fragmented around a folder's cluster), read through the full window and
// through a two-sector window that must reload, and on FAT12 reassemble
// entries that straddle its edge.
TEST_P(FatImageTest, LiveChainsMatchAllocation) {
  const std::string name = GetParam();
  const auto rows = ReadManifest(name);
  for (size_t windowBytes : {FatWindow::kDefaultBytes, size_t{1024}}) {
    SCOPED_TRACE(windowBytes);
    OpenVolume v(FixturePath(name), windowBytes);
    ASSERT_EQ(v.rc, kOk);
    int checked = 0;
    for (const auto& row : rows) {
      if (row.deleted) continue;
      SCOPED_TRACE(row.path);
      const FatChain chain = v.volume.FollowChain(row.firstCluster, 1u << 20);
      EXPECT_EQ(chain.clusters, row.Clusters());
      EXPECT_EQ(chain.end, FatChainEnd::kEnd);
      EXPECT_EQ(chain.readError, kOk);
      ++checked;
    }
    EXPECT_GT(checked, 15);
  }
}

// A deleted file's entries were cleared; the chain goes on cluster by cluster
// while the next entry is free, so a deleted contiguous file that was not
// overwritten is walked from its first cluster through all of its own, and
// the walk stops where the next cluster is in use.
TEST_P(FatImageTest, DeletedChainsRunContiguously) {
  const std::string name = GetParam();
  OpenVolume v(FixturePath(name));
  ASSERT_EQ(v.rc, kOk);
  int checked = 0;
  for (const auto& row : ReadManifest(name)) {
    if (!row.deleted || row.overwritten || row.runs.size() != 1) continue;
    SCOPED_TRACE(row.path);
    const auto own = row.Clusters();
    const FatChain chain = v.volume.FollowChain(row.firstCluster, 1u << 20);
    ASSERT_GE(chain.clusters.size(), own.size());
    EXPECT_TRUE(std::equal(own.begin(), own.end(), chain.clusters.begin()));
    const uint32_t after = chain.clusters.back() + 1;
    uint32_t value = 0;
    if (v.volume.IsDataCluster(after)) {
      ASSERT_EQ(v.volume.ReadFatEntry(after, value), kOk);
      EXPECT_NE(value, 0u);
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

// Every table entry reads the same through a two-sector window as through the
// whole table at once.
TEST_P(FatImageTest, SmallWindowReadsTheSameTable) {
  const std::string name = GetParam();
  OpenVolume whole(FixturePath(name));
  OpenVolume small(FixturePath(name), 1024);
  ASSERT_EQ(whole.rc, kOk);
  ASSERT_EQ(small.rc, kOk);
  EXPECT_EQ(small.volume.window().capacityBytes(), 1024u);
  const FatGeometry& g = whole.volume.geometry();
  EXPECT_EQ(whole.volume.window().capacityBytes(), uint64_t{g.fatSectors} * g.bytesPerSector);
  const auto image = fattest::LoadImage(name);
  for (uint32_t c = 0; c <= g.MaxCluster(); ++c) {
    uint32_t a = 0, b = 0;
    ASSERT_EQ(whole.volume.ReadFatEntry(c, a), kOk) << c;
    ASSERT_EQ(small.volume.ReadFatEntry(c, b), kOk) << c;
    ASSERT_EQ(a, b) << c;
    ASSERT_EQ(a, fattest::GetFatEntry(image, c)) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, FatImageTest, ::testing::ValuesIn(fattest::kImageNames));

// FAT12 packs two entries into three bytes: the chains of the floppy image
// decode only when entries are read 12 bits wide (16-bit reads give nonsense).
TEST(FatVolume, Fat12EntriesAreTwelveBits) {
  OpenVolume v(FixturePath("fat12"));
  ASSERT_EQ(v.rc, kOk);
  EXPECT_EQ(v.volume.geometry().type, FatType::kFat12);
  uint32_t media = 0, reserved = 0;
  ASSERT_EQ(v.volume.ReadFatEntry(0, media), kOk);
  ASSERT_EQ(v.volume.ReadFatEntry(1, reserved), kOk);
  EXPECT_EQ(media, 0xFF0u);  // 0xF00 | media byte 0xF0
  EXPECT_EQ(reserved, 0xFFFu);
  // /Neu/split.txt runs 21-40 then 42-44: entry 40 says 42, entry 44 ends.
  uint32_t e40 = 0, e44 = 0;
  ASSERT_EQ(v.volume.ReadFatEntry(40, e40), kOk);
  ASSERT_EQ(v.volume.ReadFatEntry(44, e44), kOk);
  EXPECT_EQ(e40, 42u);
  EXPECT_TRUE(v.volume.IsEndMark(e44));
  EXPECT_EQ(v.volume.NextCluster(40), 42u);
  EXPECT_EQ(v.volume.NextCluster(44), 0u);
}

// Looping chains and pointers out of the volume, written into the table of
// a real image: walks stop, and nothing outside the volume is read.
TEST(FatVolume, DamagedTablesEndWalks) {
  for (const char* name : fattest::kImageNames) {
    SCOPED_TRACE(name);
    auto image = fattest::LoadImage(name);
    const auto rows = ReadManifest(name);
    // The live /Fotos_Großmutter/oma.jpg, one run of clusters.
    const auto& oma = *std::find_if(rows.begin(), rows.end(),
                                    [](const auto& r) { return r.path == "/Fotos_Großmutter/oma.jpg"; });
    const auto own = oma.Clusters();
    ASSERT_GT(own.size(), 3u);
    const auto raw = fattest::ReadRawGeometry(image);
    const uint32_t maxCluster = static_cast<uint32_t>(
        (image.size() / raw.bytesPerSector - raw.dataStartSector) / raw.sectorsPerCluster + 1);

    struct Case {
      const char* what;
      uint32_t at;     // cluster whose entry changes
      uint32_t value;  // its new value
      size_t length;   // clusters walked
      FatChainEnd end;
    };
    const uint32_t outside = maxCluster + 1;
    const uint32_t bad = raw.bits == 12 ? 0xFF7 : raw.bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
    const std::vector<Case> cases = {
        {"last points back to first", own.back(), own.front(), own.size(), FatChainEnd::kLoop},
        {"middle points to itself", own[2], own[2], 3, FatChainEnd::kLoop},
        {"first points beyond the volume", own.front(), outside, 1, FatChainEnd::kEnd},
        {"first holds the bad-cluster mark", own.front(), bad, 1, FatChainEnd::kEnd},
        {"first points to reserved cluster 1", own.front(), 1, 1, FatChainEnd::kEnd},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto damaged = image;
      fattest::SetFatEntry(damaged, c.at, c.value);
      OpenVolume v(fattest::WriteScratchImage(std::string(name) + "-damaged.img", damaged));
      ASSERT_EQ(v.rc, kOk);
      const FatChain chain = v.volume.FollowChain(oma.firstCluster, 1u << 20);
      EXPECT_EQ(chain.clusters.size(), c.length);
      EXPECT_EQ(chain.end, c.end);
      EXPECT_EQ(chain.readError, kOk);
    }

    OpenVolume v(FixturePath(name));
    ASSERT_EQ(v.rc, kOk);
    EXPECT_EQ(v.volume.geometry().MaxCluster(), maxCluster);
    uint32_t value = 0;
    EXPECT_EQ(v.volume.ReadFatEntry(maxCluster + 1, value), kErrInvalidParameter);
    EXPECT_EQ(v.volume.NextCluster(maxCluster + 1), 0u);
    EXPECT_EQ(v.volume.FollowChain(maxCluster + 1, 10).end, FatChainEnd::kNotACluster);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(v.volume.ReadCluster(maxCluster + 1, bytes), kErrInvalidParameter);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(v.volume.ReadCluster(maxCluster, bytes), kOk);
    EXPECT_EQ(bytes.size(), v.volume.geometry().BytesPerCluster());
    // A budget ends a long walk.
    const FatChain limited = v.volume.FollowChain(oma.firstCluster, 2);
    EXPECT_EQ(limited.clusters.size(), 2u);
    EXPECT_EQ(limited.end, FatChainEnd::kLimit);
  }
}

// A boot sector that claims more sectors than the volume has: clusters past
// the end of the range are not clusters of the volume.
TEST(FatVolume, ClustersEndWithTheVolumeRange) {
  OpenVolume whole(FixturePath("fat16"));
  ASSERT_EQ(whole.rc, kOk);
  FileSectorSource source;
  ASSERT_EQ(OpenImageSource(FixturePath("fat16"), source), kOk);
  const FatGeometry& g = whole.volume.geometry();
  const uint64_t half = source.totalSectors / 2;
  FatVolume cut;
  ASSERT_EQ(cut.Open(source, 0, half), kOk);
  const uint32_t expected = static_cast<uint32_t>((half - g.dataStartSector) / g.sectorsPerCluster);
  EXPECT_EQ(cut.geometry().clusterCount, expected);
  EXPECT_EQ(cut.geometry().totalSectors, g.totalSectors);  // the boot sector's word is kept
  EXPECT_LE(cut.ClusterToSector(cut.geometry().MaxCluster()) + g.sectorsPerCluster, half);
  EXPECT_EQ(cut.ClusterToSector(cut.geometry().MaxCluster() + 1), kNoSector);
}

// A table that stops early (the source shrank after the volume was opened):
// the window keeps the whole sectors that arrived and never hands out bytes
// it did not read; the entries past them read as errors and end chains.
TEST(FatVolume, WindowNeverUsesUnfilledBytes) {
  auto image = fattest::LoadImage("fat32");
  const auto path = fattest::WriteScratchImage("fat32-shrinking.img", image);
  FileSectorSource source;
  ASSERT_EQ(OpenImageSource(path, source), kOk);
  FatVolume v;
  ASSERT_EQ(v.Open(source, 0, source.totalSectors, 4 * 512), kOk);
  const FatGeometry& g = v.geometry();
  // At the end of the table the window holds only the sectors left.
  uint32_t value = 0;
  ASSERT_EQ(v.ReadFatEntry(g.MaxCluster(), value), kOk);
  const uint64_t lastSlice = uint64_t{g.MaxCluster()} * 4 / 512;
  EXPECT_EQ(v.window().firstSector(), lastSlice);
  ASSERT_LT(g.fatSectors - lastSlice, 4u);
  EXPECT_EQ(v.window().filledBytes(), (g.fatSectors - lastSlice) * 512);

  // Cut the image 100 bytes into table sector 10.
  std::filesystem::resize_file(path, (g.fatStartSector + 10) * 512 + 100);
  const uint32_t inNine = 9 * 128 + 5, inTen = 10 * 128 + 3;
  ASSERT_EQ(v.ReadFatEntry(inNine, value), kOk);
  EXPECT_EQ(value, fattest::GetFatEntry(image, inNine));
  EXPECT_EQ(v.window().filledBytes(), 512u);  // sector 9 whole, sector 10 only in part
  EXPECT_EQ(v.ReadFatEntry(inTen, value), kErrReadFault);
  int err = 0;
  EXPECT_EQ(v.NextCluster(inTen, &err), 0u);
  EXPECT_EQ(err, kErrReadFault);
  // A free entry whose successor cannot be read ends the walk too.
  const uint32_t lastInNine = 10 * 128 - 1;
  if (fattest::GetFatEntry(image, lastInNine) == 0) {
    EXPECT_EQ(v.NextCluster(lastInNine, &err), 0u);
    EXPECT_EQ(err, kErrReadFault);
  }
}

// Boot sectors that describe no usable volume are refused, each from the
// real FAT16 boot sector with one field changed.
TEST(FatVolume, RefusesUnusableBootSectors) {
  const auto image = fattest::LoadImage("fat16");
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"sector size 0", 11, {0, 0}},
      {"sector size 768", 11, {0x00, 0x03}},
      {"sector size 8192", 11, {0x00, 0x20}},
      {"no sectors per cluster", 13, {0}},
      {"three sectors per cluster", 13, {3}},
      {"no reserved sectors", 14, {0, 0}},
      {"no tables", 16, {0}},
      {"table of 0 sectors", 22, {0, 0}},
      {"tables larger than the volume", 22, {0xFF, 0xFF}},
      {"no sectors at all", 19, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = image;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.offset));
    if (c.offset == 19) std::fill(bad.begin() + 32, bad.begin() + 36, 0);
    OpenVolume v(fattest::WriteScratchImage("fat16-badboot.img", bad));
    EXPECT_EQ(v.rc, kErrInvalidData);
    EXPECT_FALSE(v.volume.IsOpen());
  }
}

// A volume inside a larger source: sector numbers are absolute.
TEST(FatVolume, VolumeAtAnOffset) {
  auto image = fattest::LoadImage("fat12");
  std::vector<uint8_t> disk(2048 * 512, 0);
  disk.insert(disk.end(), image.begin(), image.end());
  FileSectorSource source;
  ASSERT_EQ(OpenImageSource(fattest::WriteScratchImage("fat12-at-2048.img", disk), source), kOk);
  FatVolume v;
  ASSERT_EQ(v.Open(source, 2048, image.size() / 512), kOk);
  EXPECT_EQ(v.geometry().volumeStartSector, 2048u);
  EXPECT_EQ(v.geometry().fatStartSector, 2049u);
  EXPECT_EQ(v.ClusterToSector(2), 2048u + 33);
  EXPECT_EQ(v.ClusterToSector(0), 2048u + 19);
  const auto rows = ReadManifest("fat12");
  const auto& split = *std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.path == "/Neu/split.txt"; });
  EXPECT_EQ(v.FollowChain(split.firstCluster, 100).clusters, split.Clusters());
  EXPECT_EQ(v.Open(source, 2047, 100), kErrInvalidData);  // no boot sector there
}

}  // namespace
}  // namespace aq
