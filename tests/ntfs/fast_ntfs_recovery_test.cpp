// The deleted-file engine on the NTFS images ntfs-3g made: what the scan
// lists against the manifests, byte-exact recovery, browsing, free extents
// against $Bitmap and ntfscluster, previews, stop answers, and hostile
// images made by changing one field of a real record.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/recovered_file_writer.h"
#include "engine/scan_resume_index.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "ntfs_fixture.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "support/resume_index.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::LoadFixture;

// Scan logs and previews of this program go to a folder of its own.
const test::DataHome kDataHome("aq-ntfs-data");
// This program's resume index, over its private data home.
ScanResumeIndex& Index() {
  static test::ResumeIndex index;
  return index;
}

constexpr char16_t kImageKey = 1001;

// One scan: its result and every logged record by "folder/path/name".
struct Scanned {
  std::unique_ptr<CFastNtfsRecovery> engine = std::make_unique<CFastNtfsRecovery>();
  int openResult = -1;
  int scanResult = -1;
  std::map<std::string, ScanRecord> files;
  std::map<std::string, ScanRecord> folders;
};

// beforeScan runs between the open and the scan. With a sector count, the
// volume is the range from startSector on (a partition inside a disk image).
std::unique_ptr<Scanned> ScanImage(const fs::path& image, const std::function<void()>& beforeScan = {},
                                   uint64_t startSector = 0, uint64_t sectorCount = 0) {
  auto s = std::make_unique<Scanned>();
  s->openResult = sectorCount ? s->engine->OpenImageRange(image, startSector, sectorCount, kImageKey)
                              : s->engine->OpenImage(image, kImageKey);
  if (beforeScan) beforeScan();
  s->engine->UseResumeIndex(Index());
  EXPECT_EQ(Index().BeginNewScan(), kOk);
  s->scanResult = s->engine->Scan(nullptr);
  EXPECT_EQ(s->engine->VisitRecords([&](const ScanRecord& r) {
    std::string path;
    EXPECT_EQ(s->engine->GetRecordPath(&r, path), kOk);
    auto& into = r.isFolder ? s->folders : s->files;
    EXPECT_TRUE(into.emplace(path + r.Name(), r).second) << "logged twice: " << path + r.Name();
    return 0;
  }), kOk);
  return s;
}

// Every file reachable from the root by browsing, by path, each reached once.
std::map<std::string, ScanRecord> BrowseFiles(CFastNtfsRecovery& engine) {
  std::map<std::string, ScanRecord> out;
  std::function<void(const ScanRecord*, int, const std::string&)> walk = [&](const ScanRecord* folder, int depth,
                                                                             const std::string& prefix) {
    std::vector<ScanRecord> children;
    ASSERT_EQ(engine.ListFolder(folder, depth, children), kOk);
    for (const ScanRecord& c : children) {
      const std::string path = prefix + c.Name();
      if (c.isFolder) {
        ASSERT_LT(depth, 64) << "browsing does not end at " << path;
        walk(&c, depth + 1, path + "/");
      } else {
        EXPECT_TRUE(out.emplace(path, c).second) << "reached twice: " << path;
      }
    }
  };
  walk(nullptr, 0, "");
  return out;
}

// record -> created, modified, accessed
std::map<uint64_t, std::array<uint64_t, 3>> LoadFileTimes(const std::string& name) {
  std::map<uint64_t, std::array<uint64_t, 3>> out;
  std::ifstream in(fs::path(AQ_FIXTURE_DIR) / "ntfs" / (name + ".fntimes"));
  uint64_t record, c, m, a;
  while (in >> record >> c >> m >> a) out[record] = {c, m, a};
  return out;
}

uint64_t FreeClustersByNtfscluster(const std::string& name) {
  std::ifstream in(fs::path(AQ_FIXTURE_DIR) / "ntfs" / (name + ".free"));
  std::string key;
  uint64_t value = 0;
  in >> key >> value;
  EXPECT_EQ(key, "free_clusters") << name;
  return value;
}

// The path the scan shows a deleted file under: the folder whose record was
// reused becomes "LostFolder<n>".
std::string ExpectedPath(const test::Fixture& fx, const std::string& path) {
  for (const std::string& c : fx.comments) {
    std::istringstream in(c);
    std::string key;
    uint64_t record = 0;
    if (in >> key >> record && key == "reused-folder") {
      const std::string folder = [&] {
        for (const auto& r : fx.rows)
          if (r.kind == 'd' && r.record == record && r.deleted) return r.path;
        return std::string();
      }();
      if (!folder.empty() && path.rfind(folder + "/", 0) == 0) {
        return "LostFolder" + std::to_string(record) + path.substr(folder.size());
      }
    }
  }
  return path;
}

