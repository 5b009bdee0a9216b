/*
 * Tests the scan log store, which keeps three files per scan under one folder: a records file of
 * fixed-size little-endian records, a text relation file that maps keys to lists of record
 * indices, and a DirInfo file of folder ids and names. Each test opens a store in a temporary
 * folder and appends records through AppendRecord and AddRelation, mostly by way of the Add
 * helper. After a flush it checks either the raw bytes on disk or the lists, paths and counts the
 * store builds from them. Several tests rewrite, cut or grow the files between two opens, so that
 * only what the damaged input can back gets loaded. Record indices start at 1 and follow the order
 * of appends.
 */
#include "engine/scan_log_reader.h"
#include "engine/scan_log_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/scan_resume_index.h"
#include "platform/errors.h"
#include "support/test_support.h"
#include "support/resume_index.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

// Scan logs of this program go to a private data home.
const test::DataHome kDataHome("aq-engine-data");
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// Stored size of one record. The name field starts at offset 86 and takes 260 bytes, so 86 + 260 =
// 346.
constexpr size_t kRec = 346;

// Reads width bytes at off as a little-endian value, low byte first, so the bytes 0x43, 0x01 at
// width 2 give 0x0143.
uint64_t LeAt(const std::vector<uint8_t>& b, size_t off, size_t width) {
  // A read past the end adds a non-fatal failure and yields 0, so the caller's comparison fails
  // too instead of reading out of bounds.
  if (off + width > b.size()) {
    ADD_FAILURE() << "read of " << width << " bytes at " << off << " past " << b.size();
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[off + i]} << (8 * i);
  return v;
}

std::string TextOf(const fs::path& p) {
  const auto bytes = ReadFileBytes(p);
  return std::string(bytes.begin(), bytes.end());
}

void WriteText(const fs::path& p, const std::string& text) {
  WriteFileBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
}

// The fields Add copies into a record. The defaults describe a file (isFolder 0, id 0) whose
// content check passed.
struct Item {
  const char* name;
  int isFolder = 0;
  int id = 0;
  int contentOk = 1;
};

// Appends a record and files it under key the way the engines do: folders
// with their name (or folderName when given), so that the store knows them.
int Add(ScanLogStore& store, RelationKey key, const Item& item, const char* folderName = "") {
  ScanRecord* r = store.AppendRecord();
  r->isFolder = item.isFolder;
  r->id = item.id;
  r->contentOk = item.contentOk;
  r->SetName(item.name);
  // The index is taken before filing, and returned so that tests can ReadRecord or compare it.
  const int index = r->recordIndex;
  // Files pass a null name. A folder passes its own name when folderName is empty, otherwise
  // folderName, so a null folderName files an unnamed folder.
  const char* dirName = !item.isFolder ? nullptr : (folderName && !*folderName ? item.name : folderName);
  store.AddRelation(key, index, item.id, dirName);
  return index;
}

// Keeps the order the list came back in, so comparing these vectors checks the order as well as
// the membership.
std::vector<std::string> Names(const std::vector<ScanRecord>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.Name());
  return names;
}

using Names_t = std::vector<std::string>;

class ScanLogStoreTest : public ::testing::Test {
 protected:
  // Every test works in ScanLog/1 under a fresh temporary directory. The three files share one
  // base name, and the relation and DirInfo files add a suffix to it.
  fs::path Folder() const { return dir_ / "ScanLog" / "1"; }
  fs::path Records() const { return Folder() / "Fast_0_2026129 5"; }
  fs::path Relation() const { return Folder() / "Fast_0_2026129 5_Relation"; }
  fs::path DirInfo() const { return Folder() / "Fast_0_2026129 5_DirInfo"; }
  int Open(ScanLogStore& store) { return store.OpenIn(Folder(), "Fast_0_2026129 5"); }

  TempDir dir_;
};

