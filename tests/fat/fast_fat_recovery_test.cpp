// The deleted-file engine on the real FAT12/16/32 images: what the scan lists
// against what mtools wrote, byte-exact recovery against the manifests'
// hashes, browsing and folder-tree recovery, the allocation map, previews,
// progress reports, and hostile images made from the real ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/recovered_file_writer.h"
#include "engine/scan_resume_index.h"
#include "fat/fast_fat_recovery.h"
#include "fat_fixture.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "support/resume_index.h"
#include "support/test_support.h"

namespace aq {
namespace {

using fattest::FixturePath;
using fattest::LoadImage;
using fattest::ManifestRow;
using fattest::ReadManifest;

// Scan logs and previews of this program go to a folder of its own.
const test::DataHome kDataHome("aq-fat-data");
// This program's resume index, over its private data home.
ScanResumeIndex& Index() {
  static test::ResumeIndex index;
  return index;
}

// What one scan logged, by "folder/path/name" as GetRecordPath gives it.
struct ScanResult {
  int rc = -1;
  size_t recordCount = 0;
  std::map<std::string, ScanRecord> files;
  std::map<std::string, ScanRecord> folders;
};

ScanResult ScanAll(CFastFatRecovery& engine) {
  ScanResult out;
  engine.UseResumeIndex(Index());
  EXPECT_EQ(Index().BeginNewScan(), kOk);
  out.rc = engine.Scan(nullptr);
  EXPECT_EQ(engine.VisitRecords([&](const ScanRecord& r) {
    std::string path;
    EXPECT_EQ(engine.GetRecordPath(&r, path), kOk);
    ++out.recordCount;
    (r.isFolder ? out.folders : out.files)[path + r.Name()] = r;
    return 0;
  }), kOk);
  return out;
}

// mtools keeps an 8.3 name in one letter case as a short entry alone (with
// case flags); the entry then shows in lower case, and a deleted one with
// "!" for its first letter. Other names have long-name entries that keep
// every character.
std::string ShownName(const std::string& name, bool deleted) {
  static const std::regex kShort(R"(^([a-z0-9_]{1,8}|[A-Z0-9_]{1,8})(\.([a-z0-9]{1,3}|[A-Z0-9]{1,3}))?$)");
  if (!std::regex_match(name, kShort)) return name;
  std::string shown = AsciiLower(name);
  if (deleted) shown[0] = '!';
  return shown;
}

// The path the scan gives a manifest row: each folder and the file as shown.
std::string ShownPath(const ManifestRow& row, const std::map<std::string, ManifestRow>& byPath) {
  std::string shown;
  for (size_t at = 1; at <= row.path.size();) {
    size_t end = row.path.find('/', at);
    if (end == std::string::npos) end = row.path.size();
    const std::string prefix = row.path.substr(0, end);
    if (!shown.empty()) shown += '/';
    shown += ShownName(row.path.substr(at, end - at), byPath.at(prefix).deleted);
    at = end + 1;
  }
  return shown;
}

std::string Sha256(const std::filesystem::path& file) {
  std::string out;
  if (test::RunCapture("sha256sum " + test::Quote(file), out) != 0) return {};
  return out.substr(0, 64);
}

struct FileReport {
  int progress, error;
  std::string path;
};
int RecordFileReport(void* user, int progress, int, int error, const char* path) {
  static_cast<std::vector<FileReport>*>(user)->push_back({progress, error, path});
  return 0;
}

struct Fixture {
  std::string name;
  std::vector<ManifestRow> rows;
  std::map<std::string, ManifestRow> byPath;
  explicit Fixture(const std::string& n) : name(n), rows(ReadManifest(n)) {
    for (const auto& r : rows) byPath[r.path] = r;
  }
};

class FastFatImageTest : public ::testing::TestWithParam<const char*> {};

// Exactly the deleted files, each with the name, size, folder path, time and
// first cluster mtools gave it; and exactly the folders that lead to them.
TEST_P(FastFatImageTest, ScanListsExactlyTheDeletedFiles) {
  const Fixture fx(GetParam());
  CFastFatRecovery engine;
  ASSERT_EQ(engine.OpenImage(FixturePath(fx.name), 1001), kOk);
  const ScanResult scan = ScanAll(engine);
  ASSERT_EQ(scan.rc, kOk);
  EXPECT_EQ(scan.recordCount, scan.files.size() + scan.folders.size()) << "a record listed twice";
  EXPECT_EQ(engine.GetRecordCount(), scan.recordCount);

  std::set<std::string> expectedFiles, expectedFolders;
  for (const auto& row : fx.rows) {
    if (row.isFolder || !row.deleted) continue;
    const std::string shown = ShownPath(row, fx.byPath);
    SCOPED_TRACE(shown);
    expectedFiles.insert(shown);
    for (size_t slash = shown.rfind('/'); slash != std::string::npos; slash = shown.rfind('/', slash - 1)) {
      expectedFolders.insert(shown.substr(0, slash));
      if (slash == 0) break;
    }
    const auto it = scan.files.find(shown);
    ASSERT_NE(it, scan.files.end());
    const ScanRecord& r = it->second;
    EXPECT_EQ(r.size, row.size);
    EXPECT_EQ(static_cast<uint32_t>(r.id), row.firstCluster);
    EXPECT_EQ(r.modified, fattest::ParseIsoTime(row.mtime));
    EXPECT_EQ(r.accessed, fattest::ParseIsoDate(row.mtime));
    EXPECT_NE(r.created, 0u);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_EQ(r.source, kSourceFastFat);
    EXPECT_EQ(+r.driveLetter, 1001);
    EXPECT_NE(r.entrySector, 0u);
    // Only the photo whose first cluster a later file took fails its check.
    EXPECT_EQ(r.contentOk, row.path == "/victim.jpg" ? 0 : 1);
  }
  std::set<std::string> listedFiles, listedFolders;
  for (const auto& [path, r] : scan.files) listedFiles.insert(path);
  for (const auto& [path, r] : scan.folders) listedFolders.insert(path);
  EXPECT_EQ(listedFiles, expectedFiles);
  EXPECT_EQ(listedFolders, expectedFolders);
  for (const auto& [path, r] : scan.folders) {
    SCOPED_TRACE(path);
    const auto row = std::find_if(fx.rows.begin(), fx.rows.end(),
                                  [&](const ManifestRow& m) { return m.isFolder && ShownPath(m, fx.byPath) == path; });
    ASSERT_NE(row, fx.rows.end());
    EXPECT_EQ(r.deleted, row->deleted ? 1 : 0);
    EXPECT_EQ(static_cast<uint32_t>(r.id), row->firstCluster);
    EXPECT_EQ(r.size, 0u);
  }
}

// Every deleted file whose clusters were not reused comes back byte for byte
// (the two large FAT32 files of zeros included); a file whose clusters a
// later file took is written only as far as its chain now goes and reported
// as corrupt, never padded; the image itself is not changed.
TEST_P(FastFatImageTest, RecoveryIsByteExactAndLeavesTheImageAlone) {
  const Fixture fx(GetParam());
  const auto imagePath = FixturePath(fx.name);
  CFastFatRecovery engine;
  ASSERT_EQ(engine.OpenImage(imagePath, 1001), kOk);
  const ScanResult scan = ScanAll(engine);
  ASSERT_EQ(scan.rc, kOk);
  std::vector<FileReport> reports;
  EXPECT_EQ(engine.SetCallbacks(nullptr, RecordFileReport, &reports, 100), kOk);

  test::TempDir out;
  int exact = 0;
  for (const auto& row : fx.rows) {
    if (row.isFolder || !row.deleted) continue;
    const std::string shown = ShownPath(row, fx.byPath);
    SCOPED_TRACE(shown);
    const ScanRecord& r = scan.files.at(shown);
    const auto target = out / ("file" + std::to_string(r.recordIndex));
    reports.clear();
    RecoveryTarget place;
    const int rc = engine.RecoverRecord(&r, target, SeparatorCount(out.path().string()), &place);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().progress, 100);
    EXPECT_EQ(reports.back().error, rc);
    // A whole file has its name; the part of a corrupt one is kept apart.
    EXPECT_EQ(place.written, rc == kOk ? target : std::filesystem::path(target.string() + ".partial"));
    const uint64_t written = std::filesystem::file_size(place.written);
    EXPECT_LE(written, row.size);
    if (!row.overwritten) {
      EXPECT_EQ(rc, kOk);
      EXPECT_EQ(Sha256(target), row.sha256);
      ++exact;
    } else if (row.path == "/victim.jpg") {
      // Its first clusters now belong to /Neu/fresh.txt, whose chain ends
      // before the photo's size.
      EXPECT_EQ(rc, kErrFileCorrupt);
      EXPECT_LT(written, row.size);
    }
  }
  EXPECT_GE(exact, 13);
  EXPECT_EQ(test::ReadFileBytes(imagePath), LoadImage(fx.name));
}

// The photo listing leaves out the photo whose first cluster holds other
// data now, as the root folder's listing does; the document listing has
// every deleted document.
TEST_P(FastFatImageTest, TypeListingsHideTheOverwrittenPhoto) {
  const Fixture fx(GetParam());
  CFastFatRecovery engine;
  ASSERT_EQ(engine.OpenImage(FixturePath(fx.name), 1), kOk);
  ASSERT_EQ(ScanAll(engine).rc, kOk);

  std::vector<ScanRecord> photos;
  EXPECT_EQ(engine.ListByType(ImageTypeList, photos), 1);
  std::set<std::string> names;
  for (const auto& r : photos) names.insert(r.Name());
  EXPECT_EQ(names, (std::set<std::string>{"!hoto001.jpg", "!ortrait.jpg", "!unset.jpg", "写真.jpg", "!oliday.jpg"}));

  std::vector<ScanRecord> root;
  ASSERT_EQ(engine.ListFolder(nullptr, 0, root), kOk);
  for (const auto& r : root) EXPECT_NE(r.Name(), "!ictim.jpg");
  EXPECT_TRUE(std::any_of(root.begin(), root.end(), [](const ScanRecord& r) { return r.Name() == "deleted_root.txt"; }));
}

INSTANTIATE_TEST_SUITE_P(Images, FastFatImageTest, ::testing::ValuesIn(fattest::kImageNames));

// Browsing the log: a folder's children under its depth, file counts of a
// subtree, and a deleted folder recovered whole, breadth first, into the
// destination with the same layout.
TEST(FastFatRecovery, BrowseAndRecoverAFolderTree) {
  const Fixture fx("fat16");
  CFastFatRecovery engine;
  ASSERT_EQ(engine.OpenImage(FixturePath(fx.name), 1), kOk);
  const ScanResult scan = ScanAll(engine);
  ASSERT_EQ(scan.rc, kOk);

  const ScanRecord trash = scan.folders.at("Trash");
  EXPECT_EQ(engine.FolderDepth(static_cast<uint32_t>(trash.id)), 1);
  EXPECT_EQ(engine.FolderDepth(static_cast<uint32_t>(scan.folders.at("Trash/!nner/!eeper").id)), 3);
  std::vector<ScanRecord> children;
  ASSERT_EQ(engine.ListFolder(&trash, 1, children), kOk);
  std::vector<std::string> names;
  for (const auto& r : children) names.push_back(r.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"!oliday.jpg", "old_notes.txt", "!nner"}));  // files first
  int count = -1;
  ASSERT_EQ(engine.CountFolderFiles(&trash, 1, &count), kOk);
  EXPECT_EQ(count, 5);
  ASSERT_EQ(engine.CountFolderFiles(nullptr, 0, &count), kOk);
  EXPECT_EQ(count, static_cast<int>(scan.files.size()));
  EXPECT_EQ(engine.ListFolder(nullptr, 1, children), kErrInvalidParameter);

  test::TempDir out;
  const auto dest = out / "Trash";
  ASSERT_EQ(engine.RecoverRecord(&trash, dest, SeparatorCount(out.path().string())), kOk);
  for (const auto& [path, row] : fx.byPath) {
    if (path.rfind("/Trash/", 0) != 0 || row.isFolder) continue;
    SCOPED_TRACE(path);
    const std::string shown = ShownPath(row, fx.byPath);
    EXPECT_EQ(Sha256(out.path() / shown), row.sha256);
  }
}