// Packed record fields are copied before a test macro binds a reference.
template <typename T>
T Field(T value) {
  return value;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The record at a number, read straight from the image and repaired.
std::vector<uint8_t> RawRecord(NtfsVolume& volume, uint64_t number) {
  std::vector<uint8_t> rec;
  EXPECT_EQ(volume.ReadRecordByNumber(number, rec), 0);
  return rec;
}

// A deleted file whose name did not survive: ntfs-3g removed it together
// with the extension record that held it. The scan cannot name it, so it is
// not listed; the test checks that the image really has no name for it.
bool HasNoNameLeft(NtfsVolume& volume, uint64_t number) {
  auto own = RawRecord(volume, number);
  if (FindAttribute(ByteView(own.data(), own.size()), own.size(), kAttrFileName)) return false;
  for (uint64_t n = 0; n < 4096; ++n) {
    std::vector<uint8_t> rec;
    if (volume.ReadRecordByNumber(n, rec) != 0) continue;
    const ByteView v(rec.data(), rec.size());
    if (ReadRecordHeader(v).baseRecord == number && FindAttribute(v, rec.size(), kAttrFileName)) return false;
  }
  return true;
}

constexpr const char* kImages[] = {"ntfs-basic", "ntfs-attrlist", "ntfs-4k", "ntfs-stale"};

// The scan lists exactly the deleted files (free records that are not
// folders, never the system records 0 to 11) under their long names, with
// the sizes of their data, the times of their first $FILE_NAME and the
// folders they were deleted from; every folder on the way is listed once,
// and every file can be reached from the root by browsing.
TEST(FastNtfsRecovery, ScanListsEveryDeletedFileWithItsNameSizeTimesAndFolder) {
  for (const char* image : kImages) {
    SCOPED_TRACE(image);
    const auto& fx = LoadFixture(image);
    auto v = test::OpenImageVolume(fx.image);
    ASSERT_EQ(v->openResult, 0);
    const auto times = LoadFileTimes(image);
    auto s = ScanImage(fx.image);
    ASSERT_EQ(s->openResult, kOk);
    ASSERT_EQ(s->scanResult, kOk);

    std::set<std::string> expectedFolders;
    size_t expectedFiles = 0;
    for (const auto& row : fx.rows) {
      if (row.kind != 'f' || !row.deleted) continue;
      if (HasNoNameLeft(v->volume, row.record)) continue;
      ++expectedFiles;
      const std::string path = ExpectedPath(fx, row.path);
      SCOPED_TRACE(path);
      auto it = s->files.find(path);
      ASSERT_NE(it, s->files.end()) << "not listed";
      const ScanRecord& r = it->second;
      EXPECT_EQ(r.Name(), BaseName(row.path));
      EXPECT_EQ(Field(r.size), row.size);
      EXPECT_EQ(static_cast<uint64_t>(r.id), row.record);
      EXPECT_EQ(Field(r.deleted), 1);
      EXPECT_EQ(Field(r.source), kSourceFastNtfs);
      EXPECT_EQ(Field(r.driveLetter), kImageKey);
      EXPECT_EQ(static_cast<uint64_t>(r.clusterBytes), fx.geometry.at("cluster_size"));
      ASSERT_TRUE(times.count(row.record));
      EXPECT_EQ(Field(r.created), times.at(row.record)[0]);
      EXPECT_EQ(Field(r.modified), times.at(row.record)[1]);
      EXPECT_EQ(Field(r.accessed), times.at(row.record)[2]);
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        expectedFolders.insert(path.substr(0, slash));
      }
    }
    EXPECT_EQ(s->files.size(), expectedFiles);
    // Whatever is listed is a free, non-folder record past the system files.
    for (const auto& [path, r] : s->files) {
      auto rec = RawRecord(v->volume, static_cast<uint64_t>(r.id));
      EXPECT_GT(Field(r.id), 11) << path;
      EXPECT_EQ(ReadRecordHeader(ByteView(rec.data(), rec.size())).flags, 0) << path;
    }

    std::set<std::string> folders;
    for (const auto& [path, r] : s->folders) {
      folders.insert(path);
      // A lost folder itself; the folders in one are real folders.
      if (path.rfind("LostFolder", 0) == 0 && path.find('/') == std::string::npos) {
        EXPECT_EQ(Field(r.clusterBytes), -1) << path;
        EXPECT_EQ(Field(r.deleted), 1) << path;
        continue;
      }
      for (const auto& row : fx.rows) {
        if (row.kind == 'd' && ExpectedPath(fx, row.path) == path) {
          EXPECT_EQ(Field(r.deleted), row.deleted ? 1 : 0) << path;
        }
      }
    }
    EXPECT_EQ(folders, expectedFolders);

    const auto browsed = BrowseFiles(*s->engine);
    EXPECT_EQ(browsed.size(), s->files.size());
    for (const auto& [path, r] : s->files) EXPECT_TRUE(browsed.count(path)) << "not reachable: " << path;
  }
}