// Every field of the three files, read back at its own offset from the raw
// bytes, independently of the structures the store uses.
TEST_F(ScanLogStoreTest, FilesHoldEveryFieldWhereTheFormatPutsIt) {
  {
    ScanLogStore store;
    ASSERT_EQ(Open(store), 0);  // creates ScanLog/1 with its parent
    ScanRecord* r = store.AppendRecord();
    // The first record of a new log gets index 1.
    EXPECT_EQ(r->recordIndex, 1);
    r->driveLetter = 0x0143;
    r->source = kSourceProFat;
    r->isFolder = 1;
    r->deleted = 1;
    r->contentOk = 1;
    r->id = 3;
    r->clusterBytes = 4096;
    r->created = 0x0102030405060708;
    r->accessed = 0x1112131415161718;
    r->modified = 0x2122232425262728;
    r->size = 0x3132333435363738;
    r->dataStartSector = 0x4142434445464748;
    r->entrySector = 0x5152535455565758;
    r->volumeStartSector = 0x6162636465666768;
    r->SetName("Folder A");
    // Files record 1 under key 0 and, because a name is given, adds a DirInfo entry for folder id
    // 3.
    store.AddRelation(0, 1, 3, "Folder A");
    for (int i = 2; i <= 5; ++i) {
      ScanRecord* f = store.AppendRecord();
      EXPECT_EQ(f->recordIndex, i);
      f->SetName("file" + std::to_string(i) + ".txt");
      // Records 2 and 5 go under key 0, and records 3 and 4 under the key for folder id 3, which
      // the relation text below shows as 4294967299 = 2^32 + 3.
      store.AddRelation(i <= 2 || i == 5 ? 0 : MakeRelationKey(1, 3), f->recordIndex, 0, nullptr);
    }
    ASSERT_EQ(store.Flush(), 0);
  }

  const auto rec = ReadFileBytes(Records());
  ASSERT_EQ(rec.size(), 5 * kRec);
  // The expected layout: a 2-byte drive letter, seven 4-byte integers from offset 2 to 26, then
  // seven 8-byte values from 30 to 78.
  const struct {
    size_t off, width;
    uint64_t value;
  } fields[] = {
      {0, 2, 0x0143},
      {2, 4, 3},
      {6, 4, 1},
      {10, 4, 1},
      {14, 4, 1},
      {18, 4, 1},
      {22, 4, 3},
      {26, 4, 4096},
      {30, 8, 0x0102030405060708},
      {38, 8, 0x1112131415161718},
      {46, 8, 0x2122232425262728},
      {54, 8, 0x3132333435363738},
      {62, 8, 0x4142434445464748},
      {70, 8, 0x5152535455565758},
      {78, 8, 0x6162636465666768},
      {kRec + 18, 4, 2},  // the second record's index
      {4 * kRec + 18, 4, 5},
  };
  for (const auto& f : fields) EXPECT_EQ(LeAt(rec, f.off, f.width), f.value) << "offset " << f.off;
  // Nine bytes are compared, so the name's terminating NUL is checked as well.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[86]), 9), std::string("Folder A\0", 9));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[kRec + 86])), "file2.txt");

  // Each entry is written as " | key - [indices]", with keys in ascending order and indices in
  // filing order.
  EXPECT_EQ(TextOf(Relation()), " | 0 - [1,2,5] | 4294967299 - [3,4]");

  const auto dir = ReadFileBytes(DirInfo());
  // One DirInfo entry of 268 bytes: the id at 0, the record index at 4 and the 260-byte name at 8.
  ASSERT_EQ(dir.size(), 268u);
  EXPECT_EQ(LeAt(dir, 0, 4), 3u);
  EXPECT_EQ(LeAt(dir, 4, 4), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&dir[8]), 9), std::string("Folder A\0", 9));
}

// Records are buffered in chunks of 200. The file stays empty until the 201st append writes the
// first 200 out.
TEST_F(ScanLogStoreTest, The201stAppendWritesTheFirst200) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  for (int i = 1; i <= 200; ++i) Add(store, 0, {("f" + std::to_string(i) + ".txt").c_str()});
  EXPECT_EQ(fs::file_size(Records()), 0u);
  // Records still buffered read back all the same.
  ScanRecord r;
  // ReadRecord also serves records that are still in the buffer.
  ASSERT_EQ(store.ReadRecord(150, r), 0);
  EXPECT_EQ(r.Name(), "f150.txt");

  EXPECT_EQ(int{store.AppendRecord()->recordIndex}, 201);
  EXPECT_EQ(fs::file_size(Records()), 200 * kRec);
  // RecordCount counts the records appended so far, written or buffered.
  EXPECT_EQ(store.RecordCount(), 201u);
  ASSERT_EQ(store.Flush(), 0);
  // Flush writes the buffered rest, here the one record left after the chunk.
  EXPECT_EQ(fs::file_size(Records()), 201 * kRec);
}

