#include "ntfs/professional_ntfs_recovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/recovered_file_writer.h"
#include "ntfs/stream_reader.h"
#include "ntfs_fixture.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::LoadFixture;

// ---- fixtures -----------------------------------------------------------------

// A folder of this process, removed at exit.
const fs::path& Scratch() {
  struct Folder {
    fs::path path;
    Folder() {
      std::string tmpl = (fs::temp_directory_path() / "aq-profntfs-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) std::abort();
      path = tmpl;
    }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static Folder folder;
  return folder.path;
}

fs::path FreshFolder(const std::string& name) {
  static int counter = 0;
  const fs::path p = Scratch() / (name + "-" + std::to_string(++counter));
  fs::create_directories(p);
  return p;
}

// The images of old volumes, built once per process by the fixture script
// with mkntfs, sfdisk and mkfs.fat.
struct Formatted {
  fs::path reformatted;
  fs::path disk;
  std::map<std::string, uint64_t> layout;  // old volume -> start sector on the disk
};

const Formatted& FormattedImages() {
  static const Formatted built = [] {
    Formatted f;
    const fs::path out = Scratch() / "formatted";
    const std::string cmd = "'" + std::string(AQ_FIXTURE_DIR) + "/make_formatted_ntfs.sh' '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "make_formatted_ntfs.sh failed (mkntfs, sfdisk and mkfs.fat are needed)";
      return f;
    }
    f.reformatted = out / "ntfs-reformatted.img";
    f.disk = out / "ntfs-olddisk.img";
    std::ifstream layout(out / "ntfs-olddisk.layout");
    std::string name;
    uint64_t sector = 0;
    while (layout >> name >> sector) f.layout[name] = sector;
    return f;
  }();
  return built;
}

// record -> created, modified, accessed of its first file name.
std::map<uint64_t, std::array<uint64_t, 3>> FileNameTimes(const std::string& name) {
  std::map<uint64_t, std::array<uint64_t, 3>> out;
  std::ifstream in(fs::path(AQ_FIXTURE_DIR) / "ntfs" / (name + ".fntimes"));
  uint64_t record = 0, c = 0, m = 0, a = 0;
  while (in >> record >> c >> m >> a) out[record] = {c, m, a};
  return out;
}

bool SameBytes(const fs::path& a, uint64_t offA, const fs::path& b, uint64_t offB, uint64_t length) {
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, 1 << 20));
    if (test::ReadFileBytes(a, offA + done, n) != test::ReadFileBytes(b, offB + done, n)) return false;
    done += n;
  }
  return true;
}

// ---- driving the engine as the deep scan does -----------------------------------

// How the driver hands over a record that crosses the end of its chunk: the
// deep scan reads 8192 bytes at the record's sector; a driver that passes
// only what its chunk holds leaves the rest to the engine.
enum class Crossing { kReadAhead, kTailOnly };

struct DriveStats {
  uint64_t records = 0;
  uint64_t crossing = 0;
};

// Reads the image in 64 KiB chunks; every sector that starts a file record
// (directories left out) goes to HandleFoundRecord; then the folder pass.
DriveStats DriveLikeDeepScan(CProfessionalNtfsRecovery& engine, const fs::path& image, Crossing how) {
  DriveStats stats;
  File file;
  EXPECT_EQ(file.Open(image, OpenMode::kRead), kOk);
  uint64_t size = 0;
  EXPECT_EQ(file.Size(size), kOk);
  const size_t recordSize = static_cast<size_t>(engine.recordSize());
  std::vector<uint8_t> chunk(65536);
  std::vector<uint8_t> ahead;
  for (uint64_t offset = 0; offset < size; offset += chunk.size()) {
    size_t got = 0;
    EXPECT_EQ(file.ReadAt(offset, chunk.data(), chunk.size(), got), kOk);
    for (size_t i = 0; i + 512 <= got; i += 512) {
      const std::span<const uint8_t> sector(chunk.data() + i, 512);
      if (!CProfessionalNtfsRecovery::IsRecordCandidate(sector, static_cast<int>(recordSize))) continue;
      if (ByteView(sector).le16(22) & kRecordIsDirectory) continue;
      std::span<const uint8_t> record(chunk.data() + i, got - i);
      if (got - i < recordSize) {
        ++stats.crossing;
        if (how == Crossing::kReadAhead) {
          ahead.assign(8192, 0);
          size_t n = 0;
          // A short read ahead gives the record the n bytes that could be read.
          (void)file.ReadAt(offset + i, ahead.data(), ahead.size(), n);
          record = std::span<const uint8_t>(ahead.data(), n);
        }
      }
      ++stats.records;
      // A record the engine refuses is not listed, as in the deep scan.
      (void)engine.HandleFoundRecord(record, (offset + i) / 512, CProfessionalNtfsRecovery::kModeFound, 0);
    }
  }
  EXPECT_EQ(engine.ResolvePendingFolders(), kOk);
  return stats;
}

