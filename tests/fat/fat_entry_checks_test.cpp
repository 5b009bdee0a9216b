// The plausibility tests on real directory sectors written by mtools, on the
// sectors of real files (JPEG, PDF, ZIP, text) and on noise, and one-field
// changes of real entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <span>
#include <vector>

#include "device/sector_source.h"
#include "engine/fat_dir_entry.h"
#include "engine/fat_entry_checks.h"
#include "fat/fat_volume.h"
#include "fat_fixture.h"
#include "platform/byte_view.h"
#include "platform/errors.h"

namespace aq {
namespace {

// Bundles a fixture opened as a file, a volume mounted over all its sectors from 0, and the walk
// of its tree. The constructor opens the source first because volume.Open reads through it, and
// walks last because WalkTree needs the mounted volume; open failures are reported through EXPECT,
// so construction still finishes.
struct Walked {
  FileSectorSource source;
  FatVolume volume;
  fattest::WalkResult walk;
  explicit Walked(const std::string& name) {
    EXPECT_EQ(OpenImageSource(fattest::FixturePath(name), source), kOk);
    EXPECT_EQ(volume.Open(source, 0, source.totalSectors), kOk);
    walk = fattest::WalkTree(volume);
  }
  // Linear search by full walked path that returns the first match and throws runtime_error when
  // none exists, so a missing fixture entry fails the test loudly.
  const fattest::WalkedEntry& Entry(const std::string& path) const {
    for (const auto& e : walk.entries) {
      if (e.path == path) return e;
    }
    throw std::runtime_error("no entry " + path);
  }
};

// Each parameterised test below runs once per image name given to INSTANTIATE_TEST_SUITE_P.
class FatChecksTest : public ::testing::TestWithParam<const char*> {};

// Checks the accepting side on real mtools output: every walked short entry passes
// IsPlausibleEntry, and real folder clusters, root areas and sectors pass IsDotPair or
// IsDirectoryBlock.
TEST_P(FatChecksTest, RealDirectoriesPass) {
  Walked w(GetParam());
  const uint32_t bps = w.volume.geometry().bytesPerSector;
  for (const auto& e : w.walk.entries) {
    EXPECT_TRUE(IsPlausibleEntry(e.raw)) << e.path;
  }
  // A folder's first cluster starts with "." and ".."; the entries after
  // them read as a directory block.
  int folders = 0;
  for (const auto& first : w.walk.firstFolderClusters) {
    EXPECT_TRUE(IsDotPair(first));
    EXPECT_TRUE(IsPlausibleEntry(first));
    // The first 64 bytes are the two 32-byte dot entries; the block check runs on what follows
    // them.
    const auto rest = std::span<const uint8_t>(first).subspan(64);
    // A zero first byte is the end marker, so the folder holds only "." and ".."; such folders are
    // neither tested nor counted.
    if (rest[0] == 0) continue;
    EXPECT_TRUE(IsDirectoryBlock(rest)) << "folder " << folders;
    ++folders;
  }
  // The lower bound stops the test from passing with almost nothing checked if the walk finds few
  // folders.
  EXPECT_GE(folders, 7);
  // Every sector with entries, and every whole area that is not a folder's
  // first cluster (the root, a folder's later clusters), is a directory block.
  int blocks = 0;
  for (const auto& area : w.walk.directoryAreas) {
    // Areas that start with a dot pair are folder first clusters, already checked above, so a
    // whole area is tested only when it is a root area or a later cluster.
    if (!IsDotPair(area)) {
      EXPECT_TRUE(IsDirectoryBlock(area)) << "area of " << area.size() << " bytes";
    }
    // Each area is cut into whole sectors and a shorter tail is not tested: a 2,048-byte cluster
    // with 512-byte sectors gives offsets 0, 512, 1,024 and 1,536.
    for (size_t off = 0; off + bps <= area.size(); off += bps) {
      const std::span<const uint8_t> sector(area.data() + off, bps);
      // Sectors that begin with the end marker hold no entries, and dot-pair sectors are covered
      // by the folder loop.
      if (sector[0] == 0 || IsDotPair(sector)) continue;
      EXPECT_TRUE(IsDirectoryBlock(sector)) << "sector " << off / bps << " of an area";
      ++blocks;
    }
  }
  EXPECT_GE(blocks, 4);
}

// Sectors of every live file's data are not directory entries, nor a dot pair.
TEST_P(FatChecksTest, FileDataIsNotDirectory) {
  // Kept as a string because it is used to mount the image, load its raw bytes and read its
  // manifest.
  const std::string name = GetParam();
  Walked w(name);
  const auto image = fattest::LoadImage(name);
  const uint32_t bps = w.volume.geometry().bytesPerSector;
  int sectors = 0;
  // Folders, empty files and files whose clusters a later file took are skipped; in the last case
  // the listed sectors hold another file's data.
  for (const auto& row : fattest::ReadManifest(name)) {
    if (row.isFolder || row.overwritten || row.size == 0) continue;
    // Only the first MiB of each file is examined: a 3,000,000-byte file gives 2,048 sectors of
    // 512 bytes instead of about 5,860.
    const uint64_t bytes = std::min<uint64_t>(row.size, 1u << 20);
    const auto clusters = row.Clusters();
    for (uint64_t at = 0; at < bytes; at += bps) {
      // The byte position picks the cluster by index into the expanded runs and the place inside
      // it by remainder; with 512-byte sectors and 2,048-byte clusters, at = 5,120 takes the third
      // cluster and starts 1,024 bytes in. clusters.at throws if the runs cover fewer clusters
      // than the size needs.
      const uint32_t c = clusters.at(at / w.volume.geometry().BytesPerCluster());
      const uint64_t offset = w.volume.ClusterToSector(c) * bps + at % w.volume.geometry().BytesPerCluster();
      const std::span<const uint8_t> sector(image.data() + offset, bps);
      // Sectors of only zero bytes are skipped and not counted, so the minimum below counts
      // sectors with content.
      if (std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; })) continue;
      EXPECT_FALSE(IsDirectoryBlock(sector)) << row.path << " byte " << at;
      EXPECT_FALSE(IsDotPair(sector)) << row.path << " byte " << at;
      ++sectors;
    }
  }
  // More than 100 tested sectors are required per image, so a manifest mismatch that skips most
  // files still fails.
  EXPECT_GT(sectors, 100);
}