// Recovery writes every deleted file whose clusters were not reused exactly
// as it was (resident, non-resident, compressed, in deleted folders), folder
// recovery writes the whole tree, and the image is not changed.
TEST(FastNtfsRecovery, RecoversDeletedFilesByteExactAndLeavesTheImageAlone) {
  size_t recovered = 0;
  for (const char* image : kImages) {
    SCOPED_TRACE(image);
    const auto& fx = LoadFixture(image);
    const auto before = test::ReadFileBytes(fx.image);
    auto s = ScanImage(fx.image);
    ASSERT_EQ(s->scanResult, kOk);
    test::TempDir out;
    for (const auto& row : fx.rows) {
      if (row.kind != 'f' || !row.deleted || row.icat != "1") continue;
      const std::string path = ExpectedPath(fx, row.path);
      SCOPED_TRACE(path);
      auto it = s->files.find(path);
      ASSERT_NE(it, s->files.end());
      const fs::path target = out / ("files/" + path);
      ASSERT_EQ(s->engine->RecoverRecord(&it->second, target, SeparatorCount(out.path().string())), kOk);
      const auto bytes = test::ReadFileBytes(target);
      EXPECT_EQ(bytes.size(), row.size);
      EXPECT_EQ(test::Sha256Hex(bytes), row.sha256);
      ++recovered;
    }

    // Every top-level folder recovered as a tree gives the same files.
    const fs::path tree = out / "tree";
    fs::create_directories(tree);
    std::vector<ScanRecord> top;
    ASSERT_EQ(s->engine->ListFolder(nullptr, 0, top), kOk);
    for (const ScanRecord& r : top) {
      ASSERT_EQ(s->engine->RecoverRecord(&r, tree / r.Name(), SeparatorCount(tree.string())), kOk) << r.Name();
    }
    for (const auto& row : fx.rows) {
      if (row.kind != 'f' || !row.deleted || row.icat != "1") continue;
      const auto bytes = test::ReadFileBytes(tree / ExpectedPath(fx, row.path));
      EXPECT_EQ(test::Sha256Hex(bytes), row.sha256) << row.path;
    }
    EXPECT_TRUE(before == test::ReadFileBytes(fx.image)) << "the image changed";
  }
  // ntfs-attrlist has none: its deleted file lost its name (see above).
  EXPECT_EQ(recovered, 14u);
}

// The free extents cover exactly the clusters $Bitmap marks free: their sum
// is what ntfscluster reports, and none of them touches an allocated cluster.
TEST(FastNtfsRecovery, FreeExtentsAreExactlyTheFreeClustersOfTheBitmap) {
  for (const char* image : kImages) {
    SCOPED_TRACE(image);
    const auto& fx = LoadFixture(image);
    auto v = test::OpenImageVolume(fx.image);
    ASSERT_EQ(v->openResult, 0);
    std::vector<uint8_t> bitmap;
    ASSERT_EQ(test::ReadWholeStream(v->volume, 6, bitmap), 0);
    const uint64_t clusters = fx.geometry.at("volume_clusters");
    const uint64_t spc = fx.geometry.at("cluster_size") / fx.geometry.at("sector_size");
    const auto isFree = [&](uint64_t c) { return ((bitmap.at(c / 8) >> (c % 8)) & 1) == 0; };
    uint64_t freeClusters = 0;
    for (uint64_t c = 0; c < clusters; ++c) freeClusters += isFree(c);
    EXPECT_EQ(freeClusters, FreeClustersByNtfscluster(image));

    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(fx.image, kImageKey), kOk);
    ASSERT_EQ(engine.BuildAllocationMap(), kOk);
    uint64_t position = 0, sum = 0, extents = 0;
    for (;;) {
      uint64_t count = 0;
      ASSERT_EQ(engine.NextFreeExtent(&position, &count), 1);
      if (count == 0) break;
      ASSERT_LT(++extents, 1000000u);
      for (uint64_t s = position; s < position + count; s += spc) ASSERT_TRUE(isFree(s / spc)) << s;
      sum += count;
      position += count;
    }
    EXPECT_EQ(sum, freeClusters * spc);
    EXPECT_EQ(position, engine.volume().volumeSectors());

    uint64_t beyond = engine.volume().volumeSectors() + 5, count = 7;
    EXPECT_EQ(engine.NextFreeExtent(&beyond, &count), 1);
    EXPECT_EQ(beyond, engine.volume().volumeSectors());
    EXPECT_EQ(count, 0u);
  }
}

// A stop answer ends the scan and a folder recovery with that answer; a
// file that cannot be read is reported and the tree goes on.
TEST(FastNtfsRecovery, StopAnswersEndScanAndRecovery) {
  const auto& fx = LoadFixture("ntfs-basic");
  {
    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(fx.image, kImageKey), kOk);
    EXPECT_EQ(engine.SetCallbacks([](void*, int, int, int, int, int, int, int, int, int, int) { return 7; }, nullptr, nullptr,
                        100), kOk);
    engine.UseResumeIndex(Index());
    EXPECT_EQ(Index().BeginNewScan(), kOk);
    EXPECT_EQ(engine.Scan(nullptr), 7);
  }
  auto s = ScanImage(fx.image);
  ASSERT_TRUE(s->folders.count("gone"));
  struct Calls {
    int files = 0;
  } calls;
  EXPECT_EQ(s->engine->SetCallbacks(
      nullptr,
      [](void* user, int progress, int, int, const char*) {
        auto* c = static_cast<Calls*>(user);
        if (progress == 100 && ++c->files == 1) return 0;
        return progress == 100 ? kCancelCode : 0;
      },
      &calls, 100), kOk);
  test::TempDir out;
  EXPECT_EQ(s->engine->RecoverRecord(&s->folders.at("gone"), out / "gone", SeparatorCount(out.path().string())),
            kCancelCode);
  std::vector<ScanRecord> none;
  EXPECT_EQ(s->engine->ListFolder(nullptr, 1, none), kErrInvalidParameter);
}