// The allocation map marks the live files' and folders' clusters and leaves
// the deleted ones clear; the free extents cover exactly the clear bits.
TEST(FastFatRecovery, AllocationMapAndFreeExtents) {
  const Fixture fx("fat16");
  CFastFatRecovery engine;
  ASSERT_EQ(engine.OpenImage(FixturePath(fx.name), 1), kOk);
  ASSERT_EQ(engine.BuildAllocationMap(), kOk);
  const auto& map = engine.allocationMap();
  const FatGeometry& g = engine.volume().geometry();
  ASSERT_EQ(+map.size(), ((g.totalSectors - g.dataStartSector) / g.sectorsPerCluster) / 8);
  const auto isSet = [&](uint32_t c) { return ((map[(c - 2) / 8] >> ((c - 2) % 8)) & 1) != 0; };
  std::set<uint32_t> live;
  for (const auto& row : fx.rows) {
    if (row.deleted) continue;
    for (uint32_t c : row.Clusters()) live.insert(c);
  }
  for (const auto& row : fx.rows) {
    for (uint32_t c : row.Clusters()) EXPECT_EQ(isSet(c), live.count(c) != 0) << row.path << " cluster " << c;
  }

  uint64_t freeBits = 0;
  for (uint64_t i = 0; i < map.size() * 8; ++i) freeBits += ((map[i / 8] >> (i % 8)) & 1) == 0;
  uint64_t sector = 0, length = 0, total = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    ASSERT_EQ(engine.NextFreeExtent(&sector, &length), 1);
    if (length == 0) break;
    const uint64_t first = (sector - g.dataStartSector) / g.sectorsPerCluster + 2;
    EXPECT_FALSE(isSet(static_cast<uint32_t>(first)));
    EXPECT_LE(sector + length, g.volumeSectors);
    total += length;
    sector += length;
  }
  EXPECT_EQ(total, freeBits * g.sectorsPerCluster);
  sector = g.volumeSectors + 10;
  ASSERT_EQ(engine.NextFreeExtent(&sector, &length), 1);
  EXPECT_EQ(sector, g.volumeSectors);
  EXPECT_EQ(length, 0u);
}