TEST_F(ScanLogStoreTest, ListChildrenPicksTheKeysList) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  std::vector<ScanRecord> out;
  // An empty map still returns 0 and leaves the output empty.
  EXPECT_EQ(store.ListChildren(0, out), 0);  // empty map
  EXPECT_TRUE(out.empty());

  Add(store, 5, {"one.txt"});
  Add(store, 5, {"Empty", 1, 9});
  ASSERT_EQ(store.Flush(), 0);

  // Key 0 with no entry of its own falls back to the smallest key in the map.
  const struct {
    RelationKey key;
    Names_t names;
  } cases[] = {
      {0, {"one.txt", "Empty"}},  // key 0: the smallest key, here 5
      {5, {"one.txt", "Empty"}},
      {7, {}},                       // absent
      {MakeRelationKey(1, 9), {}},  // a folder without children
  };
  for (const auto& c : cases) {
    out.clear();
    EXPECT_EQ(store.ListChildren(c.key, out), 0) << c.key;
    EXPECT_EQ(Names(out), c.names) << c.key;
  }
  // Looking keys up never files anything under them.
  Add(store, 5, {"two.txt"});
  ASSERT_EQ(store.Flush(), 0);
  // After the lookups of keys 0, 7 and the empty folder key, only key 5 is written, and it now
  // holds three indices.
  EXPECT_EQ(TextOf(Relation()), " | 5 - [1,2,3]");
}

TEST_F(ScanLogStoreTest, ListsFilesFirstThenNamesIgnoringCase) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  Add(store, 0, {"a", 1, 4});
  Add(store, 0, {"b.txt"});
  Add(store, 0, {"A.txt"});
  EXPECT_EQ(store.Flush(), kOk);
  std::vector<ScanRecord> out;
  ASSERT_EQ(store.ListChildren(0, out), 0);
  // Files come before folders, and names compare without regard to case, so A.txt precedes b.txt
  // and the folder "a" goes last.
  EXPECT_EQ(Names(out), (Names_t{"A.txt", "b.txt", "a"}));
  out.clear();
  // ListByPatterns returns 1 on success, where ListChildren returns 0, and it leaves folders out.
  ASSERT_EQ(store.ListByPatterns(DocumentTypeList, out), 1);
  EXPECT_EQ(Names(out), (Names_t{"A.txt", "b.txt"}));
}

// Many names that share long prefixes and differ in case, files and folders
// mixed: every list comes back in order and holds each record once.
TEST_F(ScanLogStoreTest, LongListsAreSortedPermutations) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  // A fixed seed makes the same 3000 names on every run.
  std::mt19937 rng(11);
  std::vector<std::string> files;
  for (int i = 0; i < 3000; ++i) {
    // The two prefixes differ only in case and the number is taken from 0 to 499, so many names
    // repeat or tie when case is ignored.
    std::string name = (rng() % 2 ? "IMG_2026_holiday_" : "img_2026_Holiday_") + std::to_string(rng() % 500);
    if (rng() % 3) name += rng() % 2 ? ".jpg" : ".JPG";
    // About one record in five is a folder, each with its own id from 100 upward.
    const bool folder = rng() % 5 == 0;
    Add(store, 0, {name.c_str(), folder ? 1 : 0, folder ? 100 + i : 0});
    if (!folder) files.push_back(name);
  }
  ASSERT_EQ(store.Flush(), 0);

  std::vector<ScanRecord> children, images;
  ASSERT_EQ(store.ListChildren(0, children), 0);
  ASSERT_EQ(store.ListByPatterns(ImageTypeList, images), 1);
  EXPECT_EQ(children.size(), 3000u);
  EXPECT_TRUE(std::is_sorted(children.begin(), children.end(), RecordLess));
  EXPECT_TRUE(std::is_sorted(images.begin(), images.end(), RecordLess));
  std::vector<int> indices;
  for (const auto& r : children) indices.push_back(r.recordIndex);
  std::sort(indices.begin(), indices.end());
  // After sorting, the indices must be exactly 1 to 3000, so each appended record is listed once
  // and none is invented.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(indices[i], i + 1);
  size_t withExtension = 0;
  for (const auto& f : files) withExtension += f.find('.') != std::string::npos;
  // Every file that got an extension has .jpg or .JPG and is listed; files with no extension are
  // not.
  EXPECT_EQ(images.size(), withExtension);
}