std::unique_ptr<CProfessionalNtfsRecovery> ScanImage(const fs::path& image, Crossing how = Crossing::kReadAhead,
                                                     DriveStats* stats = nullptr) {
  auto engine = std::make_unique<CProfessionalNtfsRecovery>();
  EXPECT_EQ(engine->OpenImage(image, u'7'), kOk);
  EXPECT_EQ(engine->BeginScanLog(nullptr, FreshFolder("log")), kOk);
  const DriveStats s = DriveLikeDeepScan(*engine, image, how);
  if (stats) *stats = s;
  return engine;
}

struct Listed {
  std::string path;  // from the root, as the folder tree shows it
  ScanRecord record;
  int32_t folder = 0;  // recordIndex of the folder it was listed in, 0 for the root
};

// Everything reachable from the root of the folder view, as a browser walks it.
std::vector<Listed> WalkTree(CProfessionalNtfsRecovery& engine) {
  std::vector<Listed> out;
  struct Item {
    std::optional<ScanRecord> folder;
    int depth;
    std::string prefix;
  };
  std::deque<Item> queue{{std::nullopt, 0, ""}};
  std::set<int32_t> seen;
  while (!queue.empty() && out.size() < 100000) {
    Item item = queue.front();
    queue.pop_front();
    std::vector<ScanRecord> children;
    EXPECT_EQ(engine.ListFolder(item.folder ? &*item.folder : nullptr, item.depth, children), kOk);
    for (const ScanRecord& c : children) {
      if (!seen.insert(c.recordIndex).second) continue;
      const std::string path = item.prefix + c.Name();
      out.push_back({path, c, item.folder ? item.folder->recordIndex : 0});
      if (c.isFolder) queue.push_back({c, item.depth + 1, path + "/"});
    }
  }
  return out;
}

std::string RecoverToSha(CProfessionalNtfsRecovery& engine, const ScanRecord& record, int* result = nullptr) {
  const fs::path dest = FreshFolder("out") / "file";
  const int rc = engine.RecoverRecord(&record, dest, 0);
  if (result) *result = rc;
  if (rc != kOk) return "error " + std::to_string(rc);
  uint64_t size = 0;
  if (GetFileLength(dest, size) != kOk) return "missing";
  return test::Sha256Hex(test::ReadFileBytes(dest, 0, static_cast<size_t>(size)));
}

// ---- what an old volume should give -----------------------------------------

// The files of an old volume (one per record: a hard link is one file), the
// paths under which each may be listed, and whether its bytes survived where
// the scanned image holds the volume: its record and every cluster it uses
// are the same as in the volume as the tools left it, and it was not already
// overwritten before (a deleted file The Sleuth Kit could not read back).
// A deleted file whose name did not survive anywhere (ntfs-3g removed it
// together with the extension record that held it) cannot be listed by
// name, so it is not expected.
bool HasNameLeft(NtfsVolume& volume, uint64_t number) {
  std::vector<uint8_t> own;
  if (volume.ReadRecordByNumber(number, own) != kOk) return false;
  if (FindAttribute(ByteView(own.data(), own.size()), own.size(), kAttrFileName)) return true;
  for (uint64_t n = 0; n < 4096; ++n) {
    std::vector<uint8_t> rec;
    if (volume.ReadRecordByNumber(n, rec) != kOk) continue;
    const ByteView v(rec.data(), rec.size());
    if (ReadRecordHeader(v).baseRecord == number && FindAttribute(v, rec.size(), kAttrFileName)) return true;
  }
  return false;
}

struct OldFile {
  uint64_t record = 0;
  std::vector<std::string> paths;
  uint64_t size = 0;
  std::string sha256;
  bool survived = false;
};