// Previews: a document goes to a file under its own (safe) name in the
// scan-log folder, other files into the caller's buffer.
TEST(FastNtfsRecovery, PreviewsGoToTheBufferOrToAFile) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto s = ScanImage(fx.image);
  ASSERT_TRUE(s->files.count("deleted-root-big.bin"));
  std::vector<uint8_t> buffer(1000, 0xCC);
  unsigned length = static_cast<unsigned>(buffer.size());
  fs::path path;
  ASSERT_EQ(s->engine->ExtractForPreview(&s->files.at("deleted-root-big.bin"), path, buffer.data(), &length, nullptr,
                                         nullptr),
            kOk);
  EXPECT_EQ(length, 1000u);
  const std::string head = "deletedrootbig line 0000001: the quick brown fox";
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(head.size())), head);

  // The same file under a document's name (same length: one field changed).
  const fs::path copy = test::CopyImage("ntfs-basic", "preview");
  auto v = test::OpenImageVolume(copy);
  const uint64_t record = test::RecordOf(fx, "deleted-root.txt");
  auto rec = RawRecord(v->volume, record);
  const ByteView view(rec.data(), rec.size());
  const auto fn = FindAttribute(view, rec.size(), kAttrFileName);
  ASSERT_TRUE(fn);
  const size_t extAt = fn->offset + 0x5A + 2 * (std::string("deleted-root.").size());
  const std::u16string pdf = u"pdf";
  for (size_t i = 0; i < pdf.size(); ++i) PutLe16(&rec[extAt + 2 * i], pdf[i]);
  test::ProtectRecord(rec, v->volume.geometry());
  test::PatchFile(copy, *v->volume.MapRecordToSector(record) * 512, rec);
  auto p = ScanImage(copy);
  ASSERT_TRUE(p->files.count("deleted-root.pdf"));
  unsigned zero = 0;
  ASSERT_EQ(p->engine->ExtractForPreview(&p->files.at("deleted-root.pdf"), path, nullptr, &zero, nullptr, nullptr),
            kOk);
  EXPECT_EQ(path, ScanLogRoot() / "deleted-root.pdf");
  const auto bytes = test::ReadFileBytes(path);
  for (const auto& row : fx.rows) {
    if (row.path == "deleted-root.txt") { EXPECT_EQ(test::Sha256Hex(bytes), row.sha256); }
  }

  EXPECT_EQ(s->engine->ExtractForPreview(nullptr, path, buffer.data(), &length, nullptr, nullptr),
            kErrInvalidParameter);
}