TEST_F(ScanLogStoreTest, UnverifiedPhotosAreHiddenButCounted) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  Add(store, 0, {"holiday.jpg", 0, 0, 0});
  Add(store, 0, {"beach.JPG", 0, 0, 1});
  Add(store, 0, {"notes.txt", 0, 0, 0});  // not a picture: listed whatever its content
  EXPECT_EQ(store.Flush(), kOk);

  std::vector<ScanRecord> out;
  ASSERT_EQ(store.ListChildren(0, out), 0);
  // holiday.jpg has contentOk 0 and is a picture, so it is hidden from the child list, while
  // notes.txt stays listed.
  EXPECT_EQ(Names(out), (Names_t{"beach.JPG", "notes.txt"}));
  out.clear();
  ASSERT_EQ(store.ListByPatterns(ImageTypeList, out), 1);
  EXPECT_EQ(Names(out), (Names_t{"beach.JPG"}));
  int count = -1;
  ASSERT_EQ(store.CountFiles(0, &count), 0);
  // CountFiles still counts all three files, the hidden picture included.
  EXPECT_EQ(count, 3);
}

TEST_F(ScanLogStoreTest, ListByPatternsMatchesExtensionsAsSubstrings) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  for (const char* name : {"readme", "data.xyz", "song.mp3", "clip.rm", "PHOTO.JPG", "a.jp", "trailing.", "x.tar.GZ"}) {
    Add(store, 0, {name});
  }
  Add(store, 0, {"pics.jpg", 1, 3});  // folders are never type-listed
  const std::string audioAndOther = std::string(AudioTypeList) + "|*.other";
  const struct {
    std::string patterns;
    Names_t names;
  } cases[] = {
      {ImageTypeList, {"a.jp", "PHOTO.JPG"}},  // ".jp" lies inside "*.jpg"
      {AudioTypeList, {"clip.rm", "song.mp3"}},
      {VideoTypeList, {"clip.rm"}},  // ".rm" is audio and video
      {ArchiveTypeList, {"x.tar.GZ"}},
      {"*.other", {"data.xyz", "readme", "trailing."}},
      {audioAndOther, {"clip.rm", "data.xyz", "readme", "song.mp3", "trailing."}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<ScanRecord> out;
    EXPECT_EQ(store.ListByPatterns(c.patterns.c_str(), out), 1) << c.patterns;
    EXPECT_EQ(Names(out), c.names) << c.patterns;
  }
}

// 134217728 bytes is 2^27. At that records-file size the "*.other" listing is empty; one byte less
// still lists readme.
TEST_F(ScanLogStoreTest, LargeRecordsFileNeverListsOther) {
  const struct {
    uint64_t size;
    Names_t names;
  } cases[] = {
      {134217728 - 1, {"readme"}},
      {134217728, {}},
  };
  for (const auto& c : cases) {
    ScanLogStore store;
    ASSERT_EQ(Open(store), 0);
    Add(store, 0, {"readme"});
    ASSERT_EQ(store.Flush(), 0);
    // The rest of the file is a hole: it holds no records.
    fs::resize_file(Records(), c.size);
    std::vector<ScanRecord> out;
    EXPECT_EQ(store.ListByPatterns("*.other", out), 1);
    EXPECT_EQ(Names(out), c.names) << c.size;
    // Emptied so that the next case's store starts again from a records file with no records.
    fs::resize_file(Records(), 0);
  }
}

TEST_F(ScanLogStoreTest, FullListingPassesOverHolesAsTheTypeListingDoes) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  Add(store, 0, {"photo.jpg"});
  ASSERT_EQ(store.Flush(), 0);
  // Three records' worth of bytes that never held a record.
  fs::resize_file(Records(), 4 * kRec);
  std::vector<ScanRecord> typed;
  // The zero-filled bytes after the first record give no entries in either listing.
  EXPECT_EQ(store.ListByPatterns("*.jpg|*.other", typed), 1);
  std::vector<std::string> listed;
  ASSERT_EQ(VisitRecordsFile(Records(), [&](const ScanRecord& r) {
              listed.push_back(r.Name());
              return 0;
            }),
            0);
  EXPECT_EQ(listed, std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(Names(typed), Names_t({"photo.jpg"}));
}

