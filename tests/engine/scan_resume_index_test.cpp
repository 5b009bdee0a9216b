#include "engine/scan_resume_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;
using test::ReadFileBytes;
using test::Run;
using test::TempDir;
using test::WriteFileBytes;

constexpr size_t kRec = 1120;
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ULL;
const uint64_t kProgress[5] = {0xA1A2A3A4A5A6A7A8ULL, 2, 3, 4, 0xE0E1E2E3E4E5E6E7ULL};

// Independent readers of the saved bytes (not the code under test).
uint64_t Le(const std::vector<uint8_t>& b, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(off + i);
  return v;
}
void PutLe(std::vector<uint8_t>& b, size_t off, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
// The UTF-16LE units of a 260-unit field up to its NUL.
std::u16string FieldAt(const std::vector<uint8_t>& b, size_t off) {
  std::u16string s;
  for (size_t i = 0; i < 260; ++i) {
    auto u = static_cast<char16_t>(Le(b, off + 2 * i, 2));
    if (!u) break;
    s.push_back(u);
  }
  return s;
}
void PutField(std::vector<uint8_t>& b, size_t off, const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) PutLe(b, off + 2 * i, s[i], 2);
}
// ASCII text as UTF-16 (temporary folder names are ASCII).
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Utf16Text(const std::u16string& s) { return Utf16ToUtf8(s); }

// A hand-built index file: counter, then records of drive, range, free bytes, folder.
struct RawRecord {
  int32_t drive;
  uint64_t first, count, freeBytes;
  std::string logFolder;
};
std::vector<uint8_t> MakeConfig(uint64_t counter, const std::vector<RawRecord>& recs) {
  std::vector<uint8_t> b(8 + recs.size() * kRec, 0);
  PutLe(b, 0, counter, 8);
  for (size_t i = 0; i < recs.size(); ++i) {
    size_t o = 8 + i * kRec;
    PutLe(b, o, static_cast<uint32_t>(recs[i].drive), 4);
    PutLe(b, o + 8, recs[i].first, 8);
    PutLe(b, o + 16, recs[i].count, 8);
    PutLe(b, o + 64, recs[i].freeBytes, 8);
    PutField(b, o + 600, Wide(recs[i].logFolder));
  }
  return b;
}

void SetWriteTime(const fs::path& p, int64_t sec, long nsec) {
  timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

void MakeFolderWithFile(const fs::path& folder) {
  fs::create_directories(folder);
  WriteFileBytes(folder / "Fast_0_2024", {1, 2, 3});
}

class ScanResumeIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  fs::path Config() const { return root_ / "config"; }
  std::string Folder(int n) const { return (root_ / std::to_string(n) / "").string(); }

  TempDir tmp_;
  fs::path root_ = tmp_ / "ScanLog";
};