std::map<uint64_t, OldFile> OldFiles(const std::string& fixture, const fs::path& image, uint64_t volumeStart) {
  const auto& fx = LoadFixture(fixture);
  auto original = test::OpenImageVolume(fx.image);
  EXPECT_EQ(original->openResult, kOk);
  NtfsVolume& v = original->volume;
  const uint64_t clusterBytes = v.geometry().ClusterBytes();
  // A folder whose record now holds another file or folder: its files are
  // found under a lost folder named after it.
  std::string reusedPrefix;
  for (const auto& c : fx.comments) {
    if (c.rfind("reused-folder ", 0) != 0) continue;
    const uint64_t n = std::stoull(c.substr(14));
    for (const auto& r : fx.rows) {
      if (r.kind == 'd' && r.record == n && r.deleted) reusedPrefix = r.path + "/";
    }
    reusedPrefix += "|LostFolder" + std::to_string(n) + "/";
  }
  std::map<uint64_t, OldFile> out;
  for (const auto& r : fx.rows) {
    if (r.kind != 'f' || !HasNameLeft(v, r.record)) continue;
    OldFile& f = out[r.record];
    f.record = r.record;
    std::string path = r.path;
    const size_t bar = reusedPrefix.find('|');
    if (bar != std::string::npos && path.rfind(reusedPrefix.substr(0, bar), 0) == 0) {
      path = reusedPrefix.substr(bar + 1) + path.substr(bar);
    }
    f.paths.push_back(path);
    f.size = r.size;
    f.sha256 = r.sha256;
    const bool readable = !r.deleted || r.icat == "1";
    const auto sector = v.MapRecordToSector(r.record);
    if (!readable || !sector) continue;
    bool same = SameBytes(fx.image, *sector * 512, image, (volumeStart + *sector) * 512, 1024);
    DataStream stream;
    if (same && v.LoadDataStream(*sector, stream) == kOk && !stream.resident) {
      std::vector<RunExtent> extents;
      same = ResolveRuns(stream.runs, v.volumeClusters(), extents) == kOk;
      for (const RunExtent& e : extents) {
        if (!same) break;
        if (!e.sparse) {
          same = SameBytes(fx.image, e.lcn * clusterBytes, image, volumeStart * 512 + e.lcn * clusterBytes,
                           e.length * clusterBytes);
        }
      }
    }
    // Every link's row must agree; a live row wins over a deleted one.
    f.survived = f.survived || same;
  }
  return out;
}

struct VolumeCounts {
  size_t files = 0;
  size_t listed = 0;  // under one of its paths, with its size and times
  size_t exact = 0;   // recovered byte for byte
  size_t survived = 0;
};

// Checks the listing of one old volume against what the tools made, and
// recovers every file of it.
VolumeCounts CheckOldVolume(CProfessionalNtfsRecovery& engine, const std::vector<Listed>& tree,
                            const std::string& fixture, const fs::path& image, uint64_t volumeStart,
                            uint32_t clusterBytes) {
  SCOPED_TRACE(fixture + " at sector " + std::to_string(volumeStart));
  const auto expected = OldFiles(fixture, image, volumeStart);
  const auto times = FileNameTimes(fixture);
  auto original = test::OpenImageVolume(LoadFixture(fixture).image);
  std::map<uint64_t, std::vector<const Listed*>> byRecord;
  for (const Listed& l : tree) {
    if (!l.record.isFolder && l.record.volumeStartSector == volumeStart) {
      const uint32_t id = static_cast<uint32_t>(l.record.id);
      byRecord[id].push_back(&l);
      // An extension record carries part of another file: never a file of
      // its own.
      std::vector<uint8_t> rec;
      if (original->volume.ReadRecordByNumber(id, rec) == kOk) {
        EXPECT_EQ(ReadRecordHeader(ByteView(rec.data(), rec.size())).baseRecord, 0u) << l.path;
      }
    }
  }
  VolumeCounts n;
  for (const auto& [record, f] : expected) {
    SCOPED_TRACE(f.paths.front());
    ++n.files;
    n.survived += f.survived ? 1 : 0;
    const Listed* hit = nullptr;
    for (const Listed* l : byRecord[record]) {
      if (std::find(f.paths.begin(), f.paths.end(), l->path) != f.paths.end()) hit = l;
    }
    EXPECT_NE(hit, nullptr) << "not listed under its path";
    if (!hit) continue;
    EXPECT_EQ(+hit->record.size, f.size);
    EXPECT_EQ(+hit->record.clusterBytes, static_cast<int32_t>(clusterBytes));
    EXPECT_EQ(+hit->record.source, kSourceProNtfs);
    std::string path;
    EXPECT_EQ(engine.GetRecordPath(&hit->record, path), kOk);
    EXPECT_EQ(path + hit->record.Name(), hit->path);
    const auto t = times.find(record);
    const bool timesOk = t != times.end() && hit->record.created == t->second[0] &&
                         hit->record.modified == t->second[1] && hit->record.accessed == t->second[2];
    EXPECT_TRUE(timesOk);
    if (hit->record.size == f.size && timesOk) ++n.listed;
    const std::string sha = RecoverToSha(engine, hit->record);
    if (sha == f.sha256) ++n.exact;
    if (f.survived) { EXPECT_EQ(sha, f.sha256) << "its clusters survived, so its bytes must come back"; }
  }
  std::printf("[ numbers  ] %s at %llu: files %zu, listed with name, path, size and times %zu, recovered "
              "byte-exact %zu (clusters not reused: %zu)\n",
              fixture.c_str(), static_cast<unsigned long long>(volumeStart), n.files, n.listed, n.exact,
              n.survived);
  return n;
}