// Files whose layout ntfs-3g only gives live files (fragmented, sparse,
// compressed, runs in extension records, 4096-byte sectors) are deleted in a
// copy by clearing the in-use bit of their record, as a delete does: the scan
// lists each under its folder with its size, and recovery writes its bytes.
TEST(FastNtfsRecovery, DeletedFilesOfEveryLayoutComeBackByteExact) {
  struct Case {
    const char* image;
    const char* path;
    const char* layout;
  };
  const Case cases[] = {
      {"ntfs-basic", "frag/fragA.bin", "fragmented: runs of two clusters between another file's"},
      {"ntfs-basic", "sparse/holey.bin", "sparse: a hole of 50 clusters"},
      {"ntfs-basic", "packed/text.txt", "compressed"},
      {"ntfs-basic", "packed/mixed.bin", "compressed, with a stored unit and holes"},
      {"ntfs-attrlist", "manyruns.bin", "runs in extension records named by an attribute list"},
      {"ntfs-4k", "dir/big.bin", "non-resident on 4096-byte sectors"},
      {"ntfs-4k", "dir/small.txt", "resident on 4096-byte sectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.layout);
    const auto& fx = LoadFixture(c.image);
    const test::ManifestRow* row = nullptr;
    for (const auto& r : fx.rows) {
      if (r.path == c.path) row = &r;
    }
    ASSERT_NE(row, nullptr);
    const fs::path copy = test::CopyImage(c.image, "layout");
    {
      auto v = test::OpenImageVolume(copy);
      ASSERT_EQ(v->openResult, 0);
      const uint64_t bps = static_cast<uint64_t>(v->volume.geometry().bytesPerSector);
      // The flag word lies outside the words the update sequence protects.
      test::PatchFile(copy, *v->volume.MapRecordToSector(row->record) * bps + 0x16, {0, 0});
    }
    const auto before = test::ReadFileBytes(copy);
    auto s = ScanImage(copy);
    ASSERT_EQ(s->scanResult, kOk);
    auto it = s->files.find(c.path);
    ASSERT_NE(it, s->files.end()) << "not listed";
    EXPECT_EQ(Field(it->second.size), row->size);
    test::TempDir out;
    const fs::path target = out / "x" / BaseName(c.path);
    ASSERT_EQ(s->engine->RecoverRecord(&it->second, target, SeparatorCount(out.path().string())), kOk);
    const auto bytes = test::ReadFileBytes(target);
    EXPECT_EQ(bytes.size(), row->size);
    EXPECT_EQ(test::Sha256Hex(bytes), row->sha256);
    EXPECT_TRUE(before == test::ReadFileBytes(copy)) << "the image changed";
  }
}

// ------------------------------------------------------------ hostile images

struct HostileCase {
  const char* name;
  // Changes the copy; v reads it.
  std::function<void(test::OpenVolume& v, const fs::path& image)> patch;
  // Extra checks on the scan of the changed copy.
  std::function<void(Scanned& s)> check;
};

// Rewrites one record of the copy: repaired, changed, protected again.
void ChangeRecord(test::OpenVolume& v, const fs::path& image, uint64_t number,
                  const std::function<void(std::vector<uint8_t>&, ByteView)>& change) {
  auto rec = RawRecord(v.volume, number);
  change(rec, ByteView(rec.data(), rec.size()));
  test::ProtectRecord(rec, v.volume.geometry());
  test::PatchFile(image, *v.volume.MapRecordToSector(number) * 512, rec);
}

size_t AttrOffset(ByteView rec, uint32_t type) {
  const auto a = FindAttribute(rec, rec.size(), type);
  EXPECT_TRUE(a) << "no attribute " << type;
  return a ? a->offset : 0;
}

uint64_t Rec(const char* path) { return test::RecordOf(LoadFixture("ntfs-basic"), path); }

void SetParent(test::OpenVolume& v, const fs::path& image, uint64_t number, uint64_t parent) {
  ChangeRecord(v, image, number, [&](std::vector<uint8_t>& r, ByteView view) {
    PutLe64(&r[AttrOffset(view, kAttrFileName) + 0x18], parent);
  });
}

const HostileCase kHostile[] = {
    {"torn record: a sector-end word differs from the update sequence number",
     [](test::OpenVolume& v, const fs::path& image) {
       const uint64_t at = *v.volume.MapRecordToSector(Rec("deleted-root.txt")) * 512 + 1022;
       test::PatchFile(image, at, {0x5A, 0xA5});
     },
     [](Scanned& s) { EXPECT_TRUE(s.files.count("deleted-root.txt")); }},
    {"looping parent chain: two deleted folders each other's parent",
     [](test::OpenVolume& v, const fs::path& image) { SetParent(v, image, Rec("gone"), Rec("gone/sub")); },
     [](Scanned& s) { EXPECT_EQ(s.files.size(), 10u); }},
    {"a folder that is its own parent",
     [](test::OpenVolume& v, const fs::path& image) { SetParent(v, image, Rec("gone/sub"), Rec("gone/sub")); },
     [](Scanned& s) { EXPECT_EQ(s.files.size(), 10u); }},
    {"parent and own number far beyond the MFT",
     [](test::OpenVolume& v, const fs::path& image) {
       ChangeRecord(v, image, Rec("deleted-root.txt"), [&](std::vector<uint8_t>& r, ByteView view) {
         PutLe64(&r[AttrOffset(view, kAttrFileName) + 0x18], 0x00FFFFFF);
         PutLe32(&r[0x2C], 0xFFFFFFF0);
       });
     },
     [](Scanned& s) {
       ASSERT_TRUE(s.files.count("LostFolder16777215/deleted-root.txt"));
       EXPECT_EQ(Field(s.files.at("LostFolder16777215/deleted-root.txt").size), 300u);
     }},
    {"run list reaching outside the volume",
     [](test::OpenVolume& v, const fs::path& image) {
       ChangeRecord(v, image, Rec("deleted-root-big.bin"), [&](std::vector<uint8_t>& r, ByteView view) {
         const size_t a = AttrOffset(view, kAttrData);
         const size_t runs = a + view.le16(a + 0x20);
         // One run: 10 clusters at cluster 0x7FFFFF00.
         const std::vector<uint8_t> list = {0x41, 0x0A, 0x00, 0xFF, 0xFF, 0x7F, 0x00};
         std::copy(list.begin(), list.end(), r.begin() + static_cast<long>(runs));
       });
     },
     [](Scanned& s) {
       ASSERT_TRUE(s.files.count("deleted-root-big.bin"));
       test::TempDir out;
       EXPECT_NE(s.engine->RecoverRecord(&s.files.at("deleted-root-big.bin"), out / "x.bin",
                                         SeparatorCount(out.path().string())),
                 kOk);
     }},
    {"attribute length 0",
     [](test::OpenVolume& v, const fs::path& image) {
       ChangeRecord(v, image, Rec("docs/old-draft.txt"),
                    [&](std::vector<uint8_t>& r, ByteView view) { PutLe32(&r[view.le16(0x14) + 4], 0); });
     },
     [](Scanned& s) { EXPECT_FALSE(s.files.count("docs/old-draft.txt")); }},
    {"attribute length past the record",
     [](test::OpenVolume& v, const fs::path& image) {
       ChangeRecord(v, image, Rec("docs/reports/old-report.bin"), [&](std::vector<uint8_t>& r, ByteView view) {
         PutLe32(&r[AttrOffset(view, kAttrFileName) + 4], 0x7FFFFFF0);
       });
     },
     [](Scanned& s) { EXPECT_FALSE(s.files.count("docs/reports/old-report.bin")); }},
    {"bytes in use past the record",
     [](test::OpenVolume& v, const fs::path& image) {
       ChangeRecord(v, image, Rec("deleted-root.txt"),
                    [&](std::vector<uint8_t>& r, ByteView) { PutLe32(&r[0x18], 0xFFFFFFFF); });
     },
     [](Scanned& s) { EXPECT_TRUE(s.files.count("deleted-root.txt")); }},
    {"names that are paths",
     [](test::OpenVolume& v, const fs::path& image) {
       // "a.txt" -> "../.." and "b.bin" -> "/etc/"
       ChangeRecord(v, image, Rec("gone/a.txt"), [&](std::vector<uint8_t>& r, ByteView view) {
         const std::u16string n = u"../..";
         for (size_t i = 0; i < n.size(); ++i) PutLe16(&r[AttrOffset(view, kAttrFileName) + 0x5A + 2 * i], n[i]);
       });
       ChangeRecord(v, image, Rec("gone/sub/b.bin"), [&](std::vector<uint8_t>& r, ByteView view) {
         const std::u16string n = u"/etc/";
         for (size_t i = 0; i < n.size(); ++i) PutLe16(&r[AttrOffset(view, kAttrFileName) + 0x5A + 2 * i], n[i]);
       });
     },
     [](Scanned& s) { EXPECT_EQ(s.files.size(), 10u); }},
    {"encrypted data",
     [](test::OpenVolume& v, const fs::path& image) {
       ChangeRecord(v, image, Rec("deleted-root-big.bin"), [&](std::vector<uint8_t>& r, ByteView view) {
         PutLe16(&r[AttrOffset(view, kAttrData) + 0x0C], kAttrFlagEncrypted);
       });
     },
     [](Scanned& s) {
       ASSERT_TRUE(s.files.count("deleted-root-big.bin"));
       int reported = 0;
       EXPECT_EQ(s.engine->SetCallbacks(
           nullptr,
           [](void* user, int progress, int, int error, const char*) {
             if (progress == 100) *static_cast<int*>(user) = error;
             return 0;
           },
           &reported, 100), kOk);
       test::TempDir out;
       EXPECT_EQ(s.engine->RecoverRecord(&s.files.at("deleted-root-big.bin"), out / "x.bin",
                                         SeparatorCount(out.path().string())),
                 kErrFileEncrypted);
       EXPECT_EQ(reported, kErrFileEncrypted);
       EXPECT_EQ(s.engine->SetCallbacks(nullptr, nullptr, nullptr, 100), kOk);
     }},
};

// None of these crashes or hangs the scan; every listed file stays reachable
// from the root; recovering everything writes only inside the destination;
// the image is not changed.
TEST(FastNtfsRecovery, HostileRecordsAreContained) {
  for (const HostileCase& c : kHostile) {
    SCOPED_TRACE(c.name);
    const fs::path image = test::CopyImage("ntfs-basic", "hostile");
    {
      auto v = test::OpenImageVolume(image);
      ASSERT_EQ(v->openResult, 0);
      c.patch(*v, image);
    }
    const auto before = test::ReadFileBytes(image);
    auto s = ScanImage(image);
    ASSERT_EQ(s->scanResult, kOk);
    const auto browsed = BrowseFiles(*s->engine);
    EXPECT_EQ(browsed.size(), s->files.size());
    c.check(*s);

    test::TempDir sandbox;
    const fs::path dest = sandbox / "dest";
    fs::create_directories(dest);
    std::vector<ScanRecord> top;
    ASSERT_EQ(s->engine->ListFolder(nullptr, 0, top), kOk);
    for (const ScanRecord& r : top) {
      // Damaged files may fail; what matters is where anything was written.
      (void)s->engine->RecoverRecord(&r, dest / MakeSafeName(r.Name()), SeparatorCount(dest.string()));
    }
    for (const auto& entry : fs::directory_iterator(sandbox.path())) {
      EXPECT_EQ(entry.path(), dest) << "written outside the destination";
    }
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
    }
    EXPECT_TRUE(before == test::ReadFileBytes(image)) << "the image changed";
  }
}