TEST_F(ScanResumeIndexTest, SavedFileHoldsEveryFieldAtItsOffset) {
  ScanResumeIndex idx(root_);
  EXPECT_EQ(idx.Load(), kErrInvalidParameter);  // no file yet

  const fs::path image = tmp_ / "bild-\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E.img";  // ä € U+1D11E
  WriteFileBytes(image, std::vector<uint8_t>(4096, 0x5A));
  SetWriteTime(image, 1600000000, 123456700);
  const uint64_t imageTime = 1600000000ULL * 10000000ULL + 1234567 + kFileTimeOf1970;

  EXPECT_EQ(idx.BeginNewScan(), kOk);
  ASSERT_EQ(idx.CurrentLogFolder().string(), Folder(1));
  ASSERT_EQ(idx.StoreProgress("", -2, 0x0102030405060708ULL, 0x1112131415161718ULL, kProgress,
                              idx.CurrentLogFolder(), image),
            kOk);
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  ASSERT_EQ(idx.StoreProgress(tmp_.path(), 7, 2048, 1 << 20, kProgress, idx.CurrentLogFolder(), ""), kOk);

  const std::vector<uint8_t> b = ReadFileBytes(Config());
  ASSERT_EQ(b.size(), 8 + 2 * kRec);
  EXPECT_EQ(Le(b, 0, 8), 2u);

  // Image record.
  size_t o = 8;
  EXPECT_EQ(Le(b, o + 0, 4), 0xFFFFFFFEu);
  EXPECT_EQ(Le(b, o + 4, 4), 0u);
  EXPECT_EQ(Le(b, o + 8, 8), 0x0102030405060708ULL);
  EXPECT_EQ(Le(b, o + 16, 8), 0x1112131415161718ULL);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Le(b, o + 24 + 8 * i, 8), kProgress[i]) << i;
  EXPECT_EQ(Le(b, o + 64, 8), 0u);
  EXPECT_EQ(Le(b, o + 72, 8), imageTime);
  const std::u16string wantImage = Wide(tmp_.path().string()) + u"/bild-\u00E4\u20AC\xD834\xDD1E.img";
  EXPECT_EQ(FieldAt(b, o + 80), wantImage);
  for (size_t i = 80 + 2 * wantImage.size(); i < 600; ++i) ASSERT_EQ(b[o + i], 0) << i;
  EXPECT_EQ(FieldAt(b, o + 600), Wide(Folder(1)));
  for (size_t i = 600 + 2 * Folder(1).size(); i < kRec; ++i) ASSERT_EQ(b[o + i], 0) << i;

  // Device record.
  o = 8 + kRec;
  EXPECT_EQ(Le(b, o + 0, 4), 7u);
  EXPECT_EQ(Le(b, o + 8, 8), 2048u);
  EXPECT_EQ(Le(b, o + 16, 8), 1u << 20);
  EXPECT_NE(Le(b, o + 64, 8), 0u);  // the temporary folder's volume has free space
  EXPECT_EQ(Le(b, o + 64, 8), idx.records()[1].volumeFreeBytes);
  EXPECT_EQ(Le(b, o + 72, 8), 0u);
  for (size_t i = 80; i < 600; ++i) ASSERT_EQ(b[o + i], 0) << i;
  EXPECT_EQ(FieldAt(b, o + 600), Wide(Folder(2)));

  // Loaded back, the same index saves the same bytes.
  ScanResumeIndex again(root_);
  ASSERT_EQ(again.Load(), kOk);
  EXPECT_EQ(again.folderCounter(), 2u);
  ASSERT_EQ(again.records().size(), 2u);
  EXPECT_EQ(again.records()[0].imagePath, wantImage);
  EXPECT_EQ(again.records()[0].imageWriteTime, imageTime);
  ASSERT_EQ(again.Save(), kOk);
  EXPECT_EQ(ReadFileBytes(Config()), b);
  EXPECT_FALSE(fs::exists(root_ / "config.tmp"));
}

TEST_F(ScanResumeIndexTest, LoadTakesCounterAndWholeRecordsOnly) {
  std::vector<RawRecord> three;
  for (int i = 0; i < 3; ++i) three.push_back({i + 1, 0, 100, 0, Folder(i + 1)});
  const std::vector<uint8_t> full = MakeConfig(41, three);

  struct Case {
    const char* name;
    long size;  // bytes of `full` kept; -1 no file, -2 "config" is a folder
    int rc;
    uint64_t counter;
    size_t records;
  };
  const Case cases[] = {
      {"missing", -1, kErrInvalidParameter, 0, 0},
      {"folder", -2, kErrInvalidParameter, 0, 0},
      {"empty", 0, kErrInvalidParameter, 0, 0},
      {"shorter than the counter", 5, kOk, 0, 0},
      {"counter only", 8, kOk, 41, 0},
      {"one byte short of a record", 8 + kRec - 1, kOk, 41, 0},
      {"two records and a piece", 8 + 2 * kRec + 500, kOk, 41, 2},
      {"three records", 8 + 3 * kRec, kOk, 41, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Config());
    if (c.size == -2) fs::create_directory(Config());
    if (c.size >= 0) WriteFileBytes(Config(), std::vector<uint8_t>(full.begin(), full.begin() + c.size));
    ScanResumeIndex idx(root_);
    EXPECT_EQ(idx.Load(), c.rc);
    EXPECT_EQ(idx.folderCounter(), c.counter);
    ASSERT_EQ(idx.records().size(), c.records);
    for (size_t i = 0; i < c.records; ++i) {
      EXPECT_EQ(idx.records()[i].driveNumber, static_cast<int>(i + 1));
      EXPECT_EQ(idx.records()[i].logFolder, Wide(Folder(static_cast<int>(i + 1))));
    }
  }
}

