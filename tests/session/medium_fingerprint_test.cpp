// The fingerprint a deep scan of a device keeps of the medium, on volumes
// made and written by the real tools: any write to a file system changes it
// (a file written and deleted again included, wherever its folder lies), the
// same medium read again gives the same one, its reads stay within their
// caps on a large volume, and the identity file read back from the scan-log
// folder is taken apart as the hostile input it may be.
#include "session/medium_fingerprint.h"

#include <gtest/gtest.h>

#include <random>

#include "device/sector_source.h"
#include "engine/boot_area.h"
#include "platform/errors.h"
#include "support/loop_device.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;
using test::TempDir;

MediumFingerprint Print(const fs::path& image, uint64_t start = 0, uint64_t count = 0) {
  FileSectorSource source;
  MediumFingerprint fp;
  EXPECT_EQ(OpenImageSource(image, source), kOk);
  EXPECT_EQ(FingerprintRange(source, start, count ? count : source.totalSectors - start, fp), kOk);
  return fp;
}

// mtools on an image file (or a volume at a byte offset of one).
int Mtools(const std::string& command) { return test::Run("MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1"); }

// A FAT volume with folders two deep, made by mkfs.fat and filled by mtools.
fs::path MakeFat(const TempDir& dir, const std::string& name, int fatBits, const char* size) {
  const fs::path image = dir / name;
  const fs::path file = dir / "content.txt";
  test::WriteFileBytes(file, std::vector<uint8_t>(3000, 'a'));
  const std::string i = " -i " + Quote(image) + " ";
  if (test::Run("truncate -s " + std::string(size) + " " + Quote(image) + " && mkfs.fat -F " +
                std::to_string(fatBits) + " -s 1 " + Quote(image) + " >/dev/null 2>&1") != 0 ||
      Mtools("mmd" + i + "::/DCIM") != 0 || Mtools("mmd" + i + "::/DCIM/100CANON") != 0 ||
      Mtools("mcopy" + i + Quote(file) + " ::/DCIM/100CANON/IMG_0001.JPG") != 0 ||
      Mtools("mcopy" + i + Quote(file) + " ::/README.TXT") != 0) {
    return {};
  }
  return image;
}

// The reserved sectors and the tables of a FAT12/16 volume, read by their
// boot-sector fields.
std::vector<uint8_t> BootAndTables(const fs::path& image) {
  const auto boot = test::ReadFileBytes(image, 512);
  if (boot.size() < 512) return {};
  const size_t reserved = boot[14] | boot[15] << 8, fats = boot[16], perFat = boot[22] | boot[23] << 8;
  return test::ReadFileBytes(image, (reserved + fats * perFat) * 512);
}

// A file written into a folder and deleted again: the tables end as they
// were, only the folder keeps the deleted entry.
bool WriteAndDelete(const std::string& volume, const std::string& path, const fs::path& scratch) {
  test::WriteFileBytes(scratch, std::vector<uint8_t>(5000, 'z'));
  const std::string i = " -i " + Quote(volume) + " ";
  return Mtools("mcopy" + i + Quote(scratch) + " ::" + path) == 0 && Mtools("mdel" + i + "::" + path) == 0;
}