// Runs both parameterised tests on the fat12, fat16 and fat32 fixtures.
INSTANTIATE_TEST_SUITE_P(Images, FatChecksTest, ::testing::ValuesIn(fattest::kImageNames));

TEST(FatChecks, NoiseIsNotDirectory) {
  // A fixed seed gives the same 200 noise blocks on every run, so a failure can be reproduced.
  std::mt19937 random(20240615);
  std::vector<uint8_t> noise(512);
  for (int round = 0; round < 200; ++round) {
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    EXPECT_FALSE(IsDirectoryBlock(noise));
  }
  // Uniform blocks of zeros, of 0xFF or of the deleted mark are all rejected as directory blocks.
  EXPECT_FALSE(IsDirectoryBlock(std::vector<uint8_t>(512, 0)));
  EXPECT_FALSE(IsDirectoryBlock(std::vector<uint8_t>(512, 0xFF)));
  EXPECT_FALSE(IsDirectoryBlock(std::vector<uint8_t>(512, 0xE5)));
  // A block shorter than one 32-byte entry is accepted as a directory block, while a 31-byte entry
  // is rejected by IsPlausibleEntry.
  EXPECT_TRUE(IsDirectoryBlock(std::vector<uint8_t>(31, 0x55)));  // shorter than one entry
  EXPECT_FALSE(IsPlausibleEntry(std::vector<uint8_t>(31, 0)));
}