// An image cut off inside its $MFT (a failing card read up to its bad
// area): the records before the cut are still listed; only the records
// that could not be read are missing. The same when the file is cut after
// the volume was opened, so that the walk meets the end where the volume
// says there are still records.
TEST(FastNtfsRecovery, UnreadableRecordsCostOnlyThemselves) {
  const auto& fixture = test::LoadFixture("ntfs-basic");
  const uint64_t mftStart = fixture.geometry.at("mft_lcn") * fixture.geometry.at("cluster_size");
  const uint64_t recordSize = fixture.geometry.at("mft_record_size");
  constexpr uint64_t kCut = 93;  // records 0 to 92 survive
  for (const bool afterOpen : {false, true}) {
    SCOPED_TRACE(afterOpen ? "cut after the open" : "cut before the open");
    const fs::path image = test::CopyImage("ntfs-basic", "cut");
    const auto cut = [&] { fs::resize_file(image, mftStart + kCut * recordSize); };
    if (!afterOpen) cut();
    auto s = afterOpen ? ScanImage(image, cut) : ScanImage(image);
    ASSERT_EQ(s->openResult, kOk);
    ASSERT_EQ(s->scanResult, kOk);
    size_t listed = 0;
    for (const auto& row : fixture.rows) {
      if (row.kind != 'f' || !row.deleted) continue;
      const std::string name = row.path.substr(row.path.rfind('/') + 1);
      bool found = false;
      for (const auto& [path, r] : s->files) found = found || r.Name() == name;
      EXPECT_EQ(found, row.record < kCut) << row.path;
      listed += found ? 1 : 0;
    }
    EXPECT_GT(listed, 0u);
  }
}