// ---- tests ----------------------------------------------------------------------

// ntfs-basic formatted again in place with `mkntfs -Q`: the new $MFT is 27
// records long, so the old files' records survive past its end, and so do
// most of their clusters. Every old file comes back under its old path (the
// files of a folder whose record became a file, under LostFolder64), with
// its size and times, and byte for byte wherever its clusters survived.
TEST(ProfessionalNtfsRecovery, ReformattedVolumeGivesBackItsFilesAndFolders) {
  const Formatted& fx = FormattedImages();
  ASSERT_FALSE(fx.reformatted.empty());
  auto engine = ScanImage(fx.reformatted);
  const auto tree = WalkTree(*engine);
  const VolumeCounts n = CheckOldVolume(*engine, tree, "ntfs-basic", fx.reformatted, 0, 4096);
  EXPECT_EQ(n.listed, n.files);
  EXPECT_GE(n.survived, n.files - 2);

  // The folders are there as well, named, and nothing is filed twice.
  std::set<std::string> folders;
  for (const Listed& l : tree) {
    if (l.record.isFolder) { EXPECT_TRUE(folders.insert(l.path).second) << l.path; }
  }
  for (const char* f : {"docs", "docs/reports", "docs/reports/2023", "gone", "gone/sub", "names", "LostFolder64"}) {
    EXPECT_EQ(folders.count(f), 1u) << f;
  }
  // The current volume's $MFT was registered from the boot sector and the old
  // records were placed through it: one volume, starting at sector 0.
  ASSERT_EQ(engine->knownMfts().count(32), 1u);
  EXPECT_EQ(engine->knownMfts().at(32).sectorsPerCluster, 8);
}

// A folder written back whole: the folder, its files, and its sub-folders'
// files, at the depths the tree gives them.
TEST(ProfessionalNtfsRecovery, RecoversAFolderTree) {
  const Formatted& fx = FormattedImages();
  ASSERT_FALSE(fx.reformatted.empty());
  auto engine = ScanImage(fx.reformatted);
  const auto tree = WalkTree(*engine);
  const auto docs = std::find_if(tree.begin(), tree.end(), [](const Listed& l) { return l.path == "docs"; });
  ASSERT_NE(docs, tree.end());
  const fs::path root = FreshFolder("tree");
  const int baseDepth = SeparatorCount(root.string() + "/");
  ASSERT_EQ(engine->RecoverRecord(&docs->record, root / "docs", baseDepth), kOk);
  const auto& basic = LoadFixture("ntfs-basic");
  for (const char* path : {"docs/readme.txt", "docs/reports/2023/q4.bin", "docs/reports/2023/summary.txt"}) {
    uint64_t size = 0;
    ASSERT_EQ(GetFileLength(root / path, size), kOk) << path;
    const auto bytes = test::ReadFileBytes(root / path, 0, static_cast<size_t>(size));
    for (const auto& r : basic.rows) {
      if (r.path == path) { EXPECT_EQ(test::Sha256Hex(bytes), r.sha256) << path; }
    }
  }
}

