// The exFAT volume model on the real card image, and entry sets and boot
// sectors changed in one field each: what is believed, what is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "device/sector_source.h"
#include "engine/boot_area.h"
#include "exfat/exfat_entry_set.h"
#include "exfat/exfat_geometry.h"
#include "exfat/exfat_volume.h"
#include "exfat_fixture.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace aq {
namespace {

using exfattest::LoadImage;
using exfattest::ReadRawGeometry;

TEST(ExfatVolume, GeometryOfTheCardImageIsTheOneMkfsWrote) {
  const auto image = LoadImage("exfat");
  MemorySectorSource source(image);
  ExfatVolume v;
  ASSERT_EQ(v.Open(source, 0, kWholeSource), kOk);
  const auto raw = ReadRawGeometry(image);
  const ExfatGeometry& g = v.geometry();
  EXPECT_EQ(g.bytesPerSector, 512u);
  EXPECT_EQ(g.clusterBytes, 4096u);
  EXPECT_EQ(g.heapOffset, raw.heapOffset);
  EXPECT_EQ(g.fatOffset, raw.fatOffset);
  EXPECT_EQ(g.rootCluster, raw.rootCluster);
  EXPECT_EQ(g.clusterCount, raw.clusterCount);
  EXPECT_EQ(g.volumeBytes, image.size());
  ASSERT_TRUE(v.HasBitmap());
  // The bitmap, the up-case table and the root folder lie in use at the heap's start.
  EXPECT_TRUE(v.IsAllocated(2));
  EXPECT_TRUE(v.IsAllocated(raw.rootCluster));
  EXPECT_FALSE(v.IsAllocated(raw.clusterCount + 1));
  EXPECT_EQ(ClassifyBootArea(image.data(), kBootAreaBytes), kBootExfat);
  EXPECT_STREQ(BootAreaClassName(kBootExfat), "exfat");
}

TEST(ExfatVolume, BackupBootSectorOpensAVolumeWhoseFirstIsGone) {
  auto image = LoadImage("exfat");
  std::memset(image.data(), 0, 512);
  MemorySectorSource source(image);
  ExfatVolume v;
  EXPECT_EQ(v.Open(source, 0, kWholeSource), kErrInvalidData);
  ASSERT_EQ(v.Open(source, 0, kWholeSource, true), kOk);
  EXPECT_EQ(v.geometry().clusterBytes, 4096u);
}

// One field of a real boot sector changed: the volume is refused, or its
// counts are clipped to what the medium holds.
TEST(ExfatVolume, HostileBootFields) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    int expected;
  };
  const auto put32 = [](std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const Case cases[] = {
      {"sector shift 13", [](auto& b) { b[108] = 13; }, kErrInvalidData},
      {"cluster shift past 32 MiB", [](auto& b) { b[109] = 17; }, kErrInvalidData},
      {"no tables", [](auto& b) { b[110] = 0; }, kErrInvalidData},
      {"a FAT field set", [](auto& b) { b[11] = 2; }, kErrInvalidData},
      {"table inside the boot regions", [&](auto& b) { put32(b, 80, 3); }, kErrInvalidData},
      {"heap before the table's end", [&](auto& b) { put32(b, 88, 2049); }, kErrInvalidData},
      {"heap past the volume", [&](auto& b) { put32(b, 88, 0x7FFFFFFF); }, kErrInvalidData},
      {"root cluster 1", [&](auto& b) { put32(b, 96, 1); }, kErrInvalidData},
      {"root cluster past the heap", [&](auto& b) { put32(b, 96, 0xFFFFFFF0); }, kErrInvalidData},
      {"cluster count far too large", [&](auto& b) { put32(b, 92, 0xFFFFFFFF); }, kOk},
  };
  for (const Case& c : cases) {
    auto image = LoadImage("exfat");
    c.change(image);
    MemorySectorSource source(image);
    ExfatVolume v;
    EXPECT_EQ(v.Open(source, 0, kWholeSource), c.expected) << c.what;
    if (c.expected == kOk) {
      // Clipped to the heap the image holds.
      EXPECT_LE(v.geometry().heapOffset + uint64_t{v.geometry().clusterCount} * v.geometry().clusterBytes,
                image.size())
          << c.what;
    }
  }
}

using exfattest::MakeSet;