TEST_F(ScanResumeIndexTest, HostileBytesLoadBoundedAndSaveBack) {
  // Path fields with no NUL end at their 260 units and do not run into the next field.
  std::vector<uint8_t> b = MakeConfig(5, {{1, 2, 3, 4, ""}});
  PutField(b, 8 + 80, std::u16string(260, u'A'));
  PutField(b, 8 + 600, std::u16string(260, u'B'));
  WriteFileBytes(Config(), b);
  {
    ScanResumeIndex idx(root_);
    ASSERT_EQ(idx.Load(), kOk);
    ASSERT_EQ(idx.records().size(), 1u);
    EXPECT_EQ(idx.records()[0].imagePath, std::u16string(260, u'A'));
    EXPECT_EQ(idx.records()[0].logFolder, std::u16string(260, u'B'));
    ASSERT_EQ(idx.Save(), kOk);
    EXPECT_EQ(ReadFileBytes(Config()), b);
  }

  // Random files load as a counter and the whole records that follow.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> junk(8 + 3 * kRec + 77);
    for (auto& x : junk) x = static_cast<uint8_t>(rng());
    WriteFileBytes(Config(), junk);
    ScanResumeIndex idx(root_);
    ASSERT_EQ(idx.Load(), kOk);
    EXPECT_EQ(idx.folderCounter(), Le(junk, 0, 8));
    ASSERT_EQ(idx.records().size(), 3u);
    for (const ResumeRecord& r : idx.records()) {
      EXPECT_LE(r.imagePath.size(), 260u);
      EXPECT_LE(r.logFolder.size(), 260u);
    }
    EXPECT_EQ(idx.records()[2].driveNumber, static_cast<int32_t>(Le(junk, 8 + 2 * kRec, 4)));
    // Lookups over junk neither crash nor delete anything outside the scan-log folder.
    idx.FindForDevice("", idx.records()[0].driveNumber, idx.records()[0].firstSector,
                      idx.records()[0].sectorCount, nullptr);
    ASSERT_EQ(idx.Save(), kOk);
    ScanResumeIndex reloaded(root_);
    ASSERT_EQ(reloaded.Load(), kOk);
    EXPECT_EQ(reloaded.records().size(), idx.records().size());
  }
  EXPECT_TRUE(fs::exists(tmp_.path()));
}

TEST_F(ScanResumeIndexTest, LeftOverTempFileIsTakenOnlyWhenConfigIsMissing) {
  struct Case {
    const char* name;
    bool withConfig;
    uint64_t counter;
    bool tmpRemains;
  };
  const Case cases[] = {{"only config.tmp", false, 9, false}, {"both files", true, 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Config());
    WriteFileBytes(root_ / "config.tmp", MakeConfig(9, {{1, 0, 10, 0, Folder(9)}}));
    if (c.withConfig) WriteFileBytes(Config(), MakeConfig(7, {}));
    ScanResumeIndex idx(root_);
    ASSERT_EQ(idx.Load(), kOk);
    EXPECT_EQ(idx.folderCounter(), c.counter);
    EXPECT_EQ(idx.records().size(), c.withConfig ? 0u : 1u);
    EXPECT_TRUE(fs::is_regular_file(Config()));
    EXPECT_EQ(fs::exists(root_ / "config.tmp"), c.tmpRemains);
  }
}