// Previews: a photo goes to "tmp.jpg" in the scan-log folder, a document
// under its own (safe) name, and a type without a preview file to memory.
TEST(FastFatRecovery, ExtractForPreview) {
  const Fixture fx("fat12");
  CFastFatRecovery engine;
  ASSERT_EQ(engine.OpenImage(FixturePath(fx.name), 1), kOk);
  const ScanResult scan = ScanAll(engine);
  ASSERT_EQ(scan.rc, kOk);
  struct Case {
    const char* shown;
    const char* manifestPath;
    const char* previewFile;  // empty: delivered to memory
  };
  const Case cases[] = {
      {"Fotos_Großmutter/!ortrait.jpg", "/Fotos_Großmutter/portrait.jpg", "tmp.jpg"},
      {"Documents/old_report.pdf", "/Documents/old_report.pdf", "old_report.pdf"},
      {"deleted_root.txt", "/deleted_root.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const ScanRecord& r = scan.files.at(c.shown);
    const ManifestRow& row = fx.byPath.at(c.manifestPath);
    std::filesystem::path path;
    std::vector<uint8_t> memory(1000, 0xAA);
    unsigned count = static_cast<unsigned>(memory.size());
    ASSERT_EQ(engine.ExtractForPreview(&r, path, memory.data(), &count, nullptr, nullptr), kOk);
    if (*c.previewFile) {
      EXPECT_EQ(path, ScanLogRoot() / c.previewFile);
      EXPECT_EQ(Sha256(path), row.sha256);
      EXPECT_EQ(count, 0u);
    } else {
      EXPECT_TRUE(path.empty());
      ASSERT_EQ(count, 1000u);
      const auto bytes = test::ReadFileBytes(FixturePath(fx.name));
      // The file's first 1000 bytes as they lie in its first clusters.
      const auto raw = fattest::ReadRawGeometry(LoadImage(fx.name));
      const size_t at = (raw.dataStartSector + size_t{row.firstCluster - 2} * raw.sectorsPerCluster) * raw.bytesPerSector;
      EXPECT_TRUE(std::equal(memory.begin(), memory.end(), bytes.begin() + static_cast<long>(at)));
    }
  }
}

// Progress as the scan worker sees it: 1 first, then a report every five
// seconds between folders (scale 100 counts up with a countdown, scale 9
// from 21), then 80 and 100. A Stop ends the walk, and the folders found so
// far are still logged, so every file logged keeps its folder.
TEST(FastFatRecovery, ProgressReportsAndStop) {
  struct Call {
    int progress, scale, extra;
    bool operator==(const Call&) const = default;
  };
  struct Log {
    std::vector<Call> calls;
    int stopAt = -1;  // answer the cancel code at this call
  };
  const auto onScan = [](void* user, int progress, int scale, int extra, int, int, int, int, int, int, int) {
    auto* log = static_cast<Log*>(user);
    log->calls.push_back({progress, scale, extra});
    return static_cast<int>(log->calls.size()) - 1 == log->stopAt ? kCancelCode : 0;
  };
  // Folder walks that end 3, 6 and 12 seconds after the start, the rest at once.
  const auto clock = [] {
    auto readings = std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{0, 3000, 6000, 12000});
    auto next = std::make_shared<size_t>(0);
    return [readings, next] {
      const uint64_t t = readings->at(std::min(*next, readings->size() - 1));
      ++*next;
      return t;
    };
  };
  struct Case {
    int scale, stopAt, result;
    std::vector<Call> calls;
  };
  const std::vector<Case> cases = {
      {100, -1, kOk, {{1, 100, -1}, {2, 100, 99}, {3, 100, 98}, {80, 100, 10}, {100, 100, 0}}},
      {9, -1, kOk, {{1, 9, -1}, {21, 9, -1}, {22, 9, -1}, {80, 9, 10}, {100, 9, 0}}},
      {50, -1, kOk, {{1, 50, -1}, {80, 50, 10}, {100, 50, 0}}},
      {100, 1, kCancelCode, {{1, 100, -1}, {2, 100, 99}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " stop " << c.stopAt);
    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(FixturePath("fat12"), 1), kOk);
    engine.SetTickSource(clock());
    Log log;
    log.stopAt = c.stopAt;
    EXPECT_EQ(engine.SetCallbacks(onScan, nullptr, &log, c.scale), kOk);
    const ScanResult scan = ScanAll(engine);
    EXPECT_EQ(scan.rc, c.result);
    EXPECT_EQ(log.calls, c.calls);
    if (c.result == kCancelCode) {
      // Only the first folders were walked; what they held is listed with its folders.
      EXPECT_LT(scan.files.size(), 15u);
      EXPECT_FALSE(scan.files.empty());
      for (const auto& [path, r] : scan.files) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) { EXPECT_TRUE(scan.folders.count(path.substr(0, slash))) << path; }
      }
    }
  }
}