// A disk under a new partition table over three old volumes: ntfs-basic intact
// at sector 2048, ntfs-attrlist (512-byte clusters) at an odd sector so that
// its records 0 and 64 cross the end of a chunk, and the reformatted
// ntfs-basic at sector 55296. Each file is placed in its own volume (start
// sector, cluster size), each volume's folders stay its own although their
// record numbers are the same, and the files come back byte for byte. The
// listing does not depend on how a driver hands over a crossing record.
class OldDisk : public ::testing::TestWithParam<Crossing> {};

TEST_P(OldDisk, EveryVolumeIsPlacedAtItsOwnStart) {
  const Formatted& fx = FormattedImages();
  ASSERT_FALSE(fx.disk.empty());
  ASSERT_EQ(fx.layout.size(), 3u);
  DriveStats stats;
  auto engine = ScanImage(fx.disk, GetParam(), &stats);
  EXPECT_GT(stats.crossing, 0u);
  // Sector 0 holds a partition table: no $MFT is known until one is found.
  const auto tree = WalkTree(*engine);

  std::set<uint64_t> starts;
  for (const auto& [name, start] : fx.layout) starts.insert(start);
  for (const Listed& l : tree) {
    if (!l.record.isFolder) { EXPECT_EQ(starts.count(+l.record.volumeStartSector), 1u) << l.path; }
  }
  // No folder mixes files of two volumes. The volumes have folders of the
  // same names ("$Extend", "docs"), each a folder entry of its own.
  std::map<int32_t, std::set<uint64_t>> volumesOfFolder;
  std::map<int32_t, std::string> folderPath;
  for (const Listed& l : tree) {
    if (!l.record.isFolder && l.folder != 0) {
      volumesOfFolder[l.folder].insert(+l.record.volumeStartSector);
      folderPath[l.folder] = l.path.substr(0, l.path.rfind('/'));
    }
  }
  for (const auto& [folder, volumes] : volumesOfFolder) EXPECT_EQ(volumes.size(), 1u) << folderPath[folder];

  const VolumeCounts basic = CheckOldVolume(*engine, tree, "ntfs-basic", fx.disk, fx.layout.at("ntfs-basic"), 4096);
  EXPECT_EQ(basic.listed, basic.files);
  const VolumeCounts attrlist =
      CheckOldVolume(*engine, tree, "ntfs-attrlist", fx.disk, fx.layout.at("ntfs-attrlist"), 512);
  EXPECT_EQ(attrlist.listed, attrlist.files);
  // Its two live files, whose names and data sit in extension records. The
  // deleted one lost its name with its extension record and is not expected.
  EXPECT_EQ(attrlist.files, 2u);
  EXPECT_EQ(attrlist.exact, 2u);
  const VolumeCounts reformatted =
      CheckOldVolume(*engine, tree, "ntfs-basic", fx.disk, fx.layout.at("ntfs-reformatted"), 4096);
  EXPECT_EQ(reformatted.listed, reformatted.files);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OldDisk, ::testing::Values(Crossing::kReadAhead, Crossing::kTailOnly),
                         [](const auto& info) {
                           return std::string(info.param == Crossing::kReadAhead ? "ReadAhead" : "TailOnly");
                         });

// ---- damaged records, made from a real record with fields changed -------------

// The record of an ntfs-basic file or folder, repaired, changed and protected
// again in a copy of the image.
void PatchRecord(const fs::path& image, uint64_t number, const std::function<void(std::vector<uint8_t>&)>& change) {
  NtfsGeometry g;
  const uint64_t offset = (32 + 2 * number) * 512;
  std::vector<uint8_t> rec = test::ReadFileBytes(image, offset, 1024);
  ASSERT_EQ(PrepareFileRecord(rec, g), kOk);
  change(rec);
  test::ProtectRecord(rec, g);
  test::PatchFile(image, offset, rec);
}

void ForEachAttribute(std::vector<uint8_t>& rec, uint32_t type, const std::function<void(size_t)>& at) {
  AttributeWalker walk(ByteView(rec.data(), rec.size()), rec.size());
  Attribute a;
  while (walk.Next(a)) {
    if (a.type == type) at(a.offset);
  }
}