TEST_F(ScanResumeIndexTest, DeviceLookupDropsRecordOfChangedVolume) {
  struct Case {
    const char* name;
    int drive;
    uint64_t first, count;
    uint64_t storedFree;  // patched into the file; the lookup sees 0 (no mount point)
    bool found, kept;
  };
  const Case cases[] = {
      {"same range, same volume", 2, 63, 1000, 0, true, true},
      {"other drive", 3, 63, 1000, 0, false, true},
      {"other first sector", 2, 64, 1000, 0, false, true},
      {"other sector count", 2, 63, 999, 0, false, true},
      {"volume changed", 2, 63, 1000, 12345, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    {
      ScanResumeIndex idx(root_);
      EXPECT_EQ(idx.Load(), kErrInvalidParameter);  // no index written yet
      EXPECT_EQ(idx.BeginNewScan(), kOk);
      ASSERT_EQ(idx.StoreProgress("", 2, 63, 1000, kProgress, idx.CurrentLogFolder(), ""), kOk);
    }
    std::vector<uint8_t> b = ReadFileBytes(Config());
    PutLe(b, 8 + 64, c.storedFree, 8);
    WriteFileBytes(Config(), b);
    MakeFolderWithFile(root_ / "1");

    ScanResumeIndex idx(root_);
    ASSERT_EQ(idx.Load(), kOk);
    ResumeRecord out;
    EXPECT_EQ(idx.FindForDevice("", c.drive, c.first, c.count, &out), c.found);
    EXPECT_EQ(idx.found(), c.found);
    EXPECT_EQ(idx.records().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(root_ / "1" / "Fast_0_2024"), c.kept);
    EXPECT_EQ(idx.CurrentLogFolder().string(), Folder(1));
    if (c.found) {
      EXPECT_EQ(out.logFolder, Wide(Folder(1)));
      EXPECT_EQ(out.progress[4], kProgress[4]);
    }
  }
}

// A private tmpfs whose free space changes only when the test writes to it.
class TmpfsMount {
 public:
  explicit TmpfsMount(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = test::IsRoot() && Run("mount -t tmpfs -o size=1m tmpfs " + Quote(at) + " 2>/dev/null") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) Run("umount " + Quote(at_));
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(ScanResumeIndexTest, DeviceRecordFollowsRealVolumeFreeSpace) {
  TmpfsMount vol(tmp_ / "vol");
  if (!vol.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root and mount rights";
  ScanResumeIndex idx(root_);
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  MakeFolderWithFile(root_ / "1");
  ASSERT_EQ(idx.StoreProgress(tmp_ / "vol", 0, 2048, 4096, kProgress, idx.CurrentLogFolder(), ""), kOk);
  EXPECT_EQ(idx.records()[0].volumeFreeBytes, 1u << 20);
  EXPECT_EQ(idx.BeginNewScan(), kOk);  // a later scan elsewhere; the lookup must hand folder 1 back
  EXPECT_TRUE(idx.FindForDevice(tmp_ / "vol", 0, 2048, 4096, nullptr));
  EXPECT_EQ(idx.CurrentLogFolder().string(), Folder(1));

  WriteFileBytes(tmp_ / "vol" / "new-file", std::vector<uint8_t>(64 * 1024, 1));
  EXPECT_FALSE(idx.FindForDevice(tmp_ / "vol", 0, 2048, 4096, nullptr));
  EXPECT_TRUE(idx.records().empty());
  EXPECT_FALSE(fs::exists(root_ / "1"));
  EXPECT_EQ(idx.CurrentLogFolder().string(), Folder(2));
}

TEST_F(ScanResumeIndexTest, ImageLookupMatchesExactPathAndUnchangedFile) {
  struct Case {
    const char* name;
    const char* lookUp;  // file name looked up
    bool touch;          // give the stored image a new write time first
    bool found, kept;
  };
  const Case cases[] = {
      {"unchanged", "disk.img", false, true, true},
      {"other case", "DISK.img", false, false, true},
      {"modified", "disk.img", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    for (const char* name : {"disk.img", "DISK.img"}) {
      WriteFileBytes(tmp_ / name, std::vector<uint8_t>(512, 0));
      SetWriteTime(tmp_ / name, 1700000000, 0);
    }
    ScanResumeIndex idx(root_);
    EXPECT_EQ(idx.BeginNewScan(), kOk);
    MakeFolderWithFile(root_ / "1");
    ASSERT_EQ(idx.StoreProgress("", 1001, 0, 1, kProgress, idx.CurrentLogFolder(), tmp_ / "disk.img"), kOk);
    if (c.touch) SetWriteTime(tmp_ / "disk.img", 1700000001, 0);

    ScanResumeIndex loaded(root_);
    ASSERT_EQ(loaded.Load(), kOk);
    ResumeRecord out;
    EXPECT_EQ(loaded.FindForImage(tmp_ / c.lookUp, &out), c.found);
    EXPECT_EQ(loaded.records().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(root_ / "1" / "Fast_0_2024"), c.kept);
    if (c.found) {
      EXPECT_EQ(out.imageWriteTime, 1700000000ULL * 10000000ULL + kFileTimeOf1970);
    }
  }
}

TEST_F(ScanResumeIndexTest, PartitionsOfOneImageKeepTheirOwnScans) {
  WriteFileBytes(tmp_ / "disk.img", std::vector<uint8_t>(4096, 0));
  SetWriteTime(tmp_ / "disk.img", 1700000000, 0);
  ScanResumeIndex idx(root_);
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  const fs::path first = idx.CurrentLogFolder();
  ASSERT_EQ(idx.StoreProgress("", 128, 2, 3, kProgress, first, tmp_ / "disk.img"), kOk);
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  const fs::path second = idx.CurrentLogFolder();
  const uint64_t later[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(idx.StoreProgress("", 128, 5, 3, later, second, tmp_ / "disk.img"), kOk);
  ASSERT_EQ(idx.records().size(), 2u);

  ScanResumeIndex loaded(root_);
  ASSERT_EQ(loaded.Load(), kOk);
  ResumeRecord out;
  ASSERT_TRUE(loaded.FindForImageRange(tmp_ / "disk.img", 5, 3, &out));
  EXPECT_EQ(out.progress[0], 9u);
  EXPECT_EQ(loaded.CurrentLogFolder(), second);
  ASSERT_TRUE(loaded.FindForImageRange(tmp_ / "disk.img", 2, 3, &out));
  EXPECT_EQ(out.progress[0], kProgress[0]);
  EXPECT_FALSE(loaded.FindForImageRange(tmp_ / "disk.img", 2, 4, &out));

  // Starting afresh gives the record up; the old logs stay on disk.
  MakeFolderWithFile(first);
  loaded.ForgetRecord(first);
  EXPECT_FALSE(loaded.FindForImageRange(tmp_ / "disk.img", 2, 3, &out));
  EXPECT_EQ(loaded.records().size(), 1u);
  EXPECT_TRUE(fs::exists(first));
}

TEST_F(ScanResumeIndexTest, StoringAgainUpdatesProgressOnly) {
  ScanResumeIndex idx(root_);
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  ASSERT_EQ(idx.StoreProgress("", 4, 0, 50, kProgress, idx.CurrentLogFolder(), ""), kOk);
  const uint64_t later[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(idx.StoreProgress("", 4, 0, 50, later, idx.CurrentLogFolder(), ""), kOk);
  const std::vector<uint8_t> b = ReadFileBytes(Config());
  ASSERT_EQ(b.size(), 8 + kRec);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Le(b, 8 + 24 + 8 * i, 8), later[i]);
  EXPECT_EQ(FieldAt(b, 8 + 600), Wide(Folder(1)));
}

// A position belongs to the logs of the folder it was stored with. When
// another scan of the same source stores its own (a scan started afresh, or
// one run by another process at the same time), that scan's record takes
// the place of the first one: one record per source, and never one folder's
// logs with another scan's position.
TEST_F(ScanResumeIndexTest, AnotherFolderOfTheSameSourceTakesTheRecordOver) {
  ScanResumeIndex idx(root_);
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  const fs::path first = idx.CurrentLogFolder();
  ASSERT_EQ(idx.StoreProgress("", 4, 0, 50, kProgress, first, ""), kOk);
  ASSERT_EQ(idx.StoreProgress("", 5, 0, 50, kProgress, first.parent_path().parent_path() / "9" / "", ""), kOk);
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  const fs::path second = idx.CurrentLogFolder();
  const uint64_t later[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(idx.StoreProgress("", 4, 0, 50, later, second, ""), kOk);

  ScanResumeIndex loaded(root_);
  ASSERT_EQ(loaded.Load(), kOk);
  ASSERT_EQ(loaded.records().size(), 2u);
  ResumeRecord out;
  ASSERT_TRUE(loaded.FindForDevice("", 4, 0, 50, &out));
  EXPECT_EQ(out.logFolder, Wide(second.string()));
  EXPECT_EQ(out.progress[0], 9u);
  EXPECT_TRUE(fs::exists(first));  // its logs stay
  ASSERT_TRUE(loaded.FindForDevice("", 5, 0, 50, &out));
}

TEST_F(ScanResumeIndexTest, FolderNumbersAreNeverHandedOutTwice) {
  ScanResumeIndex idx(root_);
  EXPECT_EQ(idx.Load(), kErrInvalidParameter);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(idx.BeginNewScan(), kOk);
    EXPECT_EQ(idx.CurrentLogFolder().string(), Folder(n));
    EXPECT_TRUE(fs::is_directory(root_ / std::to_string(n)));  // made at once, under the lock
  }
  // The index is lost (or was never written by an older program) while the
  // folders stay: their numbers are passed over, and their logs kept.
  MakeFolderWithFile(root_ / "3");
  fs::create_directories(root_ / "5");
  fs::remove(Config());
  ScanResumeIndex again(root_);
  EXPECT_EQ(again.Load(), kErrInvalidParameter);  // no index written yet
  const char* const expected[] = {"4", "6"};
  for (const char* n : expected) {
    EXPECT_EQ(again.BeginNewScan(), kOk);
    EXPECT_EQ(again.CurrentLogFolder(), root_ / n / "");
    EXPECT_TRUE(fs::is_empty(root_ / n));
  }
  EXPECT_TRUE(fs::exists(root_ / "3" / "Fast_0_2024"));

  ScanResumeIndex loaded(root_);
  ASSERT_EQ(loaded.Load(), kOk);
  EXPECT_EQ(loaded.folderCounter(), 6u);
}

TEST_F(ScanResumeIndexTest, RemoveByFolderIgnoresCaseAndTakesFirstMatchOnly) {
  std::string upper = Folder(1);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  WriteFileBytes(Config(), MakeConfig(2, {{1, 0, 1, 0, Folder(1)}, {2, 0, 1, 0, Folder(1)}, {3, 0, 1, 0, Folder(2)}}));
  MakeFolderWithFile(root_ / "1");
  ScanResumeIndex idx(root_);
  ASSERT_EQ(idx.Load(), kOk);

  EXPECT_EQ(idx.RemoveByFolder(upper), kOk);
  ASSERT_EQ(idx.records().size(), 2u);
  EXPECT_EQ(idx.records()[0].driveNumber, 2);
  EXPECT_TRUE(fs::exists(root_ / "1"));  // the upper-case path names no folder here

  EXPECT_EQ(idx.RemoveByFolder(Folder(1)), kOk);
  ASSERT_EQ(idx.records().size(), 1u);
  EXPECT_EQ(idx.records()[0].driveNumber, 3);
  EXPECT_FALSE(fs::exists(root_ / "1"));
}

TEST_F(ScanResumeIndexTest, StaleRecordNeverDeletesOutsideScanLogFolder) {
  const fs::path victim = tmp_ / "victim";
  const std::string planted[] = {
      victim.string() + "/",
      (root_ / ".." / "victim" / "").string(),
      (root_ / "1" / ".." / ".." / "victim").string(),
      root_.string() + "/",
      // Inside by its text, outside in fact: through a link in the folder.
      (root_ / "link" / "victim" / "").string(),
  };
  fs::create_directories(root_);
  fs::create_directory_symlink(tmp_.path(), root_ / "link");
  for (const std::string& folder : planted) {
    SCOPED_TRACE(folder);
    MakeFolderWithFile(victim);
    WriteFileBytes(root_ / "keep-me", {1});
    WriteFileBytes(Config(), MakeConfig(1, {{3, 0, 100, 777, folder}}));
    ScanResumeIndex idx(root_);
    ASSERT_EQ(idx.Load(), kOk);
    EXPECT_FALSE(idx.FindForDevice("", 3, 0, 100, nullptr));
    EXPECT_TRUE(idx.records().empty());
    EXPECT_TRUE(fs::exists(victim / "Fast_0_2024"));
    EXPECT_TRUE(fs::exists(root_ / "keep-me"));
    // Its answer for a folder already gone is not what this checks; the files are.
    (void)idx.RemoveByFolder(folder);  // asked directly, too
    EXPECT_TRUE(fs::exists(victim / "Fast_0_2024"));
    EXPECT_TRUE(fs::exists(root_ / "keep-me"));
  }
}

TEST_F(ScanResumeIndexTest, PathsThatDoNotFitAreRefusedNotCut) {
  const std::string base = root_.string() + "/";
  auto ofUnits = [&](size_t units) { return base + std::string(units - base.size(), 'x'); };
  struct Case {
    const char* name;
    std::string logFolder, image;
    int rc;
  };
  const Case cases[] = {
      {"folder of 259 units", ofUnits(259), "", kOk},
      {"folder of 260 units", ofUnits(260), "", kErrFilenameTooLong},
      {"image of 259 units", Folder(1), ofUnits(259), kOk},
      {"image of 260 units", Folder(1), ofUnits(260), kErrFilenameTooLong},
      {"folder not UTF-8", base + "\xFF\xFE/", "", kErrNoUnicodeTranslation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Config());
    ScanResumeIndex idx(root_);
    EXPECT_EQ(idx.StoreProgress("", 0, 0, 1, kProgress, c.logFolder, c.image), c.rc);
    if (c.rc != kOk) {
      EXPECT_TRUE(idx.records().empty());
      EXPECT_FALSE(fs::exists(Config()));
      continue;
    }
    ScanResumeIndex loaded(root_);
    ASSERT_EQ(loaded.Load(), kOk);
    ASSERT_EQ(loaded.records().size(), 1u);
    EXPECT_EQ(loaded.records()[0].logFolder, Wide(c.logFolder));
    EXPECT_EQ(loaded.records()[0].imagePath, Wide(c.image));
  }
}

TEST_F(ScanResumeIndexTest, FailedSaveLeavesConfigAsItWas) {
  ScanResumeIndex idx(root_);
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  ASSERT_EQ(idx.StoreProgress("", 1, 0, 10, kProgress, idx.CurrentLogFolder(), ""), kOk);
  const std::vector<uint8_t> before = ReadFileBytes(Config());

  // A folder where the temporary file belongs makes its creation fail.
  fs::create_directories(root_ / "config.tmp" / "inside");
  EXPECT_EQ(idx.BeginNewScan(), kOk);
  EXPECT_NE(idx.StoreProgress("", 2, 0, 10, kProgress, idx.CurrentLogFolder(), ""), kOk);
  EXPECT_EQ(ReadFileBytes(Config()), before);

  // Nor does a load take that folder for a left-over index.
  fs::remove(Config());
  ScanResumeIndex loaded(root_);
  EXPECT_EQ(loaded.Load(), kErrInvalidParameter);
  EXPECT_FALSE(fs::exists(Config()));
  EXPECT_TRUE(fs::is_directory(root_ / "config.tmp" / "inside"));

  fs::remove_all(root_ / "config.tmp");
  EXPECT_EQ(idx.Save(), kOk);
  EXPECT_EQ(ReadFileBytes(Config()).size(), 8 + 2 * kRec);
}


// Two indexes over one scan-log folder stand for two processes sharing a
// data home: each loaded the file before the other changed it. Every change
// reads the file again first, so neither change is lost, and each scan gets
// a folder of its own.
TEST_F(ScanResumeIndexTest, TwoProcessesKeepEachOthersScans) {
  ScanResumeIndex a(root_), b(root_);
  EXPECT_EQ(a.Load(), kErrInvalidParameter);  // no index written yet
  EXPECT_EQ(b.Load(), kErrInvalidParameter);  // no index written yet
  EXPECT_EQ(a.BeginNewScan(), kOk);
  EXPECT_EQ(b.BeginNewScan(), kOk);
  EXPECT_NE(a.CurrentLogFolder(), b.CurrentLogFolder());
  ASSERT_EQ(a.StoreProgress("", 1, 0, 100, kProgress, a.CurrentLogFolder(), ""), kOk);
  ASSERT_EQ(b.StoreProgress("", 2, 0, 100, kProgress, b.CurrentLogFolder(), ""), kOk);
  // A third scan begun by the first process after both stored.
  EXPECT_EQ(a.BeginNewScan(), kOk);
  EXPECT_NE(a.CurrentLogFolder(), b.CurrentLogFolder());
  ASSERT_EQ(a.StoreProgress("", 3, 0, 100, kProgress, a.CurrentLogFolder(), ""), kOk);
  // A record the second process gives up stays given up.
  b.ForgetRecord(b.CurrentLogFolder());

  ScanResumeIndex loaded(root_);
  ASSERT_EQ(loaded.Load(), kOk);
  EXPECT_EQ(loaded.folderCounter(), 3u);
  std::vector<int> drives;
  for (const ResumeRecord& r : loaded.records()) {
    drives.push_back(r.driveNumber);
    EXPECT_TRUE(fs::is_directory(fs::path(Utf16Text(r.logFolder)))) << Utf16Text(r.logFolder);
  }
  EXPECT_EQ(drives, (std::vector<int>{1, 3}));
}

// A scan that continues a stored folder holds it: a second holder (another
// process) is refused, and a stale record never deletes the folder while it
// is held. Given up, the folder can be held and deleted again.
TEST_F(ScanResumeIndexTest, AHeldFolderIsNeitherSharedNorDeleted) {
  ScanResumeIndex a(root_), b(root_);
  EXPECT_EQ(a.BeginNewScan(), kOk);
  const fs::path folder = a.CurrentLogFolder();
  MakeFolderWithFile(folder);
  ASSERT_EQ(a.StoreProgress("", 2, 63, 1000, kProgress, folder, ""), kOk);
  ASSERT_EQ(a.HoldFolder(folder), kOk);
  EXPECT_EQ(a.HoldFolder(folder), kOk);  // holding it again is no conflict
  EXPECT_EQ(b.HoldFolder(folder), kErrSharingViolation);
  EXPECT_NE(b.HoldFolder(tmp_ / "elsewhere"), kOk);

  // The record turns stale (the volume's free space is not what it was).
  std::vector<uint8_t> bytes = ReadFileBytes(Config());
  PutLe(bytes, 8 + 64, 12345, 8);
  WriteFileBytes(Config(), bytes);
  EXPECT_FALSE(b.FindForDevice("", 2, 63, 1000, nullptr));
  EXPECT_TRUE(fs::exists(folder / "Fast_0_2024"));
  EXPECT_NE(b.RemoveByFolder(folder), kOk);
  EXPECT_TRUE(fs::exists(folder / "Fast_0_2024"));

  EXPECT_EQ(a.BeginNewScan(), kOk);
  ASSERT_EQ(a.HoldFolder(a.CurrentLogFolder()), kOk);  // the first folder is given up
  ASSERT_EQ(b.HoldFolder(folder), kOk);
  ScanResumeIndex c(root_);
  EXPECT_NE(c.RemoveByFolder(folder), kOk);
  EXPECT_EQ(b.BeginNewScan(), kOk);
  EXPECT_EQ(b.HoldFolder(b.CurrentLogFolder()), kOk);
  EXPECT_EQ(c.RemoveByFolder(folder), kOk);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace aq
