/*
 * Exercises RecoverRecordTree, which walks a found record (a file or a folder tree) and writes
 * each file below a destination folder, together with CategoryOf, UniqueName and FileTypeFilter.
 * FakeTree holds the tree in memory: its Lister returns a folder's children by id and logs the
 * depth of each listing. A GatherFileData function feeds the file's bytes into the FileWriteFrame.
 * OnFile, the progress callback, counts files, keeps the 100 % reports and can answer Stop. The
 * cases cover listing order, Stop, short or failing data, taken and overlong names, links and
 * hostile names, a full disk, two concurrent writers, holes, and file systems that refuse
 * RENAME_NOREPLACE.
 */
#include "engine/recovered_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <map>
#include <set>
#include <thread>

#include "engine/file_type_filter.h"
#include "support/test_support.h"

namespace aq {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The names in a folder, hidden ones (temporary files) included.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  // The error_code form makes a missing folder give an empty set instead of throwing, which the
  // tests rely on when nothing may be left.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// A small found tree held in memory: folder id -> children. File contents
// are a byte pattern derived from the record index.
struct FakeTree {
  std::map<int, std::vector<ScanRecord>> children;
  std::vector<std::pair<int, int>> listedDepths;  // (folder id, depth) in listing order

  // id and recordIndex are both set to index: Lister finds children by id, and Content derives the
  // bytes from recordIndex. r{} zeroes every other field.
  static ScanRecord Make(int index, const std::string& name, bool folder, uint64_t size = 0) {
    ScanRecord r{};
    r.recordIndex = index;
    r.id = index;
    r.isFolder = folder;
    r.size = size;
    r.SetName(name);
    return r;
  }
  ListChildrenFn Lister() {
    // The lambda captures this, so the FakeTree must outlive every use of the returned lister. A
    // folder with no entry leaves out untouched, and the lister always answers 0.
    return [this](const ScanRecord& f, int depth, std::vector<ScanRecord>& out) {
      const int id = f.id;
      listedDepths.emplace_back(id, depth);
      auto it = children.find(id);
      if (it != children.end()) out = it->second;
      return 0;
    };
  }
};

std::vector<uint8_t> Content(const ScanRecord& r) {
  std::vector<uint8_t> v(r.size);
  // Byte i is (recordIndex*31 + i) mod 256; for record 2 the bytes run 62, 63, 64, and so on.
  // Files of different records therefore differ, and a shifted or truncated write shows.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(r.recordIndex * 31 + i);
  return v;
}

// Gathers in 1000-byte pieces; shortBy bytes are withheld at the end.
GatherFileData Gatherer(uint64_t shortBy = 0) {
  return [shortBy](const ScanRecord& r, FileWriteFrame& frame) {
    const auto bytes = Content(r);
    // Clamps at 0 when shortBy is at least the size. For size 4096 and shortBy 1000, n is 3096,
    // written as 1000, 1000, 1000 and 96 bytes.
    const size_t n = bytes.size() > shortBy ? bytes.size() - shortBy : 0;
    for (size_t off = 0; off < n; off += 1000) {
      // The first nonzero Write result ends the gather and is passed back as its result.
      if (int rc = frame.Write(bytes.data() + off, std::min<size_t>(1000, n - off))) return rc;
    }
    // A chain that goes on past the size must never reach the file.
    static const uint8_t extra[512] = {0xEE};
    // The 512 extra bytes start with 0xEE and the rest are zero. They are offered only by full
    // gathers, after the last real byte. A short gather returns 0 even though bytes are missing,
    // so the writer must find the shortfall itself.
    return shortBy ? 0 : frame.Write(extra, sizeof extra);
  };
}

struct Calls {
  // Only calls with percent 100 are kept, so each entry is the end of one file.
  std::vector<std::tuple<int, int, std::string>> finals;  // (percent, error, file name) of 100 % calls
  // 0 means never stop. Otherwise the callback answers kCancelCode from 40 % of this file onward.
  int stopAtFileNumber = 0;                               // answer -9527 while writing this file (1-based)
  int filesStarted = 0;
  std::string lastPath;
};

// A file counts as started when the path differs from the previous call's path. The unnamed int is
// ignored.
int OnFile(void* user, int percent, int, int error, const char* path) {
  auto* c = static_cast<Calls*>(user);
  if (c->lastPath != path) {
    c->lastPath = path;
    ++c->filesStarted;
  }
  if (percent == 100) c->finals.emplace_back(percent, error, std::filesystem::path(path).filename().string());
  // kCancelCode is answered on every call at or past 40 % of the chosen file, not just once.
  if (c->stopAtFileNumber && c->filesStarted == c->stopAtFileNumber && percent >= 40) return kCancelCode;
  return 0;
}

TEST(RecoveredFileWriter, FolderTreeIsWrittenBreadthFirstWithDepths) {
  TempDir dir;
  FakeTree t;
  const ScanRecord top = FakeTree::Make(1, "Photos", true);
  t.children[1] = {FakeTree::Make(2, "a.jpg", false, 5000), FakeTree::Make(3, "b.txt", false, 0),
                   FakeTree::Make(4, "Trip", true)};
  t.children[4] = {FakeTree::Make(5, "c.jpg", false, 2500), FakeTree::Make(6, "Deeper", true)};
  t.children[6] = {FakeTree::Make(7, "d.bin", false, 10)};
  Calls calls;
  const std::string rootText = dir.path().string() + "/Rescue";
  // base is the separator count of the chosen root, so the tree's depths are counted from it:
  // Photos, directly below Rescue, is listed at depth 1.
  const int base = SeparatorCount(rootText);
  const int rc =
      RecoverRecordTree(&top, rootText + "/Photos", base, OnFile, &calls, t.Lister(), Gatherer());
  EXPECT_EQ(rc, 0);
  // Photos sits directly under the root: depth 1, then 2, then 3.
  ASSERT_EQ(t.listedDepths.size(), 3u);
  EXPECT_EQ(t.listedDepths[0], std::make_pair(1, 1));
  EXPECT_EQ(t.listedDepths[1], std::make_pair(4, 2));
  EXPECT_EQ(t.listedDepths[2], std::make_pair(6, 3));
  for (const auto& [rel, rec] : std::vector<std::pair<std::string, ScanRecord>>{
           {"Photos/a.jpg", t.children[1][0]}, {"Photos/b.txt", t.children[1][1]},
           {"Photos/Trip/c.jpg", t.children[4][0]}, {"Photos/Trip/Deeper/d.bin", t.children[6][0]}}) {
    // Each file must equal Content exactly, so the 512 extra bytes Gatherer offers past the size
    // never reached the file.
    EXPECT_EQ(test::ReadFileBytes(rootText + "/" + rel), Content(rec)) << rel;
  }
  // Every file ends with one 100 % call carrying its result 0 (the empty file too).
  ASSERT_EQ(calls.finals.size(), 4u);
  for (const auto& f : calls.finals) EXPECT_EQ(std::get<1>(f), 0);
}

TEST(RecoveredFileWriter, StopDuringTheThirdFileEndsTheTree) {
  TempDir dir;
  FakeTree t;
  const ScanRecord top = FakeTree::Make(1, "F", true);
  // Five 8000-byte files; the third one gets Stop once its progress reaches 40 %.
  for (int i = 0; i < 5; ++i) t.children[1].push_back(FakeTree::Make(10 + i, "f" + std::to_string(i), false, 8000));
  Calls calls;
  calls.stopAtFileNumber = 3;
  const auto dest = dir / "F";
  // Stop ends the whole tree: f3 and f4 are never started, and the result is kCancelCode.
  EXPECT_EQ(RecoverRecordTree(&top, dest, 0, OnFile, &calls, t.Lister(), Gatherer()), kCancelCode);
  EXPECT_EQ(test::ReadFileBytes(dest / "f0"), Content(t.children[1][0]));
  EXPECT_EQ(test::ReadFileBytes(dest / "f1"), Content(t.children[1][1]));
  // The file being written when Stop came is not left behind looking whole,
  // nor as a temporary file.
  EXPECT_EQ(Entries(dest), (std::set<std::string>{"f0", "f1"}));
}

TEST(RecoveredFileWriter, ShortDataIsKeptOnlyAsAPartialFileAndNothingPassesTheSize) {
  TempDir dir;
  // Size 4096 with 1000 bytes withheld leaves 3096 bytes gathered.
  const ScanRecord r = FakeTree::Make(9, "short.jpg", false, 4096);
  Calls calls;
  FakeTree t;
  RecoveryTarget target;
  EXPECT_EQ(RecoverRecordTree(&r, dir / "x" / "short.jpg", 0, OnFile, &calls, t.Lister(), Gatherer(1000), &target),
            kErrFileCorrupt);
  // A short file is kept only under the ".partial" suffix, never under its real name.
  EXPECT_EQ(Entries(dir / "x"), (std::set<std::string>{"short.jpg.partial"}));
  EXPECT_EQ(std::filesystem::file_size(dir / "x" / "short.jpg.partial"), 3096u);
  // target.written reports the partial name, and the last 100 % call carries the error with that
  // name.
  EXPECT_EQ(target.written, dir / "x" / "short.jpg.partial");
  ASSERT_FALSE(calls.finals.empty());
  EXPECT_EQ(std::get<1>(calls.finals.back()), kErrFileCorrupt);
  EXPECT_EQ(std::get<2>(calls.finals.back()), "short.jpg.partial");

  // A full gather that offers more than the size stops exactly at the size.
  EXPECT_EQ(RecoverRecordTree(&r, dir / "full.jpg", 0, OnFile, &calls, t.Lister(), Gatherer()), 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "full.jpg"), 4096u);
}