// One field of a real entry changed at a time.
TEST(FatChecks, PlausibleEntryRules) {
  // Real fat16 entries are the starting points; each case below copies one and changes bytes at
  // standard short-entry offsets.
  Walked w("fat16");
  const auto& file = w.Entry("/readme.txt").raw;
  const auto& folder = w.Entry("/Documents").raw;
  const auto& deleted = w.Entry("/!hoto001.jpg").raw;
  // The long-name entry just before /Documents' short entry, and the label.
  const auto image = fattest::LoadImage("fat16");
  // Long-name entries come right before their short entry, so the 32 bytes ending at /Documents'
  // short entry are one of its long-name entries; the ASSERT below confirms its attribute byte.
  const size_t documents = w.Entry("/Documents").entryOffset;
  const std::vector<uint8_t> longName(image.begin() + static_cast<std::ptrdiff_t>(documents - 32),
                                      image.begin() + static_cast<std::ptrdiff_t>(documents));
  // On FAT16 the root region is reached as cluster 0, and 512 bytes per sector give its image
  // offset; its first entry is the volume label, which the ASSERT below confirms.
  const uint64_t rootOffset = w.volume.ClusterToSector(0) * 512;
  const std::vector<uint8_t> label(image.begin() + static_cast<std::ptrdiff_t>(rootOffset),
                                   image.begin() + static_cast<std::ptrdiff_t>(rootOffset + 32));
  ASSERT_EQ(longName[11], kFatAttrLongName);
  ASSERT_EQ(label[11], kFatAttrVolumeLabel);

  // Takes the entry by value, overwrites bytes from offset at and returns the copy, so every case
  // starts from the unchanged original and nested calls change several fields.
  auto with = [](std::vector<uint8_t> e, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), e.begin() + static_cast<std::ptrdiff_t>(at));
    return e;
  };
  // The date word 0x139F packs years since 1980 in bits 15-9 (9), month in bits 8-5 (12) and day
  // in bits 4-0 (31), stored low byte first.
  const auto date1989 = std::vector<uint8_t>{0x9F, 0x13};  // 1989-12-31
  auto deletedMark = [](std::vector<uint8_t> e) {
    e[0] = kFatDeletedMark;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
    bool plausible;
  };
  // Offsets changed: 11 attributes, 16 creation date, 18 access date, 24 write date, 26 low
  // cluster word, 28 size. Byte 0 of a long-name entry is its ordinal, with 0x40 marking the last
  // entry, so 0x54 is the last of 20 and 0x55 the last of 21. Rejected cases cover bad months and
  // days, unknown attribute bits, labels with a cluster or size, folders with a size, a size of
  // zero with a cluster, and bytes outside the short-name set.
  const std::vector<Case> cases = {
      {"real file", file, true},
      {"real folder", folder, true},
      {"real deleted file", deleted, true},
      {"real long-name entry", longName, true},
      {"real volume label", label, true},
      // Every year the date field holds is a real one: a camera without a
      // clock dates its photos 1980-01-01.
      {"file written 1989-12-31", with(file, 24, date1989), true},
      {"file created 1989-12-31", with(file, 16, date1989), true},
      {"file accessed 1989-12-31", with(file, 18, date1989), true},
      {"file dated 1980-01-01 throughout",
       with(with(with(file, 24, {0x21, 0x00}), 16, {0x21, 0x00}), 18, {0x21, 0x00}), true},
      {"deleted file written 1989-12-31", deletedMark(with(file, 24, date1989)), true},
      {"file written 2050-01-02", with(file, 24, {0x22, 0x8C}), true},
      {"file written 2107-12-31", with(file, 24, {0x9F, 0xFF}), true},
      {"file written in month 13", with(file, 24, {0xA1, 0x53}), false},
      {"file written on day 0", with(file, 24, {0x20, 0x00}), false},
      {"file written on 30 February", with(file, 24, {0x5E, 0x26}), false},
      {"file accessed in month 0", with(file, 18, {0x01, 0x26}), false},
      {"folder written 1989 (folders are not dated)", with(folder, 24, date1989), true},
      {"no archive or folder bit", with(file, 11, {0x00}), false},
      {"read-only hidden system file", with(file, 11, {0x27}), true},
      {"read-only folder", with(folder, 11, {0x11}), false},
      {"attribute bit 0x40", with(file, 11, {0x60}), false},
      {"attribute bit 0x80", with(file, 11, {0xA0}), false},
      {"file with the label bit", with(file, 11, {0x28}), false},
      {"label with a cluster", with(label, 26, {0x05, 0x00}), false},
      {"label with a size", with(label, 28, {0x01}), false},
      {"empty file with a cluster", with(file, 28, {0, 0, 0, 0}), false},
      {"empty file without a cluster", with(with(file, 28, {0, 0, 0, 0}), 26, {0, 0}), true},
      {"folder with a size", with(folder, 28, {0x10}), false},
      {"lower-case letter", with(file, 1, {'e'}), false},
      {"full stop in the name", with(file, 5, {'.'}), false},
      {"slash in the name", with(file, 8, {'/'}), false},
      {"control byte in the name", with(file, 9, {0x07}), false},
      {"code page 437 letter", with(file, 1, {0x90}), true},
      {"long name ending at 20 entries", with(longName, 0, {0x54}), true},
      {"long name of 21 entries", with(longName, 0, {0x55}), false},
      {"deleted long-name entry", with(longName, 0, {0xE5}), true},
      {"long-name entry with a cluster", with(longName, 26, {0x01}), false},
  };
  for (const auto& c : cases) {
    // Streaming the case label makes a failing expectation name its case.
    EXPECT_EQ(IsPlausibleEntry(c.entry), c.plausible) << c.what;
  }
}