const Listed* Find(const std::vector<Listed>& tree, const std::string& path) {
  for (const Listed& l : tree) {
    if (l.path == path) return &l;
  }
  return nullptr;
}

std::string ShaOf(const std::string& fixture, const std::string& path) {
  for (const auto& r : LoadFixture(fixture).rows) {
    if (r.path == path) return r.sha256;
  }
  return "no such row";
}

struct DamageCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
  std::function<void(CProfessionalNtfsRecovery&, const std::vector<Listed>&)> check;
};

TEST(ProfessionalNtfsRecovery, DamagedRecordsStayContained) {
  LoadFixture("ntfs-basic");  // unpacked before the damaged copies are made
  const std::vector<DamageCase> cases = {
      {"parents in a loop",
       // "reports" (68) names "2023" (69) as its parent, which names 68: the
       // walk up ends, and the loop hangs under the root.
       [](const fs::path& image) {
         PatchRecord(image, 68, [](std::vector<uint8_t>& r) {
           ForEachAttribute(r, kAttrFileName, [&](size_t at) { PutLe64(r.data() + at + 0x18, 69); });
         });
       },
       [](CProfessionalNtfsRecovery&, const std::vector<Listed>& tree) {
         EXPECT_NE(Find(tree, "reports/2023/q4.bin"), nullptr);
         EXPECT_NE(Find(tree, "reports/old-report.bin"), nullptr);
         EXPECT_NE(Find(tree, "docs/readme.txt"), nullptr);
       }},
      {"folder record overwritten",
       [](const fs::path& image) { test::PatchFile(image, (32 + 2 * 69) * 512, std::vector<uint8_t>(1024, 0)); },
       [](CProfessionalNtfsRecovery&, const std::vector<Listed>& tree) {
         EXPECT_NE(Find(tree, "LostFolder69/q4.bin"), nullptr);
         EXPECT_NE(Find(tree, "docs/reports/old-report.bin"), nullptr);
       }},
      {"encrypted data",
       // Listed like any file; its bytes are not given out as if they were
       // the file's.
       [](const fs::path& image) {
         PatchRecord(image, 79, [](std::vector<uint8_t>& r) {
           ForEachAttribute(r, kAttrData, [&](size_t at) { PutLe16(r.data() + at + 0x0C, kAttrFlagEncrypted); });
         });
       },
       [](CProfessionalNtfsRecovery& engine, const std::vector<Listed>& tree) {
         const Listed* q4 = Find(tree, "docs/reports/2023/q4.bin");
         ASSERT_NE(q4, nullptr);
         int rc = 0;
         RecoverToSha(engine, q4->record, &rc);
         EXPECT_NE(rc, kOk);
         const Listed* summary = Find(tree, "docs/reports/2023/summary.txt");
         ASSERT_NE(summary, nullptr);
         EXPECT_EQ(RecoverToSha(engine, summary->record), ShaOf("ntfs-basic", "docs/reports/2023/summary.txt"));
       }},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = test::CopyImage("ntfs-basic", std::string("damage-") + std::to_string(&c - &cases[0]));
    c.damage(image);
    auto engine = ScanImage(image);
    c.check(*engine, WalkTree(*engine));
  }
}

// ---- stale parent references -------------------------------------------------

// ntfs-stale read whole: the deleted folder "old" (record 64) held file.txt
// and the folder inner with deep.txt; ntfs-3g then gave record 64 to the new
// folder "new" with gone.txt (deleted) and kept.txt. The old files name the
// record with the sequence number it had before: they are listed in a lost
// folder of their own, which is no part of "new"; "new" has its own files.
TEST(ProfessionalNtfsRecovery, FilesOfAFolderWhoseRecordANewFolderTookStayApart) {
  const auto& fx = LoadFixture("ntfs-stale");
  auto engine = ScanImage(fx.image);
  const auto tree = WalkTree(*engine);
  const VolumeCounts n = CheckOldVolume(*engine, tree, "ntfs-stale", fx.image, 0, 4096);
  EXPECT_EQ(n.files, 4u);
  EXPECT_EQ(n.listed, 4u);
  EXPECT_EQ(n.exact, 4u);
  std::set<std::string> paths;
  for (const Listed& l : tree) {
    if (l.path.rfind("new", 0) == 0 || l.path.rfind("LostFolder", 0) == 0 || l.path.rfind("old", 0) == 0) {
      paths.insert(l.path);
    }
  }
  EXPECT_EQ(paths, (std::set<std::string>{"LostFolder64", "LostFolder64/file.txt", "LostFolder64/inner",
                                          "LostFolder64/inner/deep.txt", "new", "new/gone.txt", "new/kept.txt"}));
  const Listed* lost = Find(tree, "LostFolder64");
  const Listed* now = Find(tree, "new");
  ASSERT_TRUE(lost && now);
  EXPECT_NE(+lost->record.id, +now->record.id);
  EXPECT_EQ(+now->record.deleted, 0);
  int count = -1;
  ASSERT_EQ(engine->CountFolderFiles(&lost->record, 1, &count), kOk);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(engine->CountFolderFiles(&now->record, 1, &count), kOk);
  EXPECT_EQ(count, 2);
}

