/*
 * Checks how NTFS geometry is read from a boot sector, against real fixture images and against
 * boot sectors altered in one field. The first test opens each image through OpenImageVolume and
 * compares the parsed geometry with the values in the fixture's geometry side file. The second
 * copies the first 512 bytes of ntfs-basic, overwrites bytes at one field offset, and calls
 * ReadNtfsGeometry with the volume at sector 100. It then expects either the error code or every
 * derived field.
 */
#include <gtest/gtest.h>

#include "ntfs/ntfs_geometry.h"
#include "ntfs_fixture.h"
#include "platform/byte_view.h"
#include "platform/errors.h"

namespace aq {
namespace {

using test::LoadFixture;

// The geometry of each real image against what ntfsinfo -m reported when the
// image was made.
TEST(NtfsGeometry, RealImagesAgreeWithNtfsinfo) {
  for (const char* name : {"ntfs-basic", "ntfs-attrlist", "ntfs-4k"}) {
    SCOPED_TRACE(name);
    const auto& fx = LoadFixture(name);
    auto v = test::OpenImageVolume(fx.image);
    ASSERT_EQ(v->openResult, 0);
    const NtfsGeometry& g = v->volume.geometry();
    const uint64_t sectorSize = fx.geometry.at("sector_size");
    EXPECT_EQ(static_cast<uint64_t>(g.bytesPerSector), sectorSize);
    EXPECT_EQ(g.ClusterBytes(), fx.geometry.at("cluster_size"));
    EXPECT_EQ(static_cast<uint64_t>(g.recordSize), fx.geometry.at("mft_record_size"));
    // mftStartSector counts sectors, not clusters: the manifest's cluster number times sectors per
    // cluster, with the volume at sector 0.
    EXPECT_EQ(g.mftStartSector, fx.geometry.at("mft_lcn") * static_cast<uint64_t>(g.sectorsPerCluster));
    EXPECT_EQ(v->volume.volumeClusters(), fx.geometry.at("volume_clusters"));
    EXPECT_EQ(g.volumeStartSector, 0u);
    // The update sequence covers every 512 bytes of a record.
    EXPECT_EQ(g.fixupStride, 512);
    // For example, 1024-byte records give 2 strides and 4096-byte records give 8.
    EXPECT_EQ(g.fixupCount, g.recordSize / 512);
    EXPECT_EQ(g.sectorsPerRecord * g.bytesPerSector, g.recordSize);
  }
}

// Boot sectors changed in one field from a real one.
TEST(NtfsGeometry, BootSectorFields) {
  const auto& fx = LoadFixture("ntfs-basic");
  const std::vector<uint8_t> real = test::ReadFileBytes(fx.image, 0, 512);
  ASSERT_EQ(real.size(), 512u);
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    int result;
    int bytesPerSector, sectorsPerCluster, recordSize, fixupCount;
    uint64_t mftStartSector;  // with the volume at sector 100
  };
  // The real $MFT cluster number, read little-endian at 0x30, lets each case predict its start as
  // 100 plus the cluster number times that case's sectors per cluster.
  const uint64_t mftLcn = ByteView(real.data(), real.size()).le64(0x30);
  // In the 4096-byte case the stride stays 512, so a 4096-byte record needs 4096 / 512 = 8 fixups.
  const Case cases[] = {
      {"as made", 0, {}, kOk, 512, 8, 1024, 2, 100 + mftLcn * 8},
      {"128 sectors per cluster is unsigned", 0x0D, {0x80}, kOk, 512, 128, 1024, 2, 100 + mftLcn * 128},
      {"0 bytes per sector reads as 512", 0x0B, {0x00, 0x00}, kOk, 512, 8, 1024, 2, 100 + mftLcn * 8},
      {"4096-byte sectors: one-sector records", 0x0B, {0x00, 0x10}, kOk, 4096, 8, 4096, 8, 100 + mftLcn * 8},
      {"1024-byte sectors", 0x0B, {0x00, 0x04}, kOk, 1024, 8, 1024, 2, 100 + mftLcn * 8},
      {"sector size not a power of two", 0x0B, {0x00, 0x03}, kErrInvalidParameter, 0, 0, 0, 0, 0},
      {"sector size above 4096", 0x0B, {0x00, 0x20}, kErrInvalidParameter, 0, 0, 0, 0, 0},
      {"0 sectors per cluster", 0x0D, {0x00}, kErrInvalidParameter, 0, 0, 0, 0, 0},
      {"3 sectors per cluster", 0x0D, {0x03}, kErrInvalidParameter, 0, 0, 0, 0, 0},
      {"$MFT cluster overflows", 0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, kErrInvalidParameter,
       0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> boot = real;
    // An empty byte list leaves the sector unchanged, which is the "as made" case.
    std::copy(c.bytes.begin(), c.bytes.end(), boot.begin() + static_cast<std::ptrdiff_t>(c.offset));
    NtfsGeometry g;
    ASSERT_EQ(ReadNtfsGeometry(boot.data(), boot.size(), 100, g), c.result);
    // Failing cases stop here, so their zero fields are never compared.
    if (c.result != kOk) continue;
    EXPECT_EQ(g.bytesPerSector, c.bytesPerSector);
    EXPECT_EQ(g.sectorsPerCluster, c.sectorsPerCluster);
    EXPECT_EQ(g.recordSize, c.recordSize);
    EXPECT_EQ(g.fixupCount, c.fixupCount);
    EXPECT_EQ(g.volumeStartSector, 100u);
    EXPECT_EQ(g.mftStartSector, c.mftStartSector);
  }
  NtfsGeometry g;
  // A buffer one byte short of a sector is refused.
  EXPECT_EQ(ReadNtfsGeometry(real.data(), 511, 0, g), kErrInvalidParameter);
}

}  // namespace
}  // namespace aq