TEST(FatChecks, DotPairRules) {
  // The first subfolder's first cluster on the fat12 image gives a real "." and ".." pair in its
  // first 64 bytes.
  Walked w("fat12");
  const auto& first = w.walk.firstFolderClusters.at(0);
  const std::vector<uint8_t> pair(first.begin(), first.begin() + 64);
  ASSERT_TRUE(IsDotPair(pair));
  // Returns a copy with one byte replaced, leaving pair untouched for the next check.
  auto with = [&](size_t at, uint8_t value) {
    auto p = pair;
    p[at] = value;
    return p;
  };
  // 63 bytes is one short of two 32-byte entries and is rejected.
  EXPECT_FALSE(IsDotPair(std::span<const uint8_t>(pair).first(63)));
  EXPECT_FALSE(IsDotPair(with(0, 'X')));
  // Byte 33 is the second character of the ".." name; a space there turns the second entry into
  // another ".".
  EXPECT_FALSE(IsDotPair(with(33, ' ')));  // "." twice
  // Bytes 11 and 43 are the attribute bytes of the two entries, and 28 and 60 their size fields; a
  // change to any of them rejects the pair.
  EXPECT_FALSE(IsDotPair(with(11, 0x30)));
  EXPECT_FALSE(IsDotPair(with(43, 0x30)));
  EXPECT_FALSE(IsDotPair(with(28, 1)));
  EXPECT_FALSE(IsDotPair(with(60, 1)));
  // Offset 54 is the write-time word of the second entry and 18 the access date of the first; the
  // two entries must agree on both.
  EXPECT_FALSE(IsDotPair(with(22 + 32, pair[22] ^ 2)));  // write times differ
  EXPECT_FALSE(IsDotPair(with(18, pair[18] ^ 1)));        // access dates differ
  // Offset 58 is the low cluster word of "..", which names the parent while "." names the folder
  // itself, so it is left out of the comparison.
  EXPECT_TRUE(IsDotPair(with(26 + 32, 0x77)));            // clusters are not compared
}