// A recovery with no choice of types lists every file; one with a choice may
// ask for the pictures whose content check failed too.
TEST_F(ScanLogStoreTest, WideningEntriesOfThePatternList) {
  const struct {
    uint64_t recordsBytes;  // 0: as written; else grown with a hole
    const char* patterns;
    Names_t names;
  } cases[] = {
      {0, "*.jpg", {"good.jpg"}},
      {0, "*.jpg|*.unverified", {"bad.jpg", "good.jpg"}},
      {0, "*.*", {"bad.jpg", "good.jpg", "notes.xyz", "readme"}},
      {0, "*.jpg|*.other", {"good.jpg", "notes.xyz", "readme"}},
      {134217728, "*.jpg|*.other", {"good.jpg"}},
      {134217728, "*.*", {"bad.jpg", "good.jpg", "notes.xyz", "readme"}},
  };
  for (const auto& c : cases) {
    ScanLogStore store;
    ASSERT_EQ(Open(store), 0);
    Add(store, 0, {"good.jpg"});
    Add(store, 0, {"bad.jpg", 0, 0, 0});
    Add(store, 0, {"notes.xyz"});
    Add(store, 0, {"readme"});
    Add(store, 0, {"Photos", 1, 7});
    ASSERT_EQ(store.Flush(), 0);
    if (c.recordsBytes) fs::resize_file(Records(), c.recordsBytes);
    std::vector<ScanRecord> out;
    EXPECT_EQ(store.ListByPatterns(c.patterns, out), 1);
    EXPECT_EQ(Names(out), c.names) << c.patterns << " " << c.recordsBytes;
    fs::resize_file(Records(), 0);
  }
}

TEST_F(ScanLogStoreTest, ListProgressReportsEachChunkAndCanStop) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  // 450 files give chunks of 200, 200 and 50.
  for (int i = 0; i < 450; ++i) Add(store, 0, {("f" + std::to_string(i) + ".txt").c_str()});
  struct Seen {
    std::vector<int> percents;
    int answer = 0;
  } seen;
  store.SetListProgress(
      [](void* user, int percent, int zero) {
        auto* s = static_cast<Seen*>(user);
        s->percents.push_back(percent);
        EXPECT_EQ(zero, 0);
        return s->answer;
      },
      &seen);

  std::vector<ScanRecord> out;
  ASSERT_EQ(store.ListByPatterns(DocumentTypeList, out), 1);
  EXPECT_EQ(out.size(), 450u);
  // Percents are integer divisions: 200 * 100 / 450 = 44, 400 * 100 / 450 = 88, then 100.
  EXPECT_EQ(seen.percents, (std::vector<int>{44, 88, 100}));

  // The callback now answers kCancelCode after the first chunk.
  seen = {{}, kCancelCode};
  out.clear();
  // Stopped: the callback's answer, never taken for a whole list.
  ASSERT_EQ(store.ListByPatterns(DocumentTypeList, out), kCancelCode);
  EXPECT_EQ(out.size(), 200u);  // the first chunk's records are kept
  EXPECT_EQ(seen.percents, (std::vector<int>{44}));
}

TEST_F(ScanLogStoreTest, ReopenedLogReloadsRelationsAndAppendsAfterItsRecords) {
  {
    ScanLogStore store;
    ASSERT_EQ(Open(store), 0);
    Add(store, 0, {"1.txt"});
    Add(store, 0, {"2.txt"});
  }
  WriteText(Relation(), " | 0 - [1,2]");

  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  // A reopened store counts only its own appends, not the records already in the file.
  EXPECT_EQ(store.RecordCount(), 0u);
  std::vector<ScanRecord> out;
  ASSERT_EQ(store.ListChildren(0, out), 0);
  EXPECT_EQ(Names(out), (Names_t{"1.txt", "2.txt"}));

  // The counter starts again, the positions do not: record 3 goes after the two.
  EXPECT_EQ(Add(store, 0, {"3.txt"}), 3);
  EXPECT_EQ(store.RecordCount(), 1u);
  EXPECT_EQ(store.LastRecordIndex(), 3);
  ASSERT_EQ(store.Flush(), 0);
  EXPECT_EQ(TextOf(Relation()), " | 0 - [1,2,3]");
  const auto rec = ReadFileBytes(Records());
  ASSERT_EQ(rec.size(), 3 * kRec);
  EXPECT_EQ(LeAt(rec, 2 * kRec + 18, 4), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[2 * kRec + 86])), "3.txt");
}