// ntfs-basic with the sequence number of one folder record changed by hand,
// as if the folder had been freed and its record given to another folder:
// one past the references' on a folder in use, two past on a deleted one.
// The folder's files, live or deleted, and the folders below it then hang in
// a lost folder named after the record, and the folder itself is not shown.
// A deleted folder whose number equals the references' still is theirs.
TEST(ProfessionalNtfsRecovery, AChangedSequenceNumberMovesTheFilesToALostFolder) {
  const auto& fx = LoadFixture("ntfs-basic");
  struct Case {
    const char* folder;
    int delta;
    std::vector<std::string> paths;  // below the folder, or below its lost folder
    bool stale;
  };
  const std::vector<Case> cases = {
      {"docs", +1, {"readme.txt", "old-draft.txt", "reports/old-report.bin", "reports/2023/q4.bin"}, true},
      {"gone", +1, {"a.txt", "sub/b.bin"}, true},
      {"gone", -1, {"a.txt", "sub/b.bin"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.folder << " " << c.delta);
    const uint64_t number = test::RecordOf(fx, c.folder);
    const fs::path image = test::CopyImage("ntfs-basic", "sequence-" + std::to_string(&c - &cases[0]));
    PatchRecord(image, number, [&](std::vector<uint8_t>& r) {
      PutLe16(r.data() + 0x10, static_cast<uint16_t>(ByteView(r.data(), r.size()).le16(0x10) + c.delta));
    });
    auto engine = ScanImage(image);
    const auto tree = WalkTree(*engine);
    const std::string lost = "LostFolder" + std::to_string(number);
    const std::string shown = c.stale ? lost : c.folder;
    for (const std::string& p : c.paths) EXPECT_NE(Find(tree, shown + "/" + p), nullptr) << shown + "/" + p;
    const std::string hidden = std::string(c.stale ? c.folder : lost);
    for (const Listed& l : tree) {
      EXPECT_TRUE(l.path != hidden && l.path.rfind(hidden + "/", 0) != 0) << l.path;
    }
  }
}

// Header sizes that do not fit the record: bytes in use beyond it or a first
// attribute beyond what is in use give 87 and nothing; a record whose first
// attribute is where its bytes in use end gives nothing and no error.
TEST(ProfessionalNtfsRecovery, InconsistentHeadersGiveNothing) {
  const auto& fx = LoadFixture("ntfs-basic");
  const uint64_t sector = 32 + 2 * 77;  // docs/readme.txt
  const std::vector<uint8_t> original = test::ReadFileBytes(fx.image, sector * 512, 1024);
  struct Case {
    uint32_t bytesInUse;
    uint16_t firstAttribute;
    int result;
  } cases[] = {{0x1A0, 0x1A0, kOk}, {1025, 0x38, kErrInvalidParameter}, {0x100, 0x180, kErrInvalidParameter},
               {0x100, 0x420, kErrInvalidParameter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytesInUse);
    CProfessionalNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(fx.image, u'1'), kOk);
    ASSERT_EQ(engine.BeginScanLog("Pro_Ntfs_case", FreshFolder("hdr")), kOk);
    std::vector<uint8_t> rec = original;
    PutLe32(rec.data() + 0x18, c.bytesInUse);
    PutLe16(rec.data() + 0x14, c.firstAttribute);
    EXPECT_EQ(engine.HandleFoundRecord(rec, sector, 0, 0), c.result);
    EXPECT_EQ(engine.GetRecordCount(), 0u);
  }
  // The unchanged record is a file in the root's "docs" folder.
  CProfessionalNtfsRecovery engine;
  ASSERT_EQ(engine.OpenImage(fx.image, u'1'), kOk);
  ASSERT_EQ(engine.BeginScanLog(nullptr, FreshFolder("hdr")), kOk);
  EXPECT_EQ(engine.HandleFoundRecord(original, sector, 0, 0), kOk);
  EXPECT_EQ(engine.GetRecordCount(), 1u);
  // A sector without a record.
  EXPECT_EQ(engine.HandleFoundRecord(std::vector<uint8_t>(1024, 0), 0, 0, 0), kErrNoFileSignature);
}

