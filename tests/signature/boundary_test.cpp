// The boundary test over chunks and the volume-metadata test, on sectors
// written by mkfs.fat, mtools and mkntfs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hand_built_headers.h"
#include "signature/signature_catalogue.h"
#include "signature_test_support.h"

namespace aq {
namespace {

using test::Quote;
using test::TempDir;

// Sector n as 512 bytes, or empty when the sector does not lie wholly inside the image; for a
// 1024-byte image, n = 1 works and n = 2 gives empty.
std::vector<uint8_t> Sector(const std::vector<uint8_t>& image, uint64_t n) {
  if ((n + 1) * 512 > image.size()) return {};
  return std::vector<uint8_t>(image.begin() + static_cast<long>(n * 512), image.begin() + static_cast<long>((n + 1) * 512));
}

// A claimed picture sector, with 0x11 filler after the header.
std::vector<uint8_t> Jfif() {
  std::vector<uint8_t> v(512, 0x11);
  test::PutBytes(v, 0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  test::PutText(v, 6, std::string("JFIF\0", 5));
  return v;
}
// The sector that the cases below treat as an MPEG pack, with a second start code at 12 and 0x22
// filler.
std::vector<uint8_t> MpegPack() {
  std::vector<uint8_t> v(512, 0x22);
  test::PutBytes(v, 0, {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01});
  test::PutBytes(v, 12, {0x00, 0x00, 0x01, 0xBB});
  return v;
}
// "FILE0" at the start, with 0x33 filler.
std::vector<uint8_t> MftRecord() {
  std::vector<uint8_t> v(512, 0x33);
  test::PutText(v, 0, "FILE0");
  return v;
}

// Truncates to n bytes, for a header that does not fill a sector.
std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

// A chunk of n sectors of filler (0x5A, which nothing claims) with some
// sectors replaced.
struct Placed {
  size_t index;
  std::vector<uint8_t> sector;
};
// The chunk is sectors * 512 + extraBytes long; a sector placed at index sectors lands in the
// extra tail.
std::vector<uint8_t> Chunk(size_t sectors, const std::vector<Placed>& placed, size_t extraBytes = 0) {
  std::vector<uint8_t> chunk(sectors * 512 + extraBytes, 0x5A);
  for (const Placed& p : placed) test::PutBytes(chunk, p.index * 512, p.sector);
  return chunk;
}

TEST(IsBoundarySector, StopsAtTheFirstClaimedSector) {
  struct Case {
    const char* name;
    std::vector<uint8_t> chunk;
    BoundaryForm form;
    bool expected;
    uint64_t lengthAdded;
    uint64_t sectorsExamined;
  };
  // lengthAdded is the number of bytes before the stopping sector, and sectorsExamined counts up
  // to and including it; for a picture at index 3, length grows by 1536 and currentSector by 4.
  const Case cases[] = {
      {"nothing in the chunk", Chunk(8, {}), BoundaryForm::kAnyFile, false, 0, 8},
      {"picture in the first sector", Chunk(8, {{0, Jfif()}}), BoundaryForm::kAnyFile, true, 0, 1},
      {"picture in the fourth sector", Chunk(8, {{3, Jfif()}}), BoundaryForm::kAnyFile, true, 3 * 512, 4},
      {"mft record in the last sector", Chunk(8, {{7, MftRecord()}}), BoundaryForm::kAnyFile, true, 7 * 512, 8},
      {"the earlier of two", Chunk(8, {{5, MftRecord()}, {2, Jfif()}}), BoundaryForm::kAnyFile, true, 2 * 512, 3},
      {"mpeg pack ends another file", Chunk(8, {{1, MpegPack()}, {5, MftRecord()}}), BoundaryForm::kAnyFile, true,
       512, 2},
      {"mpeg pack continues an mpeg stream", Chunk(8, {{1, MpegPack()}, {5, MftRecord()}}), BoundaryForm::kMpegStream,
       true, 5 * 512, 6},
      {"only mpeg packs", Chunk(8, {{1, MpegPack()}, {2, MpegPack()}}), BoundaryForm::kMpegStream, false, 0, 8},
      {"mpeg form still stops at other files", Chunk(8, {{1, MpegPack()}, {4, Jfif()}}), BoundaryForm::kMpegStream,
       true, 4 * 512, 5},
      {"a program ends a file", Chunk(4, {{2, test::PeHeader(0x0102)}}), BoundaryForm::kAnyFile, true, 2 * 512, 3},
      {"a ghost image ends a file", Chunk(4, {{1, test::GhostHeader()}}), BoundaryForm::kAnyFile, true, 512, 2},
      // A header in a partial sector at the end of the chunk is not looked at.
      {"partial last sector", Chunk(2, {{2, Cut(Jfif(), 300)}}, 300), BoundaryForm::kAnyFile, false, 0, 2},
  };
  // One context is reused, and each case resets it first.
  CarveContext ctx;
  for (const Case& c : cases) {
    test::ResetCarveContext(ctx);
    ctx.currentSector = 100;
    // length starts at 4096 to show that the bytes before the boundary are added to it, not
    // written over it.
    uint64_t length = 4096;
    EXPECT_EQ(IsBoundarySector(ctx, c.chunk.size(), c.chunk.data(), length, c.form), c.expected) << c.name;
    EXPECT_EQ(length, 4096 + c.lengthAdded) << c.name;
    EXPECT_EQ(ctx.currentSector, 100 + c.sectorsExamined) << c.name;
  }
}

TEST(IsBoundarySector, LargerSectorsAndDegenerateInput) {
  CarveContext ctx;
  // With 4096-byte sectors, a picture in sector 2 adds 2 × 4096 = 8192 bytes.
  ctx.sectorSize = 4096;
  std::vector<uint8_t> chunk(4 * 4096, 0x5A);
  test::PutBytes(chunk, 2 * 4096, Jfif());
  uint64_t length = 0;
  EXPECT_TRUE(IsBoundarySector(ctx, chunk.size(), chunk.data(), length));
  EXPECT_EQ(length, 2u * 4096);

  // A null buffer, a zero sector size and a negative sector size each return false and leave
  // length at 7.
  length = 7;
  EXPECT_FALSE(IsBoundarySector(ctx, chunk.size(), nullptr, length));
  ctx.sectorSize = 0;
  EXPECT_FALSE(IsBoundarySector(ctx, chunk.size(), chunk.data(), length));
  ctx.sectorSize = -512;
  EXPECT_FALSE(IsBoundarySector(ctx, chunk.size(), chunk.data(), length));
  EXPECT_EQ(length, 7u);
}

// Volumes made by the real tools.
class MadeVolumes : public ::testing::Test {
 protected:
  // Creates a file of sizeMiB MiB, runs the make command with every $IMG replaced by the quoted
  // path and its output discarded, then reads the image; either command failing gives an empty
  // vector, which the callers assert against.
  static std::vector<uint8_t> Make(const TempDir& dir, const std::string& name, int sizeMiB, const std::string& make) {
    const auto img = dir / name;
    std::string cmd = make;
    for (size_t at; (at = cmd.find("$IMG")) != std::string::npos;) cmd.replace(at, 4, Quote(img));
    if (test::Run("truncate -s " + std::to_string(sizeMiB) + "M " + Quote(img)) != 0 ||
        test::Run(cmd + " >/dev/null 2>&1") != 0) {
      return {};
    }
    return test::ReadFileBytes(img);
  }
  TempDir dir_;
};

TEST_F(MadeVolumes, BootSectorsByOemName) {
  AQ_REQUIRE_TOOL("mkfs.fat");
  AQ_REQUIRE_TOOL("mkntfs");
  const auto fat16 = Make(dir_, "fat16.img", 16, "mkfs.fat -F 16 $IMG");
  const auto fat32 = Make(dir_, "fat32.img", 40, "mkfs.fat -F 32 $IMG");
  const auto ntfs = Make(dir_, "ntfs.img", 16, "mkntfs -F -Q -q $IMG");
  ASSERT_FALSE(fat16.empty());
  ASSERT_FALSE(fat32.empty());
  ASSERT_FALSE(ntfs.empty());

  struct Case {
    const char* name;
    std::vector<uint8_t> sector;
    const char* oem;  // written over the OEM name at 3, or null
    bool expected;
  };
  const Case cases[] = {
      {"ntfs as mkntfs writes it", Sector(ntfs, 0), nullptr, true},
      // mkfs.fat names itself; only the names Windows formatters write count.
      {"fat16 as mkfs.fat writes it", Sector(fat16, 0), nullptr, false},
      {"fat16 formatted by Windows", Sector(fat16, 0), "MSDOS5.0", true},
      {"fat16 formatted by Windows 95", Sector(fat16, 0), "MSWIN4.0", true},
      {"fat32 formatted by Windows 98", Sector(fat32, 0), "MSWIN4.1", true},
      {"exfat name", Sector(fat32, 0), "EXFAT   ", true},
      {"name in lower case", Sector(fat32, 0), "msdos5.0", false},
  };
  for (const Case& c : cases) {
    auto s = c.sector;
    ASSERT_EQ(s.size(), 512u) << c.name;
    // The eight-byte OEM name at offset 3 is written over.
    if (c.oem) std::memcpy(s.data() + 3, c.oem, 8);
    EXPECT_EQ(IsVolumeMetadataSector(s.data(), s.size()), c.expected) << c.name;
  }
  // The jump must be a short jump with a NOP.
  auto s = Sector(ntfs, 0);
  // Only byte 2 of an accepted NTFS boot sector changes.
  s[2] = 0x00;
  EXPECT_FALSE(IsVolumeMetadataSector(s.data(), s.size()));
}

TEST_F(MadeVolumes, NtfsStructuresAnywhereOnTheVolume) {
  AQ_REQUIRE_TOOL("mkntfs");
  const auto ntfs = Make(dir_, "ntfs.img", 16, "mkntfs -F -Q -q $IMG");
  ASSERT_FALSE(ntfs.empty());
  // Every sector that starts a file record, an index block or the attribute
  // definitions counts; mkntfs writes all three.
  int records = 0, indexBlocks = 0, attrDef = 0;
  // Starts at sector 1, past the boot sector, and stops at the last whole sector.
  for (uint64_t n = 1; (n + 1) * 512 <= ntfs.size(); ++n) {
    const uint8_t* s = ntfs.data() + n * 512;
    const bool record = std::memcmp(s, "FILE", 4) == 0;
    const bool index = std::memcmp(s, "INDX", 4) == 0;
    // The UTF-16LE bytes of "$STA".
    const bool defs = std::memcmp(s, "$\0S\0T\0A\0", 8) == 0;
    records += record;
    indexBlocks += index;
    attrDef += defs;
    if (record || index || defs) {
      EXPECT_TRUE(IsVolumeMetadataSector(s, 512)) << "sector " << n;
    }
  }
  // The counts prove the loop found each kind, so the check inside it cannot pass by finding
  // nothing.
  EXPECT_GT(records, 16);
  EXPECT_GT(indexBlocks, 0);
  EXPECT_EQ(attrDef, 1);
}

TEST(IsVolumeMetadataSector, LogRestartPageNeedsTheNtfsName) {
  std::vector<uint8_t> page(512, 0);
  test::PutText(page, 0, "RSTR");
  EXPECT_FALSE(IsVolumeMetadataSector(page.data(), page.size()));
  // The name fills bytes 504 to 511, the last eight of the page; with length 511 its last byte is
  // cut off, so the check fails.
  test::PutBytes(page, 504, {'N', 0, 'T', 0, 'F', 0, 'S', 0});  // at the very end
  EXPECT_TRUE(IsVolumeMetadataSector(page.data(), page.size()));
  EXPECT_FALSE(IsVolumeMetadataSector(page.data(), 511));  // the name cut off
}

TEST(IsVolumeMetadataSector, ShortOrEmptySectors) {
  std::vector<uint8_t> record(512, 0);
  test::PutText(record, 0, "FILE0");
  // A FILE0 record counts from 32 bytes on, but not at 31.
  EXPECT_TRUE(IsVolumeMetadataSector(record.data(), 32));
  EXPECT_FALSE(IsVolumeMetadataSector(record.data(), 31));
  EXPECT_FALSE(IsVolumeMetadataSector(nullptr, 512));
  const std::vector<uint8_t> zeros(512, 0), ones(512, 0xFF);
  // Neither all-zero nor all-0xFF sectors count.
  EXPECT_FALSE(IsVolumeMetadataSector(zeros.data(), zeros.size()));
  EXPECT_FALSE(IsVolumeMetadataSector(ones.data(), ones.size()));
}

// The root folder of a FAT16 volume filled by mtools: a volume label, a
// folder and files with long names. Each case changes one field.
TEST_F(MadeVolumes, FatDirectorySectors) {
  AQ_REQUIRE_TOOL("mkfs.fat");
  AQ_REQUIRE_TOOL("mcopy");
  const auto img = dir_ / "fat16.img";
  const auto file = dir_ / "hello.txt";
  test::WriteFileBytes(file, {'h', 'i', '\n'});
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  // The && chain stops at the first failing tool, so any failure makes the result nonzero.
  ASSERT_EQ(test::Run("truncate -s 16M " + Quote(img) + " && mkfs.fat -F 16 -n TESTVOL " + Quote(img) +
                      " >/dev/null && " + m + "mmd -i " + Quote(img) + " ::/Pictures && " + m + "mcopy -i " +
                      Quote(img) + " " + Quote(file) + " '::/A rather long file name.txt' && " + m + "mcopy -i " +
                      Quote(img) + " " + Quote(file) + " ::/SHORT.TXT"),
            0);
  const auto volume = test::ReadFileBytes(img);
  ASSERT_GE(volume.size(), 512u);
  // The fixed root folder follows the reserved sectors and the two tables.
  const ByteView boot(volume.data(), 512);
  // Reserved sectors (le16 at 14) plus the number of tables (u8 at 16) times sectors per table
  // (le16 at 22).
  const uint64_t rootSector = boot.le16(14) + uint64_t{boot.u8(16)} * boot.le16(22);
  const auto root = Sector(volume, rootSector);
  ASSERT_EQ(root.size(), 512u);

  // Entries: 0 label, 1-2 "Pictures" (long name, short), 3-5 the three
  // long-name parts of the long file name, 6 its short entry, 7 SHORT.TXT.
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    bool expected;
  };
  const Case cases[] = {
      {"as mtools wrote it", [](std::vector<uint8_t>&) {}, true},
      {"long-name checksum broken", [](std::vector<uint8_t>& s) { s[4 * 32 + 13] ^= 0x01; }, false},
      {"short name no longer matches its long name", [](std::vector<uint8_t>& s) { s[6 * 32 + 1] = 'X'; }, false},
      {"deleted short entry keeps its long name", [](std::vector<uint8_t>& s) { s[6 * 32] = 0xE5; }, true},
      // Last-write date 1989-12-31 (year 9, month 12, day 31): every year the
      // field holds is a real one; a malformed date is not.
      {"live file written in 1989", [](std::vector<uint8_t>& s) { PutLe16(s.data() + 7 * 32 + 24, (9 << 9) | (12 << 5) | 31); },
       true},
      {"live file written in month 13",
       [](std::vector<uint8_t>& s) { PutLe16(s.data() + 7 * 32 + 24, (9 << 9) | (13 << 5) | 31); }, false},
      {"deleted file written in 1989",
       [](std::vector<uint8_t>& s) {
         PutLe16(s.data() + 7 * 32 + 24, (9 << 9) | (12 << 5) | 31);
         s[7 * 32] = 0xE5;
       },
       true},
      {"live file created on day 0", [](std::vector<uint8_t>& s) { PutLe16(s.data() + 7 * 32 + 16, (40 << 9) | (1 << 5)); },
       false},
      {"file without the archive bit", [](std::vector<uint8_t>& s) { s[7 * 32 + 11] = 0x00; }, false},
      {"lower-case short name", [](std::vector<uint8_t>& s) { s[7 * 32 + 1] = 'h'; }, false},
      {"space inside the short name", [](std::vector<uint8_t>& s) { s[7 * 32 + 2] = ' '; }, false},
      {"garbage after the end marker", [](std::vector<uint8_t>& s) { s[400] = 0x01; }, false},
      {"end marker first", [](std::vector<uint8_t>& s) { std::memset(s.data(), 0, 32); }, false},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy of the root sector.
    auto s = root;
    c.change(s);
    EXPECT_EQ(IsVolumeMetadataSector(s.data(), s.size()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace aq