// A damaged or hostile relation file loads what it soundly holds and nothing
// else. The records file holds r1, r2 and r3.
TEST_F(ScanLogStoreTest, DamagedRelationTextLoadsOnlyWholeEntries) {
  std::string noise;
  std::mt19937 rng(7);
  // 5000 random bytes put in front of one valid entry.
  for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>(rng()));
  // One entry holding index 1 200001 times.
  std::string manyOnes = " | 0 - [";
  for (int i = 0; i < 200000; ++i) manyOnes += "1,";
  manyOnes += "1]";

  const struct {
    std::string text;
    Names_t root;  // ListChildren(0)
  } cases[] = {
      {"", {}},
      {" | 0 - [1,2", {}},  // cut inside its list
      {" | 0 - [1,2] | 7 - [3", {"r1", "r2"}},
      {" | 0 - [1,x,2] | 7 - [3]", {"r3"}},
      {" | 99999999999999999999999 - [1] | 8 - [2]", {"r2"}},
      {" | 0 - [1," + std::string(100000, '9') + ",2] | 9 - [3]", {"r3"}},
      {" | 0 - [-1,0,1,4,2147483648,1000000]", {"r1"}},
      {" | 0 - [3] | 0 - [2]", {"r2"}},  // a later entry replaces the key's list
      {" | 0 - [] | 4 - [1]", {"r1"}},
      {"|||| - [ - [ | | ] ] | ", {}},
      {" |  | 0 - [2]", {"r2"}},
      {" | 6 | 2 - [1,3]", {"r1", "r3"}},
      {noise + " | 0 - [1]", {"r1"}},
      {" | 0 - [", {}},
      {" | ", {}},
  };
  for (const auto& c : cases) {
    // Each case starts over with three records filed under key 100, so only the written relation
    // text decides what key 0 lists.
    fs::remove_all(Folder());
    {
      ScanLogStore store;
      ASSERT_EQ(Open(store), 0);
      for (const char* n : {"r1", "r2", "r3"}) Add(store, 100, {n});
      ASSERT_EQ(store.Flush(), 0);
    }
    WriteText(Relation(), c.text);
    ScanLogStore store;
    ASSERT_EQ(Open(store), 0);
    std::vector<ScanRecord> out;
    EXPECT_EQ(store.ListChildren(0, out), 0);
    EXPECT_EQ(Names(out), c.root) << c.text.substr(0, 60);
    int count = -1;
    EXPECT_EQ(store.CountFiles(0, &count), 0);
    // The count agrees with the list: hidden or dropped entries are not counted either.
    EXPECT_EQ(count, static_cast<int>(c.root.size()));
  }

  // Indices kept from one file are bounded by the records it could name.
  fs::remove_all(Folder());
  {
    ScanLogStore store;
    ASSERT_EQ(Open(store), 0);
    for (const char* n : {"r1", "r2", "r3"}) Add(store, 0, {n});
  }
  WriteText(Relation(), manyOnes);
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  std::vector<ScanRecord> out;
  EXPECT_EQ(store.ListChildren(0, out), 0);
  EXPECT_FALSE(out.empty());
  // Out of the 200001 copies of index 1, the list keeps only a bounded few for a file that names
  // three records.
  EXPECT_LE(out.size(), 6u);
}