// Two scans on one engine within the same minute and log folder: the second
// replaces the first log instead of continuing it.
TEST(FastFatRecovery, ScanAgainReplacesTheLog) {
  CFastFatRecovery engine;
  ASSERT_EQ(engine.OpenImage(FixturePath("fat12"), 1), kOk);
  engine.UseResumeIndex(Index());
  EXPECT_EQ(Index().BeginNewScan(), kOk);
  ASSERT_EQ(engine.Scan(nullptr), kOk);
  const uint64_t first = engine.GetRecordCount();
  ASSERT_EQ(engine.Scan(nullptr), kOk);
  uint64_t visited = 0;
  EXPECT_EQ(engine.VisitRecords([&](const ScanRecord&) {
    ++visited;
    return 0;
  }), kOk);
  EXPECT_EQ(visited, first);
}

// ---- hostile images --------------------------------------------------------

size_t EntryOf(const std::vector<uint8_t>& image, const ManifestRow& row) {
  return fattest::FindShortEntry(image, row.firstCluster, static_cast<uint32_t>(row.size), row.isFolder);
}
// Byte offset of the ".." entry of a folder's first cluster.
size_t DotDotOf(const std::vector<uint8_t>& image, uint32_t cluster) {
  const auto g = fattest::ReadRawGeometry(image);
  return (g.dataStartSector + size_t{cluster - 2} * g.sectorsPerCluster) * g.bytesPerSector + 32;
}