TEST(ExfatEntrySet, ALiveAndADeletedSetDecode) {
  for (bool deleted : {false, true}) {
    const auto b = MakeSet(u"Größe über fünfzehn.txt", 3, deleted);
    ExfatEntrySet s;
    ASSERT_EQ(ParseExfatEntrySet(ByteView(b.data(), b.size()), 0, s), ExfatSetParse::kOk) << deleted;
    EXPECT_EQ(s.deleted, deleted);
    EXPECT_EQ(s.name, "Größe über fünfzehn.txt");
    EXPECT_EQ(s.entryCount, 4u);
    EXPECT_EQ(s.firstCluster, 10u);
    EXPECT_EQ(s.dataBytes, 5000u);
    EXPECT_TRUE(s.NoFatChain());
    // 09:11:21 local at UTC+2 is 07:11:21 UTC; the hundredths add the odd second.
    EXPECT_EQ(s.modified, CalendarToFileTime(2023, 7, 1, 7, 11, 21));
    EXPECT_EQ(s.created, CalendarToFileTime(2023, 7, 1, 7, 11, 20));
  }
}

// Hand-built damage that no tool writes: each set is refused or asks for
// more bytes, never read past what it was given.
TEST(ExfatEntrySet, DamagedSets) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
    ExfatSetParse expected;
  };
  const Case cases[] = {
      {"bad set checksum",
       [] {
         auto b = MakeSet(u"photo.jpg", 2, true);
         b[2] ^= 1;
         return b;
       },
       ExfatSetParse::kBad},
      {"secondary count past the bytes (the cluster's end)",
       [] {
         auto b = MakeSet(u"photo.jpg", 2, false);
         b[1] = 200;
         return b;
       },
       ExfatSetParse::kTruncated},
      {"name length past its name entries",
       [] {
         auto b = MakeSet(u"photo.jpg", 2, false);
         b[35] = 40;  // three name entries needed, one there
         return b;
       },
       ExfatSetParse::kBad},
      {"no stream extension after the file entry",
       [] {
         auto b = MakeSet(u"photo.jpg", 2, false);
         b[32] = 0xC1;
         return b;
       },
       ExfatSetParse::kBad},
      {"a live name entry in a deleted set (written over)",
       [] {
         auto b = MakeSet(u"photo.jpg", 2, true);
         b[64] = 0xC1;
         return b;
       },
       ExfatSetParse::kBad},
      {"secondary count of one",
       [] {
         auto b = MakeSet(u"photo.jpg", 2, false);
         b[1] = 1;
         return b;
       },
       ExfatSetParse::kBad},
      {"zero name length",
       [] {
         auto b = MakeSet(u"photo.jpg", 2, false);
         b[35] = 0;
         return b;
       },
       ExfatSetParse::kBad},
  };
  for (const Case& c : cases) {
    const auto b = c.make();
    ExfatEntrySet s;
    EXPECT_EQ(ParseExfatEntrySet(ByteView(b.data(), b.size()), 0, s), c.expected) << c.what;
  }
  // Not a file entry at all.
  const uint8_t other[32] = {0x81};
  ExfatEntrySet s;
  EXPECT_EQ(ParseExfatEntrySet(ByteView(other, sizeof other), 0, s), ExfatSetParse::kNotASet);
}

TEST(ExfatVolume, DeletedStreamStopsAtTheFirstClusterInUse) {
  const auto image = LoadImage("exfat");
  MemorySectorSource source(image);
  ExfatVolume v;
  ASSERT_EQ(v.Open(source, 0, kWholeSource), kOk);
  ExfatStream s;
  s.firstCluster = v.geometry().rootCluster - 1;  // the up-case table's, in use
  s.dataBytes = s.validBytes = 8192;
  s.noFatChain = true;
  std::vector<uint32_t> clusters;
  uint32_t stop = 0;
  EXPECT_EQ(v.StreamClusters(s, clusters, stop), kOk);  // a live stream reads as it lies
  s.deleted = true;
  EXPECT_EQ(v.StreamClusters(s, clusters, stop), kErrFileCorrupt);
  EXPECT_TRUE(clusters.empty());
  EXPECT_EQ(stop, s.firstCluster);
  // A stream longer than the volume is refused before any cluster is read.
  s.deleted = false;
  s.dataBytes = uint64_t{1} << 40;
  EXPECT_EQ(v.StreamClusters(s, clusters, stop), kErrFileCorrupt);
}

}  // namespace
}  // namespace aq
