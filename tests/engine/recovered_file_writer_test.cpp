#include "engine/recovered_file_writer.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/file_type_filter.h"
#include "support/test_support.h"

namespace aq {
namespace {

using test::TempDir;

// A small found tree held in memory: folder id -> children. File contents
// are a byte pattern derived from the record index.
struct FakeTree {
  std::map<int, std::vector<ScanRecord>> children;
  std::vector<std::pair<int, int>> listedDepths;  // (folder id, depth) in listing order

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
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(r.recordIndex * 31 + i);
  return v;
}

// Gathers in 1000-byte pieces; shortBy bytes are withheld at the end.
GatherFileData Gatherer(uint64_t shortBy = 0) {
  return [shortBy](const ScanRecord& r, FileWriteFrame& frame) {
    const auto bytes = Content(r);
    const size_t n = bytes.size() > shortBy ? bytes.size() - shortBy : 0;
    for (size_t off = 0; off < n; off += 1000) {
      if (int rc = frame.Write(bytes.data() + off, std::min<size_t>(1000, n - off))) return rc;
    }
    // A chain that goes on past the size must never reach the file.
    static const uint8_t extra[512] = {0xEE};
    return shortBy ? 0 : frame.Write(extra, sizeof extra);
  };
}

struct Calls {
  std::vector<std::tuple<int, int, std::string>> finals;  // (percent, error, file name) of 100 % calls
  int stopAtFileNumber = 0;                               // answer -9527 while writing this file (1-based)
  int filesStarted = 0;
  std::string lastPath;
};

int OnFile(void* user, int percent, int, int error, const char* path) {
  auto* c = static_cast<Calls*>(user);
  if (c->lastPath != path) {
    c->lastPath = path;
    ++c->filesStarted;
  }
  if (percent == 100) c->finals.emplace_back(percent, error, std::filesystem::path(path).filename().string());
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
  for (int i = 0; i < 5; ++i) t.children[1].push_back(FakeTree::Make(10 + i, "f" + std::to_string(i), false, 8000));
  Calls calls;
  calls.stopAtFileNumber = 3;
  const auto dest = dir / "F";
  EXPECT_EQ(RecoverRecordTree(&top, dest, 0, OnFile, &calls, t.Lister(), Gatherer()), kCancelCode);
  EXPECT_EQ(test::ReadFileBytes(dest / "f0"), Content(t.children[1][0]));
  EXPECT_EQ(test::ReadFileBytes(dest / "f1"), Content(t.children[1][1]));
  const auto third = test::ReadFileBytes(dest / "f2");
  EXPECT_GT(third.size(), 0u);
  EXPECT_LT(third.size(), 8000u);
  EXPECT_FALSE(std::filesystem::exists(dest / "f3"));
}

TEST(RecoveredFileWriter, ShortDataIsAnErrorAndNothingPassesTheSize) {
  TempDir dir;
  const ScanRecord r = FakeTree::Make(9, "short.jpg", false, 4096);
  Calls calls;
  FakeTree t;
  EXPECT_EQ(RecoverRecordTree(&r, dir / "x" / "short.jpg", 0, OnFile, &calls, t.Lister(), Gatherer(1000)),
            kErrFileCorrupt);
  EXPECT_EQ(std::filesystem::file_size(dir / "x" / "short.jpg"), 3096u);
  ASSERT_FALSE(calls.finals.empty());
  EXPECT_EQ(std::get<1>(calls.finals.back()), kErrFileCorrupt);

  // A full gather that offers more than the size stops exactly at the size.
  EXPECT_EQ(RecoverRecordTree(&r, dir / "full.jpg", 0, OnFile, &calls, t.Lister(), Gatherer()), 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "full.jpg"), 4096u);
}

TEST(RecoveredFileWriter, ExistingFileIsCutAndLinksAreNotFollowed) {
  TempDir dir;
  FakeTree t;
  const ScanRecord r = FakeTree::Make(3, "a.txt", false, 100);
  test::WriteFileBytes(dir / "a.txt", std::vector<uint8_t>(5000, 'x'));
  EXPECT_EQ(RecoverRecordTree(&r, dir / "a.txt", 0, nullptr, nullptr, t.Lister(), Gatherer()), 0);
  EXPECT_EQ(test::ReadFileBytes(dir / "a.txt"), Content(r));

  // A link planted where the file goes must not carry the write elsewhere.
  test::WriteFileBytes(dir / "victim", {'k', 'e', 'e', 'p'});
  std::filesystem::create_symlink(dir / "victim", dir / "link.txt");
  EXPECT_NE(RecoverRecordTree(&r, dir / "link.txt", 0, nullptr, nullptr, t.Lister(), Gatherer()), 0);
  EXPECT_EQ(test::ReadFileBytes(dir / "victim"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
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
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    const auto rel = std::filesystem::relative(e.path(), dest);
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << e.path();
  }
  EXPECT_EQ(files, 4u);
  EXPECT_TRUE(std::filesystem::exists(dest / "__"));
  EXPECT_TRUE(std::filesystem::exists(dest / ".._.._escape"));
  EXPECT_TRUE(std::filesystem::exists(dest / "_" / "inner"));
  EXPECT_TRUE(std::filesystem::exists(dest / "a_b" / "inner2"));
}

TEST(RecoveryNaming, CategoriesUniqueNamesAndPatternLists) {
  struct Case {
    const char* name;
    const char* category;
  } cases[] = {{"IMG_0001.JPG", "photo"}, {"song.mp3", "audio"}, {"clip.rm", "audio"},  // audio list comes first
               {"movie.mkv", "video"},    {"paper.pdf", "document"}, {"a.tar.gz", "archive"},
               {"README", "others"},      {"x.weird", "others"}};
  for (const auto& c : cases) EXPECT_EQ(CategoryOf(c.name), c.category) << c.name;

  TempDir dir;
  const std::string p = (dir / "photo.jpg").string();
  EXPECT_EQ(UniqueName(p), p);
  test::WriteFileBytes(p, {1});
  EXPECT_EQ(UniqueName(p), (dir / "photo(1).jpg").string());
  test::WriteFileBytes(dir / "photo(1).jpg", {1});
  EXPECT_EQ(UniqueName(p), (dir / "photo(2).jpg").string());
  test::WriteFileBytes(dir / "noext", {1});
  EXPECT_EQ(UniqueName((dir / "noext").string()), (dir / "noext(1)").string());

  FileTypeFilter f;
  EXPECT_EQ(f.BuildPatternList().substr(0, 15), "*.bmp|*.gif|*.j");  // nothing chosen: every list
  f.SetCategory(FileCategory::kPhoto, true);
  const std::string photos = f.BuildPatternList();
  EXPECT_NE(photos.find("*.jpg"), std::string::npos);
  EXPECT_EQ(photos.find("*.other"), std::string::npos);
  EXPECT_EQ(photos.find("*.mp3"), std::string::npos);
  f.SetCategory(FileCategory::kOther, true);
  EXPECT_NE(f.BuildPatternList().find("*.other"), std::string::npos);
  FileTypeFilter t;
  t.AddExtension(".PDF");
  t.AddExtension("jpg");
  EXPECT_EQ(t.BuildPatternList(), "*.jpg|*.pdf");
}

}  // namespace
}  // namespace aq