// Every entry below root, relative to it.
std::set<std::string> TreeBelow(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.insert(e.path().lexically_relative(root).string());
  }
  return out;
}

struct HostileCase {
  const char* what;
  const char* image;
  std::function<void(std::vector<uint8_t>&, const Fixture&)> damage;
  std::function<void(CFastFatRecovery&, const ScanResult&, const Fixture&)> check;
};

// Each damaged image is scanned and everything it lists is recovered: as
// single files, and as whole folder trees from the root list. Nothing may
// crash, hang, read or write outside its bounds, or land outside the
// destination, and the image stays as it was.
TEST(FastFatRecovery, HostileImages) {
  const std::vector<HostileCase> cases = {
      {"long names holding '/' and '..'", "fat16",
       [](std::vector<uint8_t>& img, const Fixture& fx) {
         ASSERT_TRUE(fattest::SetLongName(img, EntryOf(img, fx.byPath.at("/Trash/old_notes.txt")), u"../../x.txt"));
         ASSERT_TRUE(fattest::SetLongName(img, EntryOf(img, fx.byPath.at("/Trash")), u".."));
         ASSERT_TRUE(fattest::SetLongName(img, EntryOf(img, fx.byPath.at("/deleted_root.txt")), u"a/../../../b"));
       },
       [](CFastFatRecovery&, const ScanResult& scan, const Fixture&) {
         // The records keep the names as found.
         EXPECT_TRUE(scan.files.count("../../../x.txt"));
         EXPECT_TRUE(scan.folders.count(".."));
         EXPECT_TRUE(scan.files.count("a/../../../b"));
       }},
      {"a deleted file's chain loops", "fat12",
       [](std::vector<uint8_t>& img, const Fixture& fx) {
         const auto& row = fx.byPath.at("/deleted_root.txt");
         fattest::SetFatEntry(img, row.firstCluster, row.firstCluster + 1);
         fattest::SetFatEntry(img, row.firstCluster + 1, row.firstCluster);
       },
       [](CFastFatRecovery& engine, const ScanResult& scan, const Fixture&) {
         test::TempDir out;
         const auto& r = scan.files.at("deleted_root.txt");
         EXPECT_EQ(engine.RecoverRecord(&r, out / "f", 0), kErrFileCorrupt);
         EXPECT_FALSE(std::filesystem::exists(out / "f"));
         EXPECT_EQ(std::filesystem::file_size(out / "f.partial"), 2u * 512);
       }},
      {"a live folder's chain loops", "fat32",
       [](std::vector<uint8_t>& img, const Fixture& fx) {
         const auto clusters = fx.byPath.at("/Documents").Clusters();
         ASSERT_EQ(+clusters.size(), 3u);
         fattest::SetFatEntry(img, clusters.back(), clusters.front());
       },
       [](CFastFatRecovery&, const ScanResult& scan, const Fixture&) {
         EXPECT_TRUE(scan.files.count("Documents/old_report.pdf"));
         EXPECT_TRUE(scan.files.count("Documents/!ackup.zip"));
         EXPECT_EQ(scan.recordCount, scan.files.size() + scan.folders.size());
       }},
      {"folders that name their ancestors", "fat16",
       [](std::vector<uint8_t>& img, const Fixture& fx) {
         // /Trash/inner/deeper's entry names /Trash, so that /Trash and
         // /Trash/inner become each other's parents; the live "Tag 1"
         // folder's ".." names itself.
         const auto& deeper = fx.byPath.at("/Trash/inner/deeper");
         fattest::SetEntryFirstCluster(img, EntryOf(img, deeper), fx.byPath.at("/Trash").firstCluster);
         const auto& tag1 = fx.byPath.at("/Fotos_Großmutter/Urlaub 2019/Tag 1");
         fattest::SetEntryFirstCluster(img, DotDotOf(img, tag1.firstCluster), tag1.firstCluster);
       },
       [](CFastFatRecovery&, const ScanResult& scan, const Fixture&) {
         // Everything but the two files of the folder no entry leads to any more.
         EXPECT_EQ(scan.files.size(), 13u);
       }},
      {"clusters beyond the volume", "fat16",
       [](std::vector<uint8_t>& img, const Fixture& fx) {
         fattest::SetEntryFirstCluster(img, EntryOf(img, fx.byPath.at("/PHOTO001.JPG")), 0xFFF0);
         fattest::SetEntryFirstCluster(img, EntryOf(img, fx.byPath.at("/Trash")), 0xFFF0);
       },
       [](CFastFatRecovery& engine, const ScanResult& scan, const Fixture&) {
         const auto& r = scan.files.at("!hoto001.jpg");
         EXPECT_EQ(static_cast<uint32_t>(r.id), 0xFFF0u);
         EXPECT_FALSE(scan.folders.count("Trash"));
         test::TempDir out;
         EXPECT_EQ(engine.RecoverRecord(&r, out / "f", 0), kErrFileCorrupt);
         EXPECT_TRUE(std::filesystem::is_empty(out.path())) << "nothing was read, nothing is kept";
         // The chain cannot even start: the place is the entry's first cluster.
         EXPECT_EQ(engine.LastFailurePlace(), "cluster 65520");
       }},
      {"a size beyond the volume", "fat12",
       [](std::vector<uint8_t>& img, const Fixture& fx) {
         fattest::SetEntrySize(img, EntryOf(img, fx.byPath.at("/deleted_root.txt")), 0xFFFFFFFF);
       },
       [](CFastFatRecovery& engine, const ScanResult& scan, const Fixture& fx) {
         const auto& r = scan.files.at("deleted_root.txt");
         EXPECT_EQ(r.size, 0xFFFFFFFFu);
         test::TempDir out;
         EXPECT_EQ(engine.RecoverRecord(&r, out / "f", 0), kErrFileCorrupt);
         EXPECT_FALSE(std::filesystem::exists(out / "f"));
         const uint64_t kept = std::filesystem::file_size(out / "f.partial");
         EXPECT_LT(kept, 1474560u);
         // The chain broke after the last cluster whose bytes were kept.
         const uint64_t clusters = kept / static_cast<uint64_t>(r.clusterBytes);
         ASSERT_GT(clusters, 0u);
         EXPECT_EQ(engine.LastFailurePlace(),
                   "cluster " + std::to_string(fx.byPath.at("/deleted_root.txt").firstCluster + clusters - 1));
       }},
      {"FAT32 entries whose high cluster word was cleared", "fat32",
       [](std::vector<uint8_t>& img, const Fixture& fx) {
         for (const char* p : {"/PHOTO001.JPG", "/deleted_root.txt", "/Trash"}) {
           fattest::ClearHighClusterWord(img, EntryOf(img, fx.byPath.at(p)));
         }
       },
       [](CFastFatRecovery& engine, const ScanResult& scan, const Fixture& fx) {
         // The photo's JPEG header is found one high word up; a text file has
         // no signature to look for and keeps its cleared word; the folder is
         // found by its "." and ".." and keeps its files.
         const auto& photo = scan.files.at("!hoto001.jpg");
         EXPECT_EQ(static_cast<uint32_t>(photo.id), fx.byPath.at("/PHOTO001.JPG").firstCluster);
         EXPECT_EQ(static_cast<uint32_t>(scan.files.at("deleted_root.txt").id),
                   fx.byPath.at("/deleted_root.txt").firstCluster & 0xFFFF);
         EXPECT_EQ(static_cast<uint32_t>(scan.folders.at("Trash").id), fx.byPath.at("/Trash").firstCluster);
         EXPECT_TRUE(scan.files.count("Trash/!nner/!eeper/Ärger.txt"));
         test::TempDir out;
         ASSERT_EQ(engine.RecoverRecord(&photo, out / "p", 0), kOk);
         EXPECT_EQ(Sha256(out / "p"), fx.byPath.at("/PHOTO001.JPG").sha256);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fixture fx(c.image);
    auto image = LoadImage(fx.name);
    c.damage(image, fx);
    if (HasFatalFailure()) return;
    const auto path = fattest::WriteScratchImage(std::string(fx.name) + "-hostile.img", image);
    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImage(path, 1), kOk);
    const ScanResult scan = ScanAll(engine);
    ASSERT_EQ(scan.rc, kOk);
    c.check(engine, scan, fx);

    test::TempDir root;
    const auto dest = root / "out";
    std::filesystem::create_directory(dest);
    const int base = SeparatorCount(dest.string());
    std::vector<ScanRecord> top;
    ASSERT_EQ(engine.ListFolder(nullptr, 0, top), kOk);
    // Damaged files may fail; what matters is where anything was written.
    for (const auto& r : top) (void)engine.RecoverRecord(&r, dest / MakeSafeName(r.Name()), base);
    for (const auto& [p, r] : scan.files) {
      // Damaged files may fail; what matters is where anything was written.
      (void)engine.RecoverRecord(&r, dest / "files" / std::to_string(r.recordIndex), base);
    }
    for (const auto& entry : TreeBelow(root.path())) {
      EXPECT_EQ(entry.rfind("out", 0), 0u) << entry;
    }
    EXPECT_EQ(test::ReadFileBytes(path), image);
  }
}

}  // namespace
}  // namespace aq