// The operations before and without a scan log, and the starting cluster
// estimate by the size of the range.
TEST(ProfessionalNtfsRecovery, WithoutAScanLog) {
  const auto& fx = LoadFixture("ntfs-basic");
  CProfessionalNtfsRecovery engine;
  ASSERT_EQ(engine.OpenImage(fx.image, u'1'), kOk);
  std::vector<ScanRecord> out;
  int count = -1;
  EXPECT_EQ(engine.ListFolder(nullptr, 0, out), kErrNoScanLog);
  EXPECT_EQ(engine.ListFolder(nullptr, 1, out), kErrInvalidParameter);
  EXPECT_EQ(engine.CountFolderFiles(nullptr, 0, &count), kErrNoScanLog);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(engine.SetListProgress(nullptr, nullptr), kOk);  // kept for the log opened later
  EXPECT_EQ(engine.HandleFoundRecord(std::vector<uint8_t>(1024, 0), 40, 0, 0), kErrInvalidHandle);
  EXPECT_EQ(engine.ListByType("*.txt", out), kErrNoScanLog);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(engine.BeginScanLog(nullptr, FreshFolder("empty")), kOk);
  EXPECT_EQ(engine.ListFolder(nullptr, 0, out), kOk);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(engine.ResolvePendingFolders(), kOk);

  constexpr uint64_t kMiB = 2048;  // 512-byte sectors
  struct Case {
    int bytesPerSector;
    uint64_t sectors;
    int spc;
  } cases[] = {{512, 7 * kMiB, 8},           {512, 7 * kMiB + 1, 1},        {512, 512 * kMiB, 1},
               {512, 512 * kMiB + 1, 2},     {512, 1024 * kMiB, 2},         {512, 2048 * kMiB, 4},
               {512, 2048 * kMiB + 1, 8},    {4096, 7 * 8 * kMiB / 8, 8},   {4096, 57 * kMiB / 8, 1},
               {4096, 4096 * kMiB / 8, 1},   {4096, 4097 * kMiB / 8, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(CProfessionalNtfsRecovery::DefaultSectorsPerCluster(c.bytesPerSector, c.sectors), c.spc)
        << c.bytesPerSector << " " << c.sectors;
  }
}

// Previews into memory: the first bytes of a file, decompressed where the
// volume compressed it.
TEST(ProfessionalNtfsRecovery, PreviewIntoMemory) {
  const Formatted& fx = FormattedImages();
  ASSERT_FALSE(fx.reformatted.empty());
  auto engine = ScanImage(fx.reformatted);
  const auto tree = WalkTree(*engine);
  const auto& basic = LoadFixture("ntfs-basic");
  auto original = test::OpenImageVolume(basic.image);
  for (const char* path : {"packed/text.txt", "docs/readme.txt", "big/large2.bin"}) {
    SCOPED_TRACE(path);
    const Listed* l = Find(tree, path);
    ASSERT_NE(l, nullptr);
    std::vector<uint8_t> whole;
    ASSERT_EQ(test::ReadWholeStream(original->volume, test::RecordOf(basic, path), whole), kOk);
    std::vector<uint8_t> buffer(4096, 0xEE);
    unsigned length = static_cast<unsigned>(buffer.size());
    fs::path target;
    ASSERT_EQ(engine->ExtractForPreview(&l->record, target, buffer.data(), &length, nullptr, nullptr), kOk);
    EXPECT_TRUE(target.empty());
    const size_t expected = std::min<size_t>(whole.size(), buffer.size());
    ASSERT_EQ(length, expected);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected), whole.begin()));
  }
}

}  // namespace
}  // namespace aq