// Folder names come from _DirInfo; a torn last record is left out and the
// folder's own record answers instead.
TEST_F(ScanLogStoreTest, BuildPathUsesWholeFolderNamesOnly) {
  // In these tests, the first argument of MakeRelationKey grows by one for each folder level: Docs
  // (id 10) holds Work (id 20), which holds plan.txt.
  const RelationKey inDocs = MakeRelationKey(1, 10), inWork = MakeRelationKey(2, 20);
  const struct {
    size_t dirInfoBytes;  // 2 names were written; cut the file here, then add 100 junk bytes
    Names_t path;
  } cases[] = {
      {2 * 268, {"Work", "Docs"}},
      {268, {"rec-Work", "Docs"}},
      {0, {"rec-Work", "rec-Docs"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(Folder());
    ScanRecord plan;
    {
      ScanLogStore store;
      ASSERT_EQ(Open(store), 0);
      // The folder records and their _DirInfo names differ, to tell apart where a name came from.
      Add(store, 0, {"rec-Docs", 1, 10}, "Docs");
      Add(store, inDocs, {"rec-Work", 1, 20}, "Work");
      Add(store, inWork, {"plan.txt"});
      ASSERT_EQ(store.Flush(), 0);
      // Read while the store is still open, so plan holds the record as the store wrote it.
      ASSERT_EQ(store.ReadRecord(3, plan), 0);
    }
    auto bytes = ReadFileBytes(DirInfo());
    ASSERT_EQ(bytes.size(), 2 * 268u);
    bytes.resize(c.dirInfoBytes);
    // The 100 junk bytes are fewer than one 268-byte entry, so they form a torn last entry.
    bytes.insert(bytes.end(), 100, 0x5A);
    WriteFileBytes(DirInfo(), bytes);

    ScanLogStore store;
    ASSERT_EQ(Open(store), 0);
    std::vector<ScanRecord> path;
    EXPECT_EQ(store.BuildPath(&plan, path), 0);
    EXPECT_EQ(Names(path), c.path) << c.dirInfoBytes;
    // Every path element is a folder record, even when its name came from DirInfo.
    for (const auto& f : path) EXPECT_NE(f.isFolder, 0);
  }
}

TEST_F(ScanLogStoreTest, BuildPathStopsOnMissingFoldersAndLoops) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  std::vector<ScanRecord> path;
  // A null record is rejected outright.
  EXPECT_EQ(store.BuildPath(nullptr, path), kErrInvalidParameter);

  Add(store, 0, {"root.txt"});
  // Filed under the key of folder id 77, which no record has.
  const int orphan = Add(store, MakeRelationKey(1, 77), {"orphan.txt"});
  // Two unnamed folders filed inside each other.
  Add(store, MakeRelationKey(1, 2), {"X", 1, 1}, nullptr);
  Add(store, MakeRelationKey(1, 1), {"Y", 1, 2}, nullptr);
  const int inX = Add(store, MakeRelationKey(2, 1), {"inx.txt"});
  ASSERT_EQ(store.Flush(), 0);

  ScanRecord r;
  ASSERT_EQ(store.ReadRecord(orphan, r), 0);
  // On failure the path is left empty.
  EXPECT_EQ(store.BuildPath(&r, path), kErrInvalidParameter);
  EXPECT_TRUE(path.empty());

  ASSERT_EQ(store.ReadRecord(inX, r), 0);
  EXPECT_EQ(store.BuildPath(&r, path), 0);
  // The walk stops when it would come back to X, so each folder appears once.
  EXPECT_EQ(Names(path), (Names_t{"X", "Y"}));

  ScanRecord found;
  // Finds the folder record that carries the given id.
  EXPECT_EQ(store.FindFolderRecord(2, &found), 0);
  EXPECT_EQ(found.Name(), "Y");
  EXPECT_EQ(store.FindFolderRecord(0, &found), kErrInvalidParameter);  // only files carry id 0
}

TEST_F(ScanLogStoreTest, CountFilesWalksEveryLevel) {
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  Add(store, 0, {"a.txt"});
  Add(store, 0, {"D1", 1, 10});
  Add(store, 0, {"D2", 1, 11});
  Add(store, MakeRelationKey(1, 10), {"b.txt"});
  Add(store, MakeRelationKey(1, 10), {"c.jpg", 0, 0, 0});
  Add(store, MakeRelationKey(1, 10), {"D3", 1, 12});
  // A second record with id 12: d.txt under that folder must still be counted once.
  Add(store, MakeRelationKey(1, 10), {"D3 again", 1, 12});  // same folder found twice
  Add(store, MakeRelationKey(2, 12), {"d.txt"});
  Add(store, MakeRelationKey(1, 11), {"e.txt"});
  ASSERT_EQ(store.Flush(), 0);

  const struct {
    RelationKey key;
    int files;
  } cases[] = {{0, 5}, {MakeRelationKey(1, 10), 3}, {MakeRelationKey(2, 12), 1}, {MakeRelationKey(9, 9), 0}};
  for (const auto& c : cases) {
    int count = -1;
    EXPECT_EQ(store.CountFiles(c.key, &count), 0);
    EXPECT_EQ(count, c.files) << c.key;
  }
}

// A records file cut inside its first record, or holding bytes that were
// never a record, gives nothing it cannot back.
TEST_F(ScanLogStoreTest, TruncatedAndDamagedRecordsFile) {
  fs::create_directories(Folder());
  // 100 bytes, less than one whole record.
  WriteFileBytes(Records(), std::vector<uint8_t>(100, 0x41));
  WriteText(Relation(), " | 0 - [1]");
  std::vector<uint8_t> dirInfo(268, 0);
  // A DirInfo entry naming folder id 5 with record index 1, which the records file cannot back.
  dirInfo[0] = 5, dirInfo[4] = 1;
  WriteFileBytes(DirInfo(), dirInfo);
  {
    ScanLogStore store;
    ASSERT_EQ(Open(store), 0);
    std::vector<ScanRecord> out;
    EXPECT_EQ(store.ListChildren(0, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(store.ListByPatterns("*.other", out), 1);
    EXPECT_TRUE(out.empty());
    int count = -1;
    EXPECT_EQ(store.CountFiles(0, &count), 0);
    EXPECT_EQ(count, 0);
    ScanRecord r;
    // Record 1 is not whole, so reading it fails.
    EXPECT_EQ(store.ReadRecord(1, r), kErrInvalidParameter);
    // The DirInfo entry alone is not enough; the folder's record must be readable.
    EXPECT_EQ(store.FindFolderRecord(5, &r), kErrInvalidParameter);
    // The first new record replaces the torn piece.
    EXPECT_EQ(Add(store, 0, {"new.txt"}), 1);
  }
  // The file now holds exactly one record: the torn 100 bytes were overwritten, not kept in front.
  EXPECT_EQ(fs::file_size(Records()), kRec);

  // A whole record of junk: its name is cut to the field.
  WriteFileBytes(Records(), std::vector<uint8_t>(kRec, 0x41));
  ScanLogStore store;
  ASSERT_EQ(Open(store), 0);
  ScanRecord r;
  ASSERT_EQ(store.ReadRecord(1, r), 0);
  // The 260-byte name field keeps at most 259 characters and a terminator.
  EXPECT_EQ(strnlen(r.name, sizeof r.name), sizeof r.name - 1);
  std::vector<ScanRecord> out;
  ASSERT_EQ(store.ListChildren(0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name[259], '\0');
}

TEST_F(ScanLogStoreTest, RejectsNamesThatLeaveTheFolder) {
  ScanLogStore store;
  // Empty and dot names, and names with a separator, are refused, and the store stays closed.
  for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_EQ(store.OpenIn(Folder(), name), kErrInvalidParameter) << name;
    EXPECT_FALSE(store.IsOpen());
  }
}

// The scan folder is the current folder of the resume index it is given,
// below the data home in effect (this test program's own temporary one).
TEST(ScanLogStoreOpen, OpensInTheCurrentScanFolder) {
  // The test program sets its own data home before the tests run.
  const char* home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(home, nullptr) << "the test program sets its own data home";
  test::ResumeIndex index;
  // The scan log folder lies under the data home, in the program's folder, as ScanLog.
  ASSERT_EQ(index.scanLogFolder(), fs::path(home) / "Ashlock Quarrendel Pro" / "ScanLog");
  // A new scan is begun so that a current log folder exists for Open.
  ASSERT_EQ(index.BeginNewScan(), kOk);
  ScanLogStore store;
  ASSERT_EQ(store.Open(index, "Fast_0_2026129 5"), 0);
  // Open puts the records file in the index's current log folder, under the given base name.
  EXPECT_EQ(store.RecordsPath(), index.CurrentLogFolder() / "Fast_0_2026129 5");
  EXPECT_TRUE(fs::exists(store.RecordsPath()));
  // Opening creates the relation and DirInfo files next to the records file, named with their
  // suffixes.
  EXPECT_TRUE(fs::exists(store.RecordsPath().string() + "_Relation"));
  EXPECT_TRUE(fs::exists(store.RecordsPath().string() + "_DirInfo"));
}

TEST(ScanLogBaseName, FormatsStartSectorDateAndPaddedMinute) {
  const struct {
    const char* prefix;
    uint64_t start;
    int y, mo, d, h, mi;
    const char* expected;
  } cases[] = {
      {"Fast_", 2048, 2026, 12, 9, 18, 5, "Fast_2048_202612918 5"},
      {"Pro_Ntfs_", 0, 2025, 1, 31, 0, 45, "Pro_Ntfs_0_2025131045"},
      {"File_Type_", 18446744073709551615ull, 2027, 7, 4, 9, 0, "File_Type_18446744073709551615_2027749 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogBaseName(c.prefix, c.start, c.y, c.mo, c.d, c.h, c.mi), c.expected);
  }
}

}  // namespace
}  // namespace aq