TEST(MediumFingerprint, FatWrittenAnywhereIsSeenAndAnUnchangedOneIsTheSame) {
  TempDir dir;
  struct Case {
    const char* name;
    int fatBits;
    const char* size;
    const char* path;  // where a file is written and deleted
  } cases[] = {
      {"FAT12, root", 12, "1M", "/NEW.TXT"},
      {"FAT16, sub-folder", 16, "20M", "/DCIM/NEW.TXT"},
      {"FAT16, two folders down", 16, "20M", "/DCIM/100CANON/IMG_0002.JPG"},
      {"FAT32, two folders down", 32, "40M", "/DCIM/100CANON/IMG_0002.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = MakeFat(dir, "fat.img", c.fatBits, c.size);
    ASSERT_FALSE(image.empty()) << "mkfs.fat and mtools could not build the volume";
    const MediumFingerprint before = Print(image);
    EXPECT_EQ(before.volumes, "fat@0");
    const MediumFingerprint again = Print(image);
    EXPECT_EQ(again.boot, before.boot);
    EXPECT_EQ(again.fileSystems, before.fileSystems);
    EXPECT_EQ(again.samples, before.samples);

    const auto tablesBefore = BootAndTables(image);
    ASSERT_TRUE(WriteAndDelete(image.string(), c.path, dir / "scratch.bin"));
    const MediumFingerprint after = Print(image);
    EXPECT_NE(after.fileSystems, before.fileSystems);
    if (c.fatBits == 16) {
      // The case the folder walk is for: nothing but the folder changed.
      EXPECT_EQ(BootAndTables(image), tablesBefore) << "the tables changed after all";
    }
    fs::remove(image);
  }
}

// A whole disk: the volumes of its partition table are fingerprinted, and a
// file written and deleted in one of them is seen.
TEST(MediumFingerprint, PartitionsOfAWholeDiskAreLookedInto) {
  TempDir dir;
  const fs::path disk = dir / "disk.img";
  ASSERT_EQ(test::Run(std::string(AQ_FIXTURE_DIR) + "/make-partitioned-disk.sh " + Quote(disk) + " >/dev/null"), 0);
  const MediumFingerprint before = Print(disk);
  EXPECT_EQ(before.volumes, "fat@1048576,ntfs@55574528");
  EXPECT_EQ(Print(disk).fileSystems, before.fileSystems);
  ASSERT_TRUE(WriteAndDelete(disk.string() + "@@1048576", "/DOCS/NEW.TXT", dir / "scratch.bin"));
  const MediumFingerprint after = Print(disk);
  EXPECT_NE(after.fileSystems, before.fileSystems);
  EXPECT_EQ(after.boot, before.boot);
}

// NTFS written by ntfs-3g: a file copied in without mounting (ntfscp), and,
// where FUSE mounts work, a file written and deleted again.
TEST(MediumFingerprint, NtfsWrittenIsSeen) {
  TempDir dir;
  const fs::path image = dir / "ntfs.img";
  ASSERT_EQ(test::Run("gzip -dc " + Quote(fs::path(AQ_FIXTURE_DIR) / "ntfs/ntfs-basic.img.gz") + " >" + Quote(image)),
            0);
  const MediumFingerprint first = Print(image);
  EXPECT_EQ(first.volumes, "ntfs@0");
  EXPECT_EQ(Print(image).fileSystems, first.fileSystems);

  test::WriteFileBytes(dir / "new.bin", std::vector<uint8_t>(20000, 'n'));
  ASSERT_EQ(test::Run("ntfscp -q " + Quote(image) + " " + Quote(dir / "new.bin") + " copied.bin >/dev/null 2>&1"), 0);
  const MediumFingerprint copied = Print(image);
  EXPECT_NE(copied.fileSystems, first.fileSystems);

  if (!test::IsRoot() || !test::HaveTool("ntfs-3g")) GTEST_SKIP() << "mounting NTFS needs root and ntfs-3g";
  {
    test::Mount mounted(image, dir / "mnt", "ntfs-3g");
    if (!mounted.ok()) GTEST_SKIP() << "ntfs-3g cannot mount here";
    ASSERT_EQ(test::Run("cp " + Quote(dir / "new.bin") + " " + Quote(dir / "mnt/docs/written.bin") + " && sync && rm " +
                        Quote(dir / "mnt/docs/written.bin")),
              0);
    ASSERT_TRUE(mounted.Unmount());
  }
  EXPECT_NE(Print(image).fileSystems, copied.fileSystems);
}

// No file system: sectors sampled across the whole range tell a change.
TEST(MediumFingerprint, ASourceWithoutAFileSystemIsSampled) {
  TempDir dir;
  const fs::path image = dir / "raw.img";
  std::vector<uint8_t> bytes(8 << 20);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  test::WriteFileBytes(image, bytes);
  const MediumFingerprint before = Print(image);
  EXPECT_EQ(before.volumes, "");
  // The 33rd of 64 samples lies at sector 16383 / 63 * 32.
  bytes[(16383 / 63 * 32) * 512 + 100] ^= 1;
  test::WriteFileBytes(image, bytes);
  const MediumFingerprint after = Print(image);
  EXPECT_NE(after.samples, before.samples);
  EXPECT_EQ(after.boot, before.boot);
  EXPECT_EQ(after.fileSystems, before.fileSystems);
}

// A large volume: every part of the fingerprint keeps to its cap, so that
// identifying a card of many gigabytes reads a few megabytes.
TEST(MediumFingerprint, ReadsStayWithinTheirCapsOnALargeVolume) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string make;
  } cases[] = {
      {"FAT32 of 8 GiB, 512-byte clusters (64 MiB per table)",
       "truncate -s 8G IMG && mkfs.fat -F 32 -s 1 IMG >/dev/null 2>&1"},
      {"NTFS of 8 GiB", "truncate -s 8G IMG && mkntfs -F -Q -c 512 IMG >/dev/null 2>&1"},
  };
  const uint64_t cap =
      kFingerprintVolumeBytes + kBootAreaBytes + uint64_t{kFingerprintSamples} * kFingerprintSampleBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir / "large.img";
    std::string make = c.make;
    for (size_t at; (at = make.find("IMG")) != std::string::npos;) make.replace(at, 3, Quote(image));
    ASSERT_EQ(test::Run(make), 0);
    const MediumFingerprint fp = Print(image);
    EXPECT_NE(fp.volumes, "");
    EXPECT_LE(fp.bytesRead, cap);
    EXPECT_GT(fp.bytesRead, 1u << 20);
    fs::remove(image);
  }
}