// A volume that starts at a sector that is no multiple of the page size (the
// old cylinder alignment at sector 63) lists exactly what the volume alone
// lists: the $MFT is looked at from the right byte on.
TEST(FastNtfsRecovery, VolumeAtAnUnalignedSectorListsTheSame) {
  const auto& fixture = test::LoadFixture("ntfs-basic");
  const auto volume = test::ReadFileBytes(fixture.image);
  ASSERT_EQ(volume.size() % 512, 0u);
  constexpr uint64_t kStart = 63;
  std::vector<uint8_t> disk(kStart * 512, 0xA5);
  disk.insert(disk.end(), volume.begin(), volume.end());
  disk.resize(disk.size() + 4096, 0x5A);
  test::TempDir dir;
  const fs::path image = dir / "disk.img";
  test::WriteFileBytes(image, disk);

  auto alone = ScanImage(fixture.image);
  auto inside = ScanImage(image, {}, kStart, volume.size() / 512);
  ASSERT_EQ(alone->scanResult, kOk);
  ASSERT_EQ(inside->openResult, kOk);
  ASSERT_EQ(inside->scanResult, kOk);
  ASSERT_FALSE(alone->files.empty());
  ASSERT_EQ(inside->files.size(), alone->files.size());
  for (const auto& [path, r] : alone->files) {
    SCOPED_TRACE(path);
    const auto it = inside->files.find(path);
    ASSERT_NE(it, inside->files.end());
    EXPECT_EQ(Field(it->second.size), Field(r.size));
    EXPECT_EQ(Field(it->second.entrySector), Field(r.entrySector) + kStart);
  }
  EXPECT_EQ(inside->folders.size(), alone->folders.size());
}

// ------------------------------------------------------------ stale parents

// ntfs-stale: the deleted folder "old" (record 64) held file.txt and the
// folder inner with deep.txt; ntfs-3g then gave record 64 to the new folder
// "new", whose gone.txt was deleted too. The old files name record 64 with
// the sequence number it had before, so they are listed in a lost folder of
// their own, never in "new"; "new" keeps its own file. Browsing, counting,
// paths and recovering a folder tree all see the two folders apart.
TEST(FastNtfsRecovery, FilesOfAFolderWhoseRecordANewFolderTookStayApart) {
  const auto& fx = LoadFixture("ntfs-stale");
  ASSERT_EQ(test::RecordOf(fx, "new"), 64u);
  auto s = ScanImage(fx.image);
  ASSERT_EQ(s->scanResult, kOk);

  std::set<std::string> files, folders;
  for (const auto& [path, r] : s->files) files.insert(path);
  for (const auto& [path, r] : s->folders) folders.insert(path);
  EXPECT_EQ(files, (std::set<std::string>{"LostFolder64/file.txt", "LostFolder64/inner/deep.txt", "new/gone.txt"}));
  EXPECT_EQ(folders, (std::set<std::string>{"LostFolder64", "LostFolder64/inner", "new"}));
  const ScanRecord& lost = s->folders.at("LostFolder64");
  const ScanRecord& now = s->folders.at("new");
  EXPECT_EQ(Field(now.id), 64);
  EXPECT_EQ(Field(now.deleted), 0);
  EXPECT_NE(Field(lost.id), Field(now.id));
  EXPECT_EQ(static_cast<uint32_t>(lost.id) & ~kSyntheticFolderId, 64u);
  EXPECT_EQ(Field(lost.deleted), 1);

  const auto names = [&](const ScanRecord& folder) {
    std::vector<ScanRecord> children;
    EXPECT_EQ(s->engine->ListFolder(&folder, 1, children), kOk);
    std::set<std::string> out;
    for (const ScanRecord& c : children) out.insert(c.Name());
    return out;
  };
  EXPECT_EQ(names(now), (std::set<std::string>{"gone.txt"}));
  EXPECT_EQ(names(lost), (std::set<std::string>{"file.txt", "inner"}));
  int count = -1;
  ASSERT_EQ(s->engine->CountFolderFiles(&now, 1, &count), kOk);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(s->engine->CountFolderFiles(&lost, 1, &count), kOk);
  EXPECT_EQ(count, 2);

  test::TempDir out;
  for (const ScanRecord* folder : {&now, &lost}) {
    ASSERT_EQ(s->engine->RecoverRecord(folder, out / folder->Name(), SeparatorCount(out.path().string())), kOk);
  }
  std::map<std::string, std::string> written;  // path below out -> sha256
  for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
    if (!entry.is_regular_file()) continue;
    written[fs::relative(entry.path(), out.path()).string()] = test::Sha256Hex(test::ReadFileBytes(entry.path()));
  }
  const auto sha = [&](const std::string& path) {
    for (const auto& row : fx.rows)
      if (row.path == path) return row.sha256;
    return std::string("no row");
  };
  EXPECT_EQ(written, (std::map<std::string, std::string>{{"LostFolder64/file.txt", sha("old/file.txt")},
                                                         {"LostFolder64/inner/deep.txt", sha("old/inner/deep.txt")},
                                                         {"new/gone.txt", sha("new/gone.txt")}}));
}