TEST(RecoveredFileWriter, ExistingNamesAreKeptAndLinksAreNotFollowed) {
  TempDir dir;
  FakeTree t;
  const ScanRecord r = FakeTree::Make(3, "a.txt", false, 100);
  const std::vector<uint8_t> earlier(5000, 'x');
  test::WriteFileBytes(dir / "a.txt", earlier);
  RecoveryTarget target;
  // A null callback and user pointer are accepted. The existing 5000-byte a.txt is untouched, and
  // the new file takes a(1).txt.
  EXPECT_EQ(RecoverRecordTree(&r, dir / "a.txt", 0, nullptr, nullptr, t.Lister(), Gatherer(), &target), 0);
  EXPECT_EQ(test::ReadFileBytes(dir / "a.txt"), earlier);
  EXPECT_EQ(test::ReadFileBytes(dir / "a(1).txt"), Content(r));
  EXPECT_EQ(target.written, dir / "a(1).txt");

  // A link planted where the file goes must not carry the write elsewhere.
  test::WriteFileBytes(dir / "victim", {'k', 'e', 'e', 'p'});
  // link.txt points at victim; the writer must treat the link as a taken name, leaving both the
  // link and victim as they were.
  std::filesystem::create_symlink(dir / "victim", dir / "link.txt");
  EXPECT_EQ(RecoverRecordTree(&r, dir / "link.txt", 0, nullptr, nullptr, t.Lister(), Gatherer()), 0);
  EXPECT_EQ(test::ReadFileBytes(dir / "victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(test::ReadFileBytes(dir / "link(1).txt"), Content(r));
}

TEST(RecoveredFileWriter, HostileChildNamesStayInsideTheDestination) {
  TempDir dir;
  FakeTree t;
  const ScanRecord top = FakeTree::Make(1, "top", true);
  t.children[1] = {FakeTree::Make(2, "..", false, 10), FakeTree::Make(3, "../../escape", false, 10),
                   FakeTree::Make(4, ".", true), FakeTree::Make(5, "a/b", true)};
  t.children[4] = {FakeTree::Make(6, "inner", false, 10)};
  t.children[5] = {FakeTree::Make(7, "inner2", false, 10)};
  // A folder listed inside itself (a corrupt log) is walked once.
  t.children[5].push_back(FakeTree::Make(5, "a/b", true));
  const auto dest = dir / "out" / "top";
  EXPECT_EQ(RecoverRecordTree(&top, dest, 0, nullptr, nullptr, t.Lister(), Gatherer()), 0);
  size_t files = 0;
  // The whole temp folder is scanned, so any file that escaped dest is counted and its path
  // relative to dest begins with "..".
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    const auto rel = std::filesystem::relative(e.path(), dest);
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << e.path();
  }
  // Four files: the two renamed escapes, inner and inner2. Folder a/b, listed inside itself, adds
  // no second copy.
  EXPECT_EQ(files, 4u);
  // Slashes become underscores; ".." becomes "__" and "." becomes "_", as the checks below show.
  EXPECT_TRUE(std::filesystem::exists(dest / "__"));
  EXPECT_TRUE(std::filesystem::exists(dest / ".._.._escape"));
  EXPECT_TRUE(std::filesystem::exists(dest / "_" / "inner"));
  EXPECT_TRUE(std::filesystem::exists(dest / "a_b" / "inner2"));
}

// ---- where files go ---------------------------------------------------------

// A folder made and removed by the test; unmounted first when mounted.
struct ScratchMount {
  // ScratchMount is declared after the TempDir, so its destructor unmounts before the folder is
  // removed.
  fs::path path;
  bool mounted = false;
  ~ScratchMount() {
    if (mounted) test::Run("umount " + test::Quote(path) + " 2>/dev/null");
  }
};

// Each case plants links or files under the chosen folder (root) or in a sibling folder, then
// recovers into a destination below root. target.root tells the writer which folder the user
// chose; nothing may land outside it or follow a link.
TEST(RecoveredFileWriter, NothingBelowTheChosenFolderLeadsOutOfIt) {
  using Plant = void (*)(const fs::path& root, const fs::path& elsewhere);
  struct Case {
    const char* what;
    Plant plant;
    const char* destination;  // below the chosen folder
    bool folderRecord;        // the record is the folder "Trip": a.jpg and "Day 1"/b.jpg
    const char* written;      // what the writer reports, below the chosen folder
    const char* lands;        // where a.jpg (or the file) is found, below the chosen folder
  } cases[] = {
      {"a link at a category folder", [](const fs::path& r, const fs::path& e) { fs::create_symlink(e, r / "photo"); },
       "photo/a.jpg", false, "photo(1)/a.jpg", "photo(1)/a.jpg"},
      {"a link at a kept folder of the tree",
       [](const fs::path& r, const fs::path& e) {
         fs::create_directories(r / "Documents");
         fs::create_symlink(e, r / "Documents" / "Work");
       },
       "Documents/Work/Old/a.jpg", false, "Documents/Work(1)/Old/a.jpg", "Documents/Work(1)/Old/a.jpg"},
      {"a dangling link at a folder",
       [](const fs::path& r, const fs::path& e) { fs::create_symlink(e / "made-there", r / "photo"); }, "photo/a.jpg",
       false, "photo(1)/a.jpg", "photo(1)/a.jpg"},
      {"a link planted as the file's name",
       [](const fs::path& r, const fs::path& e) {
         fs::create_directories(r / "photo");
         test::WriteFileBytes(e / "victim", {'k'});
         fs::create_symlink(e / "victim", r / "photo" / "a.jpg");
       },
       "photo/a.jpg", false, "photo/a(1).jpg", "photo/a(1).jpg"},
      {"a file where a folder should be",
       [](const fs::path& r, const fs::path&) { test::WriteFileBytes(r / "photo", {'k'}); }, "photo/a.jpg", false,
       "photo(1)/a.jpg", "photo(1)/a.jpg"},
      {"a link where a folder record goes", [](const fs::path& r, const fs::path& e) { fs::create_symlink(e, r / "Trip"); },
       "Trip", true, "Trip(1)", "Trip(1)/a.jpg"},
      {"a link inside the folder a folder record goes to",
       [](const fs::path& r, const fs::path& e) {
         fs::create_directories(r / "Trip");
         fs::create_symlink(e, r / "Trip" / "Day 1");
       },
       "Trip", true, "Trip", "Trip/Day 1(1)/b.jpg"},
      {"the chosen folder itself is a link (the user's choice)",
       [](const fs::path& r, const fs::path&) {
         // Here the chosen folder itself is replaced by a link to "real". Being the user's choice,
         // it is followed, and names stay unchanged.
         fs::remove(r);
         fs::create_directories(r.parent_path() / "real");
         fs::create_symlink(r.parent_path() / "real", r);
       },
       "photo/a.jpg", false, "photo/a.jpg", "photo/a.jpg"},
  };
  for (const auto& c : cases) {
    // A fresh temp folder per case keeps plants from one case out of the next.
    TempDir dir;
    const fs::path root = dir / "Rescue", elsewhere = dir / "elsewhere";
    fs::create_directories(root);
    fs::create_directories(elsewhere);
    c.plant(root, elsewhere);
    const auto before = Entries(elsewhere);

    FakeTree t;
    t.children[1] = {FakeTree::Make(2, "a.jpg", false, 3000), FakeTree::Make(3, "Day 1", true)};
    t.children[3] = {FakeTree::Make(4, "b.jpg", false, 2000)};
    // A folder record means Trip, holding a.jpg and "Day 1"/b.jpg; otherwise the record is the
    // single file a.jpg.
    const ScanRecord record = c.folderRecord ? FakeTree::Make(1, "Trip", true) : t.children[1][0];
    RecoveryTarget target;
    target.root = root;
    EXPECT_EQ(RecoverRecordTree(&record, root / c.destination, 0, nullptr, nullptr, t.Lister(), Gatherer(), &target),
              0)
        << c.what;
    // elsewhere must list the same names as before, and a planted victim keeps its single byte
    // 'k'.
    EXPECT_EQ(Entries(elsewhere), before) << c.what << ": something was written outside the chosen folder";
    if (fs::exists(elsewhere / "victim")) {
      EXPECT_EQ(test::ReadFileBytes(elsewhere / "victim"), std::vector<uint8_t>{'k'});
    }
    EXPECT_EQ(target.written, root / c.written) << c.what;
    // The expected bytes are b.jpg's when the landing path ends in b.jpg, otherwise a.jpg's.
    EXPECT_EQ(test::ReadFileBytes(root / c.lands), Content(fs::path(c.lands).filename() == "b.jpg" ? t.children[3][0]
                                                                                                   : t.children[1][0]))
        << c.what;
    // Every step below the chosen folder is a real folder, never a link.
    for (fs::path p = fs::path(c.lands).parent_path(); !p.empty(); p = p.parent_path()) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / p))) << c.what << ": " << p;
    }
  }
}