MediumIdentity SampleIdentity() {
  MediumIdentity m;
  m.device.lengthBytes = 31914983424ULL;
  m.device.serial = "4C530001231115117545";
  m.device.model = "SanDisk Cruzer Blade";
  m.device.backingFile = "/home/anna/card image.img";
  m.device.backingDevice = 0x10302;
  m.device.backingInode = 987654321;
  m.device.backingOffset = 512;
  m.device.backingSizeLimit = 0;
  m.firstSector = 2048;
  m.sectorCount = 62332928;
  m.fingerprint.boot = 0x0123456789ABCDEFULL;
  m.fingerprint.volumes = "fat@1048576";
  m.fingerprint.fileSystems = 0xFEDCBA9876543210ULL;
  m.fingerprint.samples = 42;
  return m;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(MediumIdentityFile, ReadsBackWhatWasWrittenAndNothingElse) {
  const MediumIdentity m = SampleIdentity();
  const std::string text = FormatMediumIdentity(m);
  MediumIdentity back;
  ASSERT_TRUE(ParseMediumIdentity(Bytes(text), back));
  EXPECT_EQ(MediumChange(m, back), "");
  EXPECT_EQ(back.device.backingFile, m.device.backingFile);
  EXPECT_EQ(back.fingerprint.volumes, m.fingerprint.volumes);

  // A name with a line break cannot add a line of its own.
  MediumIdentity odd = m;
  odd.device.model = "X\nboot 0";
  ASSERT_TRUE(ParseMediumIdentity(Bytes(FormatMediumIdentity(odd)), back));
  EXPECT_EQ(back.device.model, "X?boot 0");

  const auto replaced = [&text](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const struct {
    const char* name;
    std::string bytes;
  } hostile[] = {
      {"empty", ""},
      {"no header", text.substr(text.find('\n') + 1)},
      {"another version", replaced("medium 1", "medium 2")},
      {"cut short", text.substr(0, text.size() - 3)},
      {"a line missing", replaced("samples 2a\n", "")},
      {"a line twice", text + "boot 1\n"},
      {"not a number", replaced("boot 123456789abcdef", "boot 12345678x")},
      {"a number too long", replaced("boot 123456789abcdef", "boot 123456789abcdef0123456789")},
      {"a value too long", replaced("model SanDisk", "model " + std::string(2000, 'S'))},
      {"a pair without its parts", replaced("range 2048:62332928", "range 2048")},
      {"larger than the file may be", text + std::string(kMaxIdentityFileBytes, '#')},
      {"a NUL in a number", replaced("length 3", std::string("length \0", 8))},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.name);
    EXPECT_FALSE(ParseMediumIdentity(Bytes(h.bytes), back));
  }
  // Random bytes after a valid header neither crash nor pass.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string junk = "quarrendel-medium 1\n";
    const size_t n = rng() % 600;
    for (size_t i = 0; i < n; ++i) junk.push_back(static_cast<char>(rng()));
    ParseMediumIdentity(Bytes(junk), back);
  }
}

TEST(MediumIdentityFile, TheChangeIsNamed) {
  const MediumIdentity m = SampleIdentity();
  const struct {
    const char* name;
    void (*change)(MediumIdentity&);
    const char* why;
  } cases[] = {
      {"same", [](MediumIdentity&) {}, ""},
      {"another serial", [](MediumIdentity& x) { x.device.serial = "0000"; }, "another medium"},
      {"another size", [](MediumIdentity& x) { x.device.lengthBytes += 512; }, "another medium"},
      {"another backing inode", [](MediumIdentity& x) { x.device.backingInode += 1; }, "another medium"},
      {"tables written", [](MediumIdentity& x) { x.fingerprint.fileSystems ^= 1; }, "file system written"},
      {"volume gone", [](MediumIdentity& x) { x.fingerprint.volumes.clear(); }, "file system written"},
      {"boot sector written", [](MediumIdentity& x) { x.fingerprint.boot ^= 1; }, "boot area written"},
      {"a sector written", [](MediumIdentity& x) { x.fingerprint.samples ^= 1; }, "sectors written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediumIdentity now = m;
    c.change(now);
    EXPECT_EQ(MediumChange(m, now), c.why);
  }
}

}  // namespace
}  // namespace aq