// Real root sectors with one thing changed at a time.
TEST(FatChecks, DirectoryBlockRules) {
  Walked w("fat16");
  const auto image = fattest::LoadImage("fat16");
  // As in PlausibleEntryRules, the fat16 root region's byte offset, reached as cluster 0 with
  // 512-byte sectors.
  const uint64_t rootOffset = w.volume.ClusterToSector(0) * 512;
  // Copies 512 bytes of root sector n out of the image so each case can change its own copy.
  auto rootSector = [&](size_t n) {
    const auto at = static_cast<std::ptrdiff_t>(rootOffset + n * 512);
    return std::vector<uint8_t>(image.begin() + at, image.begin() + at + 512);
  };
  const auto first = rootSector(0);
  ASSERT_TRUE(IsDirectoryBlock(first));
  // Returns the index of the first of the sector's 16 slots that matches, or 16 when none does.
  auto slotOf = [](const std::vector<uint8_t>& sector, auto&& match) {
    size_t slot = 0;
    while (slot < 16 && !match(std::span<const uint8_t>(sector).subspan(slot * 32, 32))) ++slot;
    return slot;
  };
  // The first live long-name run and its short entry, and README.TXT (no long name).
  const size_t longSlot = slotOf(first, [](auto e) { return e[11] == kFatAttrLongName && e[0] != 0xE5; });
  ASSERT_LT(longSlot, 15u);
  size_t shortSlot = longSlot;
  while (first[shortSlot * 32 + 11] == kFatAttrLongName) ++shortSlot;
  // README.TXT's short name is 11 bytes with space padding and it has no long-name entries, so its
  // cases test short-name rules alone.
  const size_t readme = slotOf(first, [](auto e) { return std::memcmp(e.data(), "README  TXT", 11) == 0; });
  ASSERT_LT(readme, 16u);
  // The root sector where the entries end.
  size_t last = 0;
  while (rootSector(last + 1)[0] != 0) ++last;
  // The loop above stops at the root sector whose successor starts with the end marker, so tail is
  // the last sector holding entries.
  const auto tail = rootSector(last);
  // Requiring the end slot above 0 and below 15 means an entry precedes it and at least one slot
  // follows it for the cases to fill.
  const size_t endSlot = slotOf(tail, [](auto e) { return e[0] == 0; });
  ASSERT_TRUE(IsDirectoryBlock(tail));
  ASSERT_GT(endSlot, 0u);
  ASSERT_LT(endSlot, 15u);

  auto with = [](std::vector<uint8_t> b, size_t at, std::vector<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    bool directory;
  };
  // Byte 13 of a long-name entry is the checksum of its short name, so changing either side breaks
  // the match, while marking the short entry deleted behind live long names is still accepted. The
  // pattern case fills README's slot with repeated letters, and the tail cases place a byte, or
  // slot 3 of the first sector, in the slot after the end marker.
  const std::vector<Case> cases = {
      {"long-name checksum changed",
       with(first, longSlot * 32 + 13, {static_cast<uint8_t>(first[longSlot * 32 + 13] + 1)}), false},
      {"short name no longer matches its long name", with(first, shortSlot * 32 + 1, {'Q'}), false},
      {"deleted short entry after live long-name entries", with(first, shortSlot * 32, {0xE5}), true},
      {"space inside a base name", with(first, readme * 32 + 1, {' '}), false},
      {"space inside an extension", with(first, readme * 32 + 9, {' '}), false},
      {"creation date 0", with(first, readme * 32 + 16, {0, 0}), false},
      {"single code page 437 byte", with(first, readme * 32 + 1, {0x90}), true},
      {"repeating pattern", with(first, readme * 32 + 1, {'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 0x20, 0, 0,
                                                          0, 0, 0, 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A',
                                                          0x20, 0, 0, 0}),
       false},
      {"first entry free", with(first, 0, {0}), false},
      {"bytes after the last entry", with(tail, endSlot * 32 + 40, {0x41}), false},
      {"entry after the last entry", with(tail, (endSlot + 1) * 32, std::vector<uint8_t>(first.begin() + 96, first.begin() + 128)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDirectoryBlock(c.block), c.directory) << c.what;
  }
}

}  // namespace
}  // namespace aq