// ntfs-basic with the sequence number of one folder record changed by hand,
// as if the folder had been freed and its record given to another folder.
// A folder in use whose number is one past the references' has been taken
// again: its deleted files, and those of the live folder below it (whose own
// reference is stale now), move to a lost folder named after the record.
// A deleted folder whose number is two past has been taken and freed again;
// one whose number equals the references' still is their folder.
TEST(FastNtfsRecovery, AChangedSequenceNumberMovesTheFilesToALostFolder) {
  const auto& fx = LoadFixture("ntfs-basic");
  struct Case {
    const char* folder;
    int delta;
    bool stale;
  } cases[] = {{"docs", +1, true}, {"gone", +1, true}, {"gone", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.folder << " " << c.delta);
    const uint64_t number = test::RecordOf(fx, c.folder);
    const fs::path image = test::CopyImage("ntfs-basic", "sequence");
    {
      auto v = test::OpenImageVolume(image);
      ASSERT_EQ(v->openResult, 0);
      ChangeRecord(*v, image, number, [&](std::vector<uint8_t>& r, ByteView view) {
        PutLe16(&r[0x10], static_cast<uint16_t>(view.le16(0x10) + c.delta));
      });
    }
    auto s = ScanImage(image);
    ASSERT_EQ(s->scanResult, kOk);
    auto v = test::OpenImageVolume(image);
    std::set<std::string> expected, listed;
    const std::string prefix = std::string(c.folder) + "/";
    for (const auto& row : fx.rows) {
      if (row.kind != 'f' || !row.deleted || HasNoNameLeft(v->volume, row.record)) continue;
      std::string path = ExpectedPath(fx, row.path);
      if (c.stale && path.rfind(prefix, 0) == 0) path = "LostFolder" + std::to_string(number) + "/" + path.substr(prefix.size());
      expected.insert(path);
    }
    for (const auto& [path, r] : s->files) listed.insert(path);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(s->folders.count(c.folder), c.stale ? 0u : 1u);
    const auto browsed = BrowseFiles(*s->engine);
    EXPECT_EQ(browsed.size(), s->files.size());
  }
}

// ------------------------------------------------------------ command line

// The command line on the images: "scan --mode deleted --json" prints every
// deleted file once, in its folder, with its size; "recover --tree" writes
// them below DIR with the manifests' bytes, nothing outside it, and leaves
// the image as it was.
TEST(NtfsCommandLine, ScanAndRecoverTheDeletedFiles) {
  for (const char* image : {"ntfs-basic", "ntfs-4k", "ntfs-stale"}) {
    SCOPED_TRACE(image);
    const auto& fx = LoadFixture(image);
    const auto before = test::ReadFileBytes(fx.image);
    test::TempDir dir;
    const std::string env = "XDG_DATA_HOME=" + test::Quote(dir / "data") + " ";

    std::string out;
    ASSERT_EQ(test::RunCapture(env + AQ_CLI_PATH + " scan " + test::Quote(fx.image) + " --mode deleted --json",
                               out),
              0)
        << out;
    std::map<std::string, uint64_t> listed;  // path -> size
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line);
      if (j["folder"] == true) continue;
      EXPECT_EQ(j["deleted"], true) << line;
      EXPECT_EQ(j["engine"], "fast-ntfs") << line;
      const std::string folder = j["path"];
      const std::string path = (folder.empty() ? "" : folder + "/") + j["name"].get<std::string>();
      EXPECT_TRUE(listed.emplace(path, j["size"].get<uint64_t>()).second) << "listed twice: " << path;
    }
    std::map<std::string, uint64_t> expected;
    for (const auto& row : fx.rows) {
      if (row.kind == 'f' && row.deleted && row.icat == "1") expected[ExpectedPath(fx, row.path)] = row.size;
    }
    EXPECT_EQ(listed, expected);

    const fs::path to = dir / "out" / "to";
    ASSERT_EQ(test::Run(env + AQ_CLI_PATH + " recover " + test::Quote(fx.image) + " --to " + test::Quote(to) +
                        " --mode deleted --tree --json >/dev/null 2>&1"),
              0);
    for (const auto& row : fx.rows) {
      if (row.kind != 'f' || !row.deleted || row.icat != "1") continue;
      const fs::path target = to / ExpectedPath(fx, row.path);
      EXPECT_EQ(test::Sha256Hex(test::ReadFileBytes(target)), row.sha256) << target;
    }
    size_t written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
      if (entry.is_regular_file()) ++written;
      EXPECT_EQ(entry.path().string().rfind(to.string(), 0), 0u) << "outside DIR: " << entry.path();
    }
    EXPECT_EQ(written, expected.size());
    EXPECT_TRUE(before == test::ReadFileBytes(fx.image)) << "the image changed";
  }
}

// The JSON listing of ntfs-stale, by the deleted-file scan and by the deep
// scan: the old files in the lost folder, the new folder's file in it, and
// both folders numbered by record 64, the record they both had.
TEST(NtfsCommandLine, ListsTheOldFolderApartFromTheNewOne) {
  const auto& fx = LoadFixture("ntfs-stale");
  for (const char* mode : {"deleted", "deep"}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    std::string out;
    ASSERT_EQ(test::RunCapture("XDG_DATA_HOME=" + test::Quote(dir / "data") + " " + AQ_CLI_PATH + " scan " +
                                   test::Quote(fx.image) + " --mode " + mode + " --json 2>/dev/null",
                               out),
              0)
        << out;
    std::map<std::string, std::string> files;    // name -> path
    std::map<std::string, uint32_t> folders;     // path + name -> firstCluster
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line);
      if (j["engine"] != "fast-ntfs") continue;
      const std::string folder = j["path"];
      const std::string name = j["name"];
      if (j["folder"] == true) {
        folders[(folder.empty() ? "" : folder + "/") + name] = j["firstCluster"].get<uint32_t>();
      } else {
        files[name] = folder;
      }
    }
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"file.txt", "LostFolder64"}, {"deep.txt", "LostFolder64/inner"}, {"gone.txt", "new"}}));
    EXPECT_EQ(folders, (std::map<std::string, uint32_t>{{"LostFolder64", 64}, {"LostFolder64/inner", 67}, {"new", 64}}));
  }
}

}  // namespace
}  // namespace aq