TEST(RecoveredFileWriter, TakenAndOverlongNamesNeverLoseAFile) {
  // A record holds names of up to 259 bytes; the folder holds 255.
  const std::string longStem(254, 'n');
  std::string longUtf8;
  for (int i = 0; i < 84; ++i) longUtf8 += "\xe6\x96\x87";  // 252 bytes of 3-byte characters
  std::string cutUtf8;
  // 84 characters plus ".jpeg" is 257 bytes. Cutting to 250 bytes would split a character, so 83
  // whole characters (249 bytes) plus ".jpeg" gives 254.
  for (int i = 0; i < 83; ++i) cutUtf8 += "\xe6\x96\x87";  // the most that fits before ".jpeg"
  struct Case {
    std::vector<std::string> names;     // children of one folder record, in listing order
    std::vector<std::string> expected;  // the name each one gets
  } cases[] = {
      {{"!est.txt", "!est.txt"}, {"!est.txt", "!est(1).txt"}},  // two deleted names that lost their first letter
      {{"a/b", "a\\b", "a_b"}, {"a_b", "a_b(1)", "a_b(2)"}},    // made safe to one name
      {{"photo.jpg", "photo(1).jpg", "photo.jpg"}, {"photo.jpg", "photo(1).jpg", "photo(2).jpg"}},
      {{longStem + ".jpg", longStem + ".jpg"}, {std::string(251, 'n') + ".jpg", std::string(248, 'n') + "(1).jpg"}},
      {{longUtf8 + ".jpeg"}, {cutUtf8 + ".jpeg"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeTree t;
    const ScanRecord top = FakeTree::Make(1, "F", true);
    for (size_t i = 0; i < c.names.size(); ++i) {
      // Sizes 100, 110, 120 differ, so each expected name is checked against the bytes of the
      // right child.
      t.children[1].push_back(FakeTree::Make(10 + static_cast<int>(i), c.names[i], false, 100 + 10 * i));
    }
    Calls calls;
    EXPECT_EQ(RecoverRecordTree(&top, dir / "F", 0, OnFile, &calls, t.Lister(), Gatherer()), 0) << c.names[0];
    // One entry per child proves no file was lost to a clash or a cut.
    EXPECT_EQ(Entries(dir / "F").size(), c.expected.size()) << c.names[0];
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_LE(c.expected[i].size(), 255u);
      EXPECT_EQ(test::ReadFileBytes(dir / "F" / c.expected[i]), Content(t.children[1][i])) << c.expected[i];
    }
    for (const auto& f : calls.finals) EXPECT_EQ(std::get<1>(f), 0) << std::get<2>(f);
  }
}

// ---- files that fail ---------------------------------------------------------

TEST(RecoveredFileWriter, AFileThatFailsNeverLooksWhole) {
  // Writes the first `bytes` of the file, then ends with `result`.
  const auto gatherThenEnd = [](size_t bytes, int result) -> GatherFileData {
    // Writes the first `bytes` in 1000-byte pieces, then returns `result` even when it is kOk and
    // data is missing.
    return [bytes, result](const ScanRecord& r, FileWriteFrame& frame) {
      const auto all = Content(r);
      for (size_t off = 0; off < bytes; off += 1000) {
        if (int rc = frame.Write(all.data() + off, std::min<size_t>(1000, bytes - off))) return rc;
      }
      return result;
    };
  };
  struct Case {
    const char* what;
    GatherFileData gather;
    int stopAtFile;  // the callback answers Stop at 40 % of this file
    const char* present;  // a file already in the folder, or ""
    int result;
    const char* kept;  // what stays in the folder besides `present`, or ""
    size_t keptSize;
  } cases[] = {
      {"a read error deep in the file", gatherThenEnd(5000, kErrReadFault), 0, "", kErrReadFault, "v.mp4.partial", 5000},
      {"a read error before any byte", gatherThenEnd(0, kErrReadFault), 0, "", kErrReadFault, "", 0},
      {"a chain that ends early", gatherThenEnd(6000, kOk), 0, "", kErrFileCorrupt, "v.mp4.partial", 6000},
      {"the part of an earlier try is kept too", gatherThenEnd(5000, kErrCrc), 0, "v.mp4.partial", kErrCrc,
       "v(1).mp4.partial", 5000},
      {"Stop while writing", Gatherer(), 1, "", kCancelCode, "", 0},
      {"a stop passed back by the gathering", gatherThenEnd(3000, kCancelCode), 0, "", kCancelCode, "", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeTree t;
    const ScanRecord r = FakeTree::Make(7, "v.mp4", false, 10000);
    std::set<std::string> expected;
    if (*c.present) {
      // The file already present holds "old" and must still hold it afterwards.
      test::WriteFileBytes(dir / c.present, {'o', 'l', 'd'});
      expected.insert(c.present);
    }
    if (*c.kept) expected.insert(c.kept);
    Calls calls;
    calls.stopAtFileNumber = c.stopAtFile;
    RecoveryTarget target;
    EXPECT_EQ(RecoverRecordTree(&r, dir / "v.mp4", 0, OnFile, &calls, t.Lister(), c.gather, &target), c.result)
        << c.what;
    EXPECT_EQ(Entries(dir.path()), expected) << c.what;
    // target.written stays empty when nothing is kept.
    EXPECT_EQ(target.written, *c.kept ? dir / c.kept : fs::path()) << c.what;
    if (*c.kept) {
      const auto whole = Content(r);
      EXPECT_EQ(test::ReadFileBytes(dir / c.kept), std::vector<uint8_t>(whole.begin(), whole.begin() + c.keptSize))
          << c.what;
    }
    if (*c.present) {
      EXPECT_EQ(test::ReadFileBytes(dir / c.present), (std::vector<uint8_t>{'o', 'l', 'd'})) << c.what;
    }
    // Errors are positive, while the Stop cases fall to the else branch, where no 100 % call may
    // be made at all.
    if (c.result > 0) {
      // The failure is reported once, at 100 %, under the name that was kept.
      ASSERT_EQ(calls.finals.size(), 1u) << c.what;
      EXPECT_EQ(std::get<1>(calls.finals[0]), c.result);
      // With nothing kept, the failure is reported under the file's own name.
      EXPECT_EQ(std::get<2>(calls.finals[0]), *c.kept ? c.kept : "v.mp4");
    } else {
      EXPECT_TRUE(calls.finals.empty()) << c.what;
    }
  }
}

TEST(RecoveredFileWriter, AFullDestinationLeavesNoCutFileAndGivesItsSpaceBack) {
  if (!test::IsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  ScratchMount m{dir / "small"};
  fs::create_directories(m.path);
  if (test::Run("mount -t tmpfs -o size=2m tmpfs " + test::Quote(m.path) + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  m.mounted = true;
  FakeTree t;
  // A 3 MiB file cannot fit a 2 MiB tmpfs; the 512 KiB file can, but only once the failed file's
  // blocks are released.
  const ScanRecord big = FakeTree::Make(20, "big.jpg", false, 3u << 20);
  const ScanRecord small = FakeTree::Make(21, "small.jpg", false, 512u << 10);
  RecoveryTarget target;
  target.root = m.path;
  Calls calls;
  EXPECT_EQ(RecoverRecordTree(&big, m.path / "photo" / "big.jpg", 0, OnFile, &calls, t.Lister(), Gatherer(), &target),
            kErrDiskFull);
  // The photo folder may exist, but it must hold neither a cut big.jpg nor a temporary file.
  EXPECT_TRUE(Entries(m.path / "photo").empty()) << "a cut file or a temporary file was left";
  EXPECT_TRUE(target.written.empty());
  ASSERT_FALSE(calls.finals.empty());
  EXPECT_EQ(std::get<1>(calls.finals.back()), kErrDiskFull);
  // The space of the failed file is free again for the next one.
  EXPECT_EQ(RecoverRecordTree(&small, m.path / "photo" / "small.jpg", 0, nullptr, nullptr, t.Lister(), Gatherer(),
                              &target),
            0);
  EXPECT_EQ(test::ReadFileBytes(m.path / "photo" / "small.jpg"), Content(small));
}

TEST(RecoveredFileWriter, TwoRecoveriesOfOneRecordIntoOneFolderKeepBoth) {
  TempDir dir;
  FakeTree t;
  const ScanRecord r = FakeTree::Make(5, "a.jpg", false, 20000);
  // Both recoveries are midway through their file before either ends it.
  std::latch bothWriting(2);
  const GatherFileData gather = [&bothWriting](const ScanRecord& rec, FileWriteFrame& frame) {
    const auto bytes = Content(rec);
    if (int rc = frame.Write(bytes.data(), bytes.size() / 2)) return rc;
    bothWriting.arrive_and_wait();
    return frame.Write(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
  };
  RecoveryTarget targets[2];
  int results[2] = {-1, -1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    targets[i].root = dir.path();
    threads.emplace_back([&, i] {
      // Both threads share r, t, gather and the destination path; each has its own target and
      // result slot.
      results[i] = RecoverRecordTree(&r, dir / "photo" / "a.jpg", 0, nullptr, nullptr, t.Lister(), gather, &targets[i]);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(Entries(dir / "photo"), (std::set<std::string>{"a.jpg", "a(1).jpg"}));
  // Distinct names, each holding the whole content, show that neither recovery replaced the other.
  EXPECT_NE(targets[0].written, targets[1].written);
  for (const auto& target : targets) EXPECT_EQ(test::ReadFileBytes(target.written), Content(r)) << target.written;
}

TEST(RecoveredFileWriter, NamesAreNotReplacedWhereTheFileSystemRefusesTheNoReplaceRename) {
  // ntfs-3g (FUSE) answers EINVAL to RENAME_NOREPLACE: the writer reserves
  // the name first instead.
  if (!test::IsRoot() || !test::HaveTool("mkntfs") || !test::HaveTool("ntfs-3g") || !fs::exists("/dev/fuse")) {
    GTEST_SKIP() << "needs root, mkntfs, ntfs-3g and FUSE";
  }
  TempDir dir;
  const fs::path image = dir / "n.img";
  ScratchMount m{dir / "mnt"};
  fs::create_directories(m.path);
  ASSERT_EQ(test::Run("truncate -s 8M " + test::Quote(image) + " && mkntfs -F -q " + test::Quote(image) +
                      " >/dev/null 2>&1"),
            0);
  if (test::Run("ntfs-3g " + test::Quote(image) + " " + test::Quote(m.path) + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "ntfs-3g cannot mount here";
  }
  m.mounted = true;
  FakeTree t;
  const ScanRecord r = FakeTree::Make(6, "a.jpg", false, 7000);
  // The same record is written to the same path three times; each try must take the next free
  // name, not replace an earlier one.
  for (const char* expected : {"a.jpg", "a(1).jpg", "a(2).jpg"}) {
    RecoveryTarget target;
    target.root = m.path;
    EXPECT_EQ(RecoverRecordTree(&r, m.path / "photo" / "a.jpg", 0, nullptr, nullptr, t.Lister(), Gatherer(), &target),
              0);
    EXPECT_EQ(target.written, m.path / "photo" / expected);
  }
  EXPECT_EQ(Entries(m.path / "photo"), (std::set<std::string>{"a.jpg", "a(1).jpg", "a(2).jpg"}));
  for (const char* name : {"a.jpg", "a(1).jpg", "a(2).jpg"}) {
    EXPECT_EQ(test::ReadFileBytes(m.path / "photo" / name), Content(r)) << name;
  }
}

TEST(RecoveredFileWriter, HolesStayHolesAndTheSizeIsExact) {
  TempDir dir;
  FakeTree t;
  // 64 KiB of data and 1 MiB holes: size = 64K + 1M + 1M + 64K + 1M.
  constexpr size_t kData = 64 << 10, kHole = 1 << 20;
  const ScanRecord r = FakeTree::Make(8, "sparse.vhd", false, kData + kHole + kHole + kData + kHole);
  // Record index 8 is the same as r's, so this is the same byte pattern Content gives r's first 64
  // KiB.
  const auto data = Content(FakeTree::Make(8, "x", false, kData));
  // Holes come both ways: as a hole (WriteZeros) and as zero bytes read
  // from a sparse run; the last hole offers more than the size.
  const GatherFileData gather = [&](const ScanRecord&, FileWriteFrame& frame) {
    const std::vector<uint8_t> zeros(kHole, 0);
    if (int rc = frame.Write(data.data(), kData)) return rc;
    if (int rc = frame.WriteZeros(kHole)) return rc;
    if (int rc = frame.Write(zeros.data(), zeros.size())) return rc;
    if (int rc = frame.Write(data.data(), kData)) return rc;
    // Only 1 MiB of the file is left here, so the writer must stop the 2 MiB of zeros at the size.
    return frame.WriteZeros(2 * kHole);
  };
  ASSERT_EQ(RecoverRecordTree(&r, dir / "sparse.vhd", 0, nullptr, nullptr, t.Lister(), gather), 0);
  std::vector<uint8_t> expected(r.size, 0);
  std::copy(data.begin(), data.end(), expected.begin());
  // The second data piece sits after the first piece and two 1 MiB holes.
  std::copy(data.begin(), data.end(), expected.begin() + kData + 2 * kHole);
  EXPECT_EQ(test::ReadFileBytes(dir / "sparse.vhd"), expected);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sparse.vhd").c_str(), &st), 0);
  // The two data pieces and some slack, not the three megabytes of zeros.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 2 * kData + (256u << 10));
}

TEST(RecoveryNaming, CategoriesUniqueNamesAndPatternLists) {
  struct Case {
    const char* name;
    const char* category;
  } cases[] = {{"IMG_0001.JPG", "photo"}, {"song.mp3", "audio"}, {"clip.rm", "audio"},  // audio list comes first
               {"movie.mkv", "video"},    {"paper.pdf", "document"}, {"a.tar.gz", "archive"},
               {"letter.rtf", "document"}, {"README", "others"},  {"x.weird", "others"}};
  for (const auto& c : cases) EXPECT_EQ(CategoryOf(c.name), c.category) << c.name;

  TempDir dir;
  const std::string p = (dir / "photo.jpg").string();
  // A free path comes back unchanged; a taken one gets the lowest free "(n)" before the extension,
  // or at the end when there is none.
  EXPECT_EQ(UniqueName(p), p);
  test::WriteFileBytes(p, {1});
  EXPECT_EQ(UniqueName(p), (dir / "photo(1).jpg").string());
  test::WriteFileBytes(dir / "photo(1).jpg", {1});
  EXPECT_EQ(UniqueName(p), (dir / "photo(2).jpg").string());
  test::WriteFileBytes(dir / "noext", {1});
  EXPECT_EQ(UniqueName((dir / "noext").string()), (dir / "noext(1)").string());

  FileTypeFilter f;
  // With no category chosen, every list is built, starting with the photo patterns.
  EXPECT_EQ(f.BuildPatternList().substr(0, 15), "*.bmp|*.gif|*.j");  // nothing chosen: every list
  f.SetCategory(FileCategory::kPhoto, true);
  const std::string photos = f.BuildPatternList();
  EXPECT_NE(photos.find("*.jpg"), std::string::npos);
  // Choosing photos alone leaves out audio and "*.other"; "*.other" appears only once kOther is
  // chosen.
  EXPECT_EQ(photos.find("*.other"), std::string::npos);
  EXPECT_EQ(photos.find("*.mp3"), std::string::npos);
  f.SetCategory(FileCategory::kOther, true);
  EXPECT_NE(f.BuildPatternList().find("*.other"), std::string::npos);
  FileTypeFilter t;
  t.AddExtension(".PDF");
  t.AddExtension("jpg");
  // ".PDF" and "jpg" become "*.pdf" and "*.jpg", and "*.jpg" comes first even though ".PDF" was
  // added first.
  EXPECT_EQ(t.BuildPatternList(), "*.jpg|*.pdf");
}

}  // namespace
}  // namespace aq
