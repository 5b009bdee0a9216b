// The deep scan end to end on NTFS and mixed media made by the real tools:
// a volume reformatted by mkntfs -Q, an NTFS volume overwritten by a FAT32
// format, a disk whose old FAT and NTFS volumes lie under a new partition
// table, an intact NTFS volume read in its free space only, a stopped scan
// that ends where an uninterrupted one does, and a file record that crosses
// the end of a read chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "device/sector_source.h"
#include "session/engine_factory.h"
#include "session/professional_recovery.h"
#include "engine/scan_resume_index.h"
#include "ntfs/data_run.h"
#include "ntfs/ntfs_volume.h"
#include "platform/errors.h"
#include "support/test_support.h"
#include "support/resume_index.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const test::DataHome kDataHome("aq-deep-volumes");
// This program's resume index, over its private data home.
ScanResumeIndex& Index() {
  static test::ResumeIndex index;
  return index;
}

// ---- images -------------------------------------------------------------------

fs::path Fixture(const std::string& name) { return fs::path(AQ_FIXTURE_DIR) / "ntfs" / name; }

// A fixture image unpacked to a new file.
fs::path Unpack(const std::string& name, const fs::path& to) {
  EXPECT_EQ(test::Run("gzip -dc " + Quote(Fixture(name + ".img.gz")) + " >" + Quote(to)), 0);
  return to;
}
fs::path UnpackBasic(const fs::path& to) { return Unpack("ntfs-basic", to); }

// ntfs-basic (or another fixture of the same geometry) formatted again in
// place with the geometry it had, as make_formatted_ntfs.sh makes it for the
// engine's own tests: a new, short $MFT where the old one started.
fs::path Reformat(const fs::path& to, const std::string& name = "ntfs-basic") {
  Unpack(name, to);
  if (test::Run("mkntfs -F -Q -s 512 -c 4096 -L reformatted " + Quote(to) + " >/dev/null 2>&1") != 0) return {};
  return to;
}

std::vector<uint8_t> MakeJpeg(const fs::path& file, int seed) {
  const std::string cmd = "convert -seed " + std::to_string(seed) + " -size 160x120 plasma:fractal -quality 85 " +
                          Quote(file) + " 2>/dev/null";
  if (test::Run(cmd) != 0) return {};
  return test::ReadFileBytes(file);
}

// ---- the manifest of ntfs-basic -------------------------------------------------

struct Row {
  char kind = 0;
  uint64_t record = 0;
  bool deleted = false;
  uint64_t size = 0;
  std::string sha256;
};

// path -> row
std::map<std::string, Row> ReadManifest(const std::string& name) {
  std::map<std::string, Row> out;
  std::ifstream in(Fixture(name + ".manifest"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '\t')) f.push_back(part);
    if (f.size() != 7) continue;
    Row r;
    r.kind = f[0][0];
    r.record = std::stoull(f[1]);
    r.deleted = f[2] == "1";
    r.size = std::stoull(f[4]);
    r.sha256 = f[5];
    out[f[6]] = r;
  }
  return out;
}

const std::map<std::string, Row>& BasicManifest() {
  static const std::map<std::string, Row> rows = ReadManifest("ntfs-basic");
  return rows;
}

std::string Sha256Of(const fs::path& file) {
  std::string out;
  if (test::RunCapture("sha256sum " + Quote(file), out) != 0 || out.size() < 64) return "unreadable";
  return out.substr(0, 64);
}

// ---- driving the deep scan -----------------------------------------------------

struct Progress {
  uint64_t stopAt = UINT64_MAX;
  uint64_t lastDone = 0;
};

int OnProgress(void* user, int, int scale, int, int doneLow, int doneHigh, int, int, int, int, int) {
  auto* p = static_cast<Progress*>(user);
  if (scale != CProfessionalRecovery::kScale) return 0;
  p->lastDone = static_cast<uint32_t>(doneLow) | static_cast<uint64_t>(static_cast<uint32_t>(doneHigh)) << 32;
  // The carver's size walks report how far they read ahead as well, which
  // may be anywhere past the stop: only a position just past it stops.
  return p->lastDone >= p->stopAt && p->lastDone - p->stopAt < 256 ? kCancelCode : 0;
}

struct Deep {
  std::unique_ptr<IFileRecoveryParse> owner;
  CProfessionalRecovery* engine = nullptr;
  Progress progress;
  int result = -1;
};

// Opens the deep engine on an image and scans it, stopping once the read
// phase has done stopAt sectors.
std::unique_ptr<Deep> DeepScan(const fs::path& image, uint64_t stopAt = UINT64_MAX) {
  auto d = std::make_unique<Deep>();
  d->owner = CreateEngineForImage(image, u'A', 1, &Index());
  d->engine = dynamic_cast<CProfessionalRecovery*>(d->owner.get());
  if (!d->engine) {
    ADD_FAILURE() << "no deep engine for " << image;
    return d;
  }
  d->progress.stopAt = stopAt;
  EXPECT_EQ(d->engine->SetCallbacks(OnProgress, nullptr, &d->progress, 100), kOk);
  d->result = d->engine->Scan(nullptr);
  return d;
}

struct Listed {
  std::string path;  // from the root of the folder view
  ScanRecord record;
};

// Everything the folder view shows, walked from the root as a browser does;
// each listed record's path is checked against GetRecordPath.
std::vector<Listed> WalkTree(CProfessionalRecovery& engine) {
  std::vector<Listed> out;
  struct Item {
    bool root;
    ScanRecord folder;
    int depth;
    std::string prefix;
  };
  std::vector<Item> queue{{true, ScanRecord{}, 0, ""}};
  std::set<std::pair<int32_t, int32_t>> seen;
  for (size_t next = 0; next < queue.size() && out.size() < 100000; ++next) {
    const Item item = queue[next];
    std::vector<ScanRecord> children;
    EXPECT_EQ(engine.ListFolder(item.root ? nullptr : &item.folder, item.depth, children), kOk);
    for (const ScanRecord& c : children) {
      if (!seen.insert({c.source, c.recordIndex}).second) continue;
      const std::string path = item.prefix + c.Name();
      out.push_back({path, c});
      if (c.isFolder) queue.push_back({false, c, item.depth + 1, path + "/"});
    }
  }
  return out;
}

const Listed* FindPath(const std::vector<Listed>& tree, const std::string& path, int32_t source,
                       uint64_t volumeStart) {
  for (const Listed& l : tree) {
    if (l.path == path && l.record.source == source && l.record.volumeStartSector == volumeStart) return &l;
  }
  return nullptr;
}

// Recovers a record through the deep engine and answers the sha256 of what
// was written.
std::string RecoverSha(CProfessionalRecovery& engine, const ScanRecord& record, const fs::path& dir) {
  static int counter = 0;
  const fs::path dest = dir / ("out" + std::to_string(++counter)) / record.Name();
  const int rc = engine.RecoverRecord(&record, dest, 0);
  if (rc != kOk) return "error " + std::to_string(rc);
  return Sha256Of(dest);
}

// Old ntfs-basic files checked wherever a volume holds them: listed by the
// NTFS formatted-volume engine under their old folders, with their size,
// and written back byte for byte.
void ExpectOldNtfsFiles(CProfessionalRecovery& engine, const std::vector<Listed>& tree, uint64_t volumeStart,
                        const std::vector<std::string>& paths, const fs::path& dir) {
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const auto row = BasicManifest().find(path);
    ASSERT_NE(row, BasicManifest().end());
    const Listed* hit = FindPath(tree, path, kSourceProNtfs, volumeStart);
    ASSERT_NE(hit, nullptr) << "not listed under its old path";
    EXPECT_EQ(+hit->record.size, row->second.size);
    EXPECT_EQ(+hit->record.clusterBytes, 4096);
    EXPECT_EQ(static_cast<uint32_t>(hit->record.id), row->second.record);
    EXPECT_EQ(hit->record.deleted != 0, row->second.deleted);
    std::string folder;
    ASSERT_EQ(engine.GetRecordPath(&hit->record, folder), kOk);
    EXPECT_EQ(folder + hit->record.Name(), path);
    EXPECT_EQ(RecoverSha(engine, hit->record, dir), row->second.sha256);
  }
}

// Files of ntfs-basic in folders of every depth, live and deleted, with
// names beyond ASCII and data in one run or several.
const std::vector<std::string> kOldNtfsPaths = {
    "docs/readme.txt",        "docs/reports/2023/q4.bin", "docs/reports/old-report.bin", "gone/sub/b.bin",
    "names/日本語のファイル名.txt", "frag/fragA.bin",           "deleted-root-big.bin"};

// ---- 1: reformatted NTFS --------------------------------------------------------

// mkntfs -Q wrote a new, short $MFT where the old one began; the old records
// past its end lie in the new volume's free space, which is all the deep scan
// reads, and the old files come back under their old folders.
TEST(DeepScanVolumes, NtfsReformattedByMkntfsGivesBackItsOldTree) {
  test::TempDir dir;
  const fs::path image = Reformat(dir / "reformatted.img");
  ASSERT_FALSE(image.empty()) << "mkntfs failed";
  const auto d = DeepScan(image);
  ASSERT_EQ(d->result, kOk);
  EXPECT_TRUE(d->engine->freeSpaceMode()) << "the new volume's allocation map limits the reading";
  const auto tree = WalkTree(*d->engine);
  ExpectOldNtfsFiles(*d->engine, tree, 0, kOldNtfsPaths, dir.path());
  // Each old folder is one folder of the view.
  std::multiset<std::string> folders;
  for (const Listed& l : tree) {
    if (l.record.isFolder && l.record.source == kSourceProNtfs) folders.insert(l.path);
  }
  for (const char* f : {"docs", "docs/reports", "docs/reports/2023", "gone/sub", "names"}) {
    EXPECT_EQ(folders.count(f), 1u) << f;
  }
}

// ntfs-stale formatted again the same way. Its old folder "old" (record 64)
// was deleted and its record given to the folder "new" before the format;
// the old records keep their sequence numbers, so the files of "old" come
// back in a lost folder of their own and "new" keeps only its own files.
TEST(DeepScanVolumes, ReformattedNtfsKeepsAnOldFolderApartFromTheOneInItsRecord) {
  test::TempDir dir;
  const fs::path image = Reformat(dir / "stale.img", "ntfs-stale");
  ASSERT_FALSE(image.empty()) << "mkntfs failed";
  const auto d = DeepScan(image);
  ASSERT_EQ(d->result, kOk);
  const auto tree = WalkTree(*d->engine);
  const auto manifest = ReadManifest("ntfs-stale");
  const std::map<std::string, std::string> shownAs = {{"old/file.txt", "LostFolder64/file.txt"},
                                                      {"old/inner/deep.txt", "LostFolder64/inner/deep.txt"},
                                                      {"new/gone.txt", "new/gone.txt"},
                                                      {"new/kept.txt", "new/kept.txt"}};
  for (const auto& [old, path] : shownAs) {
    SCOPED_TRACE(path);
    const Listed* hit = FindPath(tree, path, kSourceProNtfs, 0);
    ASSERT_NE(hit, nullptr) << "not listed";
    EXPECT_EQ(RecoverSha(*d->engine, hit->record, dir.path()), manifest.at(old).sha256);
  }
  std::set<std::string> underNew;
  for (const Listed& l : tree) {
    if (l.record.source == kSourceProNtfs && l.path.rfind("new/", 0) == 0) underNew.insert(l.path);
  }
  EXPECT_EQ(underNew, (std::set<std::string>{"new/gone.txt", "new/kept.txt"}));
}

// ---- 2: NTFS overwritten by FAT32 ---------------------------------------------------

// mkfs.fat -F 32 over ntfs-basic (with a photo copied in by ntfscp): the new
// boot sector, tables and root cluster cover the old $MFT's first records
// only. The old file records further on are found in the FAT volume's free
// space and placed in the old volume at sector 0 (no $MFT record 0 is left,
// so the $MFT is taken to run on from where the records lie); the photo is
// carved from its first byte and listed once by type.
TEST(DeepScanVolumes, NtfsOverwrittenByFat32) {
  test::TempDir dir;
  const auto photo = MakeJpeg(dir / "photo.jpg", 11);
  ASSERT_FALSE(photo.empty());
  const fs::path image = UnpackBasic(dir / "fat-over-ntfs.img");
  ASSERT_EQ(test::Run("ntfscp -f " + Quote(image) + " " + Quote(dir / "photo.jpg") + " photo.jpg >/dev/null 2>&1"),
            0);
  // 40 MiB, so that the FAT32 boot sector is one the fast engine takes; 8 KiB
  // clusters keep the tables short.
  ASSERT_EQ(test::Run("truncate -s 40M " + Quote(image) + " && mkfs.fat -F 32 -s 16 " + Quote(image) +
                      " >/dev/null 2>&1"),
            0);

  const auto d = DeepScan(image);
  ASSERT_EQ(d->result, kOk);
  EXPECT_TRUE(d->engine->freeSpaceMode());
  const auto tree = WalkTree(*d->engine);
  ExpectOldNtfsFiles(*d->engine, tree, 0, {"docs/readme.txt", "docs/reports/2023/q4.bin", "frag/fragB.bin"},
                     dir.path());
  for (const Listed& l : tree) {
    if (l.record.source == kSourceProNtfs) {
      EXPECT_EQ(+l.record.volumeStartSector, 0u) << l.path;
    }
  }

  // The photo: found by its old record and carved at the same sector, listed
  // once by type; the carved copy starts with the photo's bytes.
  std::vector<ScanRecord> jpegs;
  ASSERT_EQ(d->engine->ListByType("*.jpg|", jpegs), kOk);
  ASSERT_EQ(jpegs.size(), 1u);
  EXPECT_EQ(+jpegs[0].source, kSourceProNtfs);
  EXPECT_EQ(jpegs[0].Name(), "photo.jpg");
  EXPECT_EQ(RecoverSha(*d->engine, jpegs[0], dir.path()), Sha256Of(dir / "photo.jpg"));
  size_t carved = 0;
  for (const Listed& l : tree) {
    if (l.record.source != kSourceFileType || l.path.find(".jpg") == std::string::npos) continue;
    ++carved;
    const fs::path out = dir / "carved" / l.record.Name();
    ASSERT_EQ(d->engine->RecoverRecord(&l.record, out, 0), kOk);
    auto bytes = test::ReadFileBytes(out);
    ASSERT_GE(bytes.size(), photo.size());
    bytes.resize(photo.size());
    EXPECT_EQ(bytes, photo);
  }
  EXPECT_EQ(carved, 1u);
}

// ---- 3: old FAT and NTFS volumes under a new partition table ------------------------

// A 48 MiB disk: ntfs-basic at sector 2048, an old FAT16 volume with a folder
// tree (Album/Trip holding sunset.jpg and notes.txt, then Album/Later, whose
// folder cluster lies in the next 64 KiB chunk) at sector 40960, and a
// new partition table whose one partition (a new FAT volume) starts at
// sector 65536.
constexpr uint64_t kNtfsAt = 2048, kFatAt = 40960, kNewAt = 65536;

fs::path BuildOldDisk(const fs::path& dir) {
  if (MakeJpeg(dir / "sunset.jpg", 12).empty()) return {};
  test::WriteFileBytes(dir / "notes.txt", std::vector<uint8_t>(3000, 'n'));
  const fs::path fat = dir / "oldfat.img";
  if (test::Run("truncate -s 8M " + Quote(fat) + " && mkfs.fat -F 16 -s 2 " + Quote(fat) +
                " >/dev/null && export MTOOLS_SKIP_CHECK=1 && mmd -i " + Quote(fat) +
                " ::/Album ::/Album/Trip && mcopy -i " + Quote(fat) + " " + Quote(dir / "sunset.jpg") + " " +
                Quote(dir / "notes.txt") + " ::/Album/Trip/ && mmd -i " + Quote(fat) + " ::/Album/Later && mcopy -i " +
                Quote(fat) + " " + Quote(dir / "notes.txt") + " ::/Album/Later/later.txt") != 0) {
    return {};
  }
  const fs::path ntfs = UnpackBasic(dir / "basic.img");
  const fs::path disk = dir / "disk.img";
  if (test::Run("truncate -s 48M " + Quote(disk) + " && dd if=" + Quote(ntfs) + " of=" + Quote(disk) +
                " bs=512 seek=" + std::to_string(kNtfsAt) + " conv=notrunc status=none && dd if=" + Quote(fat) +
                " of=" + Quote(disk) + " bs=512 seek=" + std::to_string(kFatAt) +
                " conv=notrunc status=none && printf 'label: dos\\nstart=" + std::to_string(kNewAt) +
                ", type=c\\n' | sfdisk -q " + Quote(disk) + " >/dev/null && mkfs.fat -n NEWDISK --offset " +
                std::to_string(kNewAt) + " " + Quote(disk) + " " + std::to_string((98304 - kNewAt) / 2) +
                " >/dev/null") != 0) {
    return {};
  }
  fs::remove(fat);
  fs::remove(ntfs);
  return disk;
}

// The deep scan of the whole disk gives back the files of both old volumes,
// each placed in its own volume.
TEST(DeepScanVolumes, OldFatAndNtfsVolumesUnderANewPartitionTable) {
  test::TempDir dir;
  const fs::path disk = BuildOldDisk(dir.path());
  ASSERT_FALSE(disk.empty());

  const auto d = DeepScan(disk);
  ASSERT_EQ(d->result, kOk);
  EXPECT_FALSE(d->engine->freeSpaceMode()) << "a partition table is no file system: the whole disk is read";
  const auto tree = WalkTree(*d->engine);
  ExpectOldNtfsFiles(*d->engine, tree, kNtfsAt, kOldNtfsPaths, dir.path());

  // The old FAT volume's files under their folder, byte for byte.
  const ScanRecord* sunset = nullptr;
  const ScanRecord* notes = nullptr;
  for (const Listed& l : tree) {
    if (l.record.source != kSourceProFat || l.record.isFolder) continue;
    if (l.record.Name() == "sunset.jpg") sunset = &l.record;
    if (l.record.Name() == "notes.txt") notes = &l.record;
  }
  ASSERT_NE(sunset, nullptr);
  ASSERT_NE(notes, nullptr);
  for (const ScanRecord* r : {sunset, notes}) {
    std::string folder;
    ASSERT_EQ(d->engine->GetRecordPath(r, folder), kOk);
    // Album is the old volume's first folder, at cluster 2; its entry lies
    // in the volume's fixed root area, and cluster 2 is a folder like any
    // other there.
    EXPECT_EQ(folder, "Album/Trip/");
    // The data area inferred from the old folders lies in the old volume.
    const uint64_t dataStart = r->volumeStartSector + r->dataStartSector;
    EXPECT_GT(dataStart, kFatAt);
    EXPECT_LT(dataStart, kFatAt + 16384);
  }
  EXPECT_EQ(RecoverSha(*d->engine, *sunset, dir.path()), Sha256Of(dir / "sunset.jpg"));
  EXPECT_EQ(RecoverSha(*d->engine, *notes, dir.path()), Sha256Of(dir / "notes.txt"));
  // Found by its folder and carved: listed once by type.
  std::vector<ScanRecord> jpegs;
  ASSERT_EQ(d->engine->ListByType("*.jpg|", jpegs), kOk);
  EXPECT_EQ(jpegs.size(), 1u);
}

// ---- 6: a file record across the end of a read chunk -------------------------------

// ntfs-basic at sector 63 of a disk without a partition table: its $MFT
// begins at sector 95, so record 80 (big/large1.bin, also linked as
// docs/large1-link.bin) starts at sector 255, the last sector of the second
// 64 KiB chunk, and its second half is the next chunk's first sector. It is
// handed over whole and found like its neighbours.
TEST(DeepScanVolumes, FileRecordAcrossAChunkEnd) {
  test::TempDir dir;
  const fs::path ntfs = UnpackBasic(dir / "basic.img");
  const fs::path disk = dir / "at63.img";
  constexpr uint64_t kAt = 63;
  ASSERT_EQ(test::Run("truncate -s 20M " + Quote(disk) + " && dd if=" + Quote(ntfs) + " of=" + Quote(disk) +
                      " bs=512 seek=" + std::to_string(kAt) + " conv=notrunc status=none"),
            0);
  constexpr uint64_t kRecordSector = kAt + 32 + 2 * 80;
  static_assert(kRecordSector % 128 == 127);

  const auto d = DeepScan(disk);
  ASSERT_EQ(d->result, kOk);
  EXPECT_FALSE(d->engine->freeSpaceMode());
  const auto tree = WalkTree(*d->engine);
  const ScanRecord* crossing = nullptr;
  for (const Listed& l : tree) {
    if (l.record.source == kSourceProNtfs && !l.record.isFolder && l.record.entrySector == kRecordSector) {
      EXPECT_EQ(crossing, nullptr) << "listed twice: " << l.path;
      crossing = &l.record;
      EXPECT_TRUE(l.path == "big/large1.bin" || l.path == "docs/large1-link.bin") << l.path;
    }
  }
  ASSERT_NE(crossing, nullptr) << "the record crossing the chunk's end was not found";
  EXPECT_EQ(crossing->volumeStartSector, kAt);
  EXPECT_EQ(RecoverSha(*d->engine, *crossing, dir.path()), BasicManifest().at("big/large1.bin").sha256);
  // Its neighbours, wholly inside their chunks.
  ExpectOldNtfsFiles(*d->engine, tree, kAt, {"docs/reports/2023/summary.txt", "packed/text.txt"}, dir.path());
}


// ---- 4: an intact NTFS volume read in its free space -------------------------------

// The MFT record number of a file of an NTFS image, as ntfsinfo gives it.
int64_t RecordOf(const fs::path& image, const std::string& file) {
  std::string out;
  if (test::RunCapture("ntfsinfo -F " + Quote(file) + " " + Quote(image) + " 2>/dev/null", out) != 0) return -1;
  const std::string mark = "Dumping Inode ";
  const size_t at = out.find(mark);
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + mark.size()));
}

// Deletes a file the way the file system does, leaving its name in its
// folder's index as a crash before the index update would: its record is
// no longer in use and its clusters are free in $Bitmap. Answers the file's
// first sector.
uint64_t DeleteByHand(const fs::path& image, uint64_t number) {
  FileSectorSource source;
  EXPECT_EQ(OpenImageSource(image, source), kOk);
  NtfsVolume volume;
  EXPECT_EQ(volume.Open(source, 0, 0), kOk);
  const uint64_t clusterBytes = volume.geometry().ClusterBytes();
  const auto extentsOf = [&](uint64_t record) {
    std::vector<RunExtent> extents;
    const auto sector = volume.MapRecordToSector(record);
    EXPECT_TRUE(sector.has_value());
    if (!sector) return extents;
    DataStream stream;
    EXPECT_EQ(volume.LoadDataStream(*sector, stream), kOk);
    EXPECT_FALSE(stream.resident);
    EXPECT_EQ(ResolveRuns(stream.runs, volume.volumeClusters(), extents), kOk);
    return extents;
  };
  const auto file = extentsOf(number);
  const auto bitmap = extentsOf(6);
  const auto recordSector = volume.MapRecordToSector(number);
  EXPECT_TRUE(recordSector.has_value() && !file.empty() && !bitmap.empty());
  if (!recordSector || file.empty() || bitmap.empty()) return 0;

  std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
  const auto clearBit = [&](uint64_t cluster) {
    const uint64_t byte = cluster / 8;
    for (const RunExtent& e : bitmap) {
      if (byte / clusterBytes < e.vcn || byte / clusterBytes >= e.vcn + e.length) continue;
      const uint64_t at = (e.lcn + byte / clusterBytes - e.vcn) * clusterBytes + byte % clusterBytes;
      io.seekg(static_cast<std::streamoff>(at));
      char v = 0;
      io.read(&v, 1);
      v = static_cast<char>(v & ~(1 << (cluster % 8)));
      io.seekp(static_cast<std::streamoff>(at));
      io.write(&v, 1);
      return;
    }
    ADD_FAILURE() << "cluster " << cluster << " is not in $Bitmap";
  };
  for (const RunExtent& e : file) {
    for (uint64_t c = 0; c < e.length; ++c) clearBit(e.lcn + c);
  }
  // The record's flags (offset 22, in its first sector: no fix-up word).
  const auto flagsAt = static_cast<std::streamoff>(*recordSector * 512 + 22);
  io.seekg(flagsAt);
  char flags = 0;
  io.read(&flags, 1);
  flags = static_cast<char>(flags & ~1);
  io.seekp(flagsAt);
  io.write(&flags, 1);
  EXPECT_TRUE(io.good());
  return file.front().lcn * clusterBytes / 512;
}

// ntfs-basic with two photos copied in by ntfscp, one of them deleted again.
// The fast engine knows the allocation, so only the free space is read: the
// live photo is never carved; the deleted one, found by the fast engine and
// carved at its first sector, is listed once by type.
TEST(DeepScanVolumes, IntactNtfsIsReadInItsFreeSpaceOnly) {
  test::TempDir dir;
  const auto keep = MakeJpeg(dir / "keep.jpg", 13);
  const auto gone = MakeJpeg(dir / "gone.jpg", 14);
  ASSERT_FALSE(keep.empty());
  ASSERT_FALSE(gone.empty());
  const fs::path image = UnpackBasic(dir / "intact.img");
  for (const char* name : {"keep.jpg", "gone.jpg"}) {
    ASSERT_EQ(test::Run("ntfscp -f " + Quote(image) + " " + Quote(dir / name) + " " + name + " >/dev/null 2>&1"), 0);
  }
  const int64_t goneRecord = RecordOf(image, "/gone.jpg");
  ASSERT_GT(goneRecord, 0);
  const uint64_t goneSector = DeleteByHand(image, static_cast<uint64_t>(goneRecord));
  ASSERT_GT(goneSector, 0u);

  const auto d = DeepScan(image);
  ASSERT_EQ(d->result, kOk);
  EXPECT_TRUE(d->engine->freeSpaceMode());

  std::vector<ScanRecord> jpegs;
  ASSERT_EQ(d->engine->ListByType("*.jpg|", jpegs), kOk);
  ASSERT_EQ(jpegs.size(), 1u) << "the deleted photo, once";
  EXPECT_EQ(+jpegs[0].source, kSourceFastNtfs);
  EXPECT_EQ(jpegs[0].Name(), "gone.jpg");
  EXPECT_NE(+jpegs[0].deleted, 0);
  EXPECT_EQ(RecoverSha(*d->engine, jpegs[0], dir.path()), Sha256Of(dir / "gone.jpg"));

  // Carved: the deleted photo at its own first sector, never the live one.
  const auto tree = WalkTree(*d->engine);
  std::vector<ScanRecord> carved;
  for (const Listed& l : tree) {
    if (l.record.source == kSourceFileType && l.path.find(".jpg") != std::string::npos) carved.push_back(l.record);
  }
  ASSERT_EQ(carved.size(), 1u);
  EXPECT_EQ(+carved[0].entrySector, goneSector);
  const fs::path out = dir / "carved.jpg";
  ASSERT_EQ(d->engine->RecoverRecord(&carved[0], out, 0), kOk);
  auto bytes = test::ReadFileBytes(out);
  ASSERT_GE(bytes.size(), gone.size());
  bytes.resize(gone.size());
  EXPECT_EQ(bytes, gone);
  // The live files' records sit in allocated clusters: the formatted-volume
  // engine met none of them.
  for (const Listed& l : tree) EXPECT_NE(+l.record.source, kSourceProNtfs) << l.path;
}

// ---- 5: a stopped and continued scan ends where an uninterrupted one does ----------

using RecordKey =
    std::tuple<int32_t, int32_t, std::string, uint64_t, uint64_t, int32_t, uint64_t, std::string, int32_t>;

// Every record of every engine: source, folder flag, name, size, entry
// sector, deleted flag, the start of the volume it was placed in, the folder
// path it is shown under and its first cluster or record number.
std::multiset<RecordKey> AllRecords(CProfessionalRecovery& engine) {
  std::multiset<RecordKey> out;
  EXPECT_EQ(engine.VisitRecords([&](const ScanRecord& r) {
    std::string folder;
    EXPECT_EQ(engine.GetRecordPath(&r, folder), kOk);
    out.insert({r.source, r.isFolder != 0 ? 1 : 0, r.Name(), r.size, r.entrySector, r.deleted != 0 ? 1 : 0,
                r.volumeStartSector, folder, r.id});
    return kOk;
  }),
            kOk);
  return out;
}

// The folder view: source, path and volume start of everything listed.
using ViewKey = std::tuple<int32_t, std::string, uint64_t>;
std::multiset<ViewKey> FolderView(CProfessionalRecovery& engine) {
  std::multiset<ViewKey> out;
  for (const Listed& l : WalkTree(engine)) out.insert({+l.record.source, l.path, +l.record.volumeStartSector});
  return out;
}

// What one multiset holds more than the other, for a readable failure.
template <typename Key, typename Show>
std::string Difference(const std::multiset<Key>& got, const std::multiset<Key>& want, Show show) {
  std::vector<Key> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::string out;
  for (const Key& k : extra) out += "  extra: " + show(k) + "\n";
  for (const Key& k : missing) out += "  missing: " + show(k) + "\n";
  return out;
}

std::string ShowRecord(const RecordKey& k) {
  return "source " + std::to_string(std::get<0>(k)) + (std::get<1>(k) ? " folder " : " file ") + std::get<7>(k) +
         std::get<2>(k) + " size " + std::to_string(std::get<3>(k)) + " first " + std::to_string(std::get<8>(k)) +
         (std::get<5>(k) ? " deleted" : "") + " entry " + std::to_string(std::get<4>(k)) + " volume " +
         std::to_string(std::get<6>(k));
}

std::string ShowView(const ViewKey& k) {
  return "source " + std::to_string(std::get<0>(k)) + " " + std::get<1>(k) + " volume " +
         std::to_string(std::get<2>(k));
}

// Scans a copy of image once without a stop, then image itself stopped
// once the read phase has done each sector count of the chain (every stop
// but the first continues the scan the one before stopped) and continued to
// the end: the continued scan lists exactly what the uninterrupted one does,
// every record with its name, folder path, size, first cluster or record,
// deleted flag and volume. expected: the uninterrupted scan's records.
struct StopChain {
  const char* where;
  std::vector<uint64_t> stops;
};
void ExpectContinuedScansMatch(const fs::path& image, const std::vector<StopChain>& chains,
                               std::multiset<RecordKey>& expected) {
  const fs::path whole = image.parent_path() / ("whole-" + image.filename().string());
  fs::copy_file(image, whole);
  std::multiset<ViewKey> expectedView;
  {
    const auto d = DeepScan(whole);
    EXPECT_EQ(d->result, kOk);
    expected = AllRecords(*d->engine);
    expectedView = FolderView(*d->engine);
  }
  for (const StopChain& c : chains) {
    SCOPED_TRACE(std::string("stopped in ") + c.where);
    const fs::path copy = image.parent_path() / ("stopped-" + std::to_string(c.stops.front()) + "-" +
                                                 std::to_string(c.stops.size()) + ".img");
    fs::copy_file(image, copy);
    fs::path folder;
    for (size_t i = 0; i < c.stops.size(); ++i) {
      const auto d = DeepScan(copy, c.stops[i]);
      ASSERT_EQ(d->result, kCancelCode) << "stop " << i;
      if (i == 0) folder = Index().CurrentLogFolder();
      EXPECT_EQ(Index().CurrentLogFolder(), folder);
    }
    const auto d = CreateEngineForImage(copy, u'A', 1, &Index());
    auto* deep = dynamic_cast<CProfessionalRecovery*>(d.get());
    ASSERT_NE(deep, nullptr);
    ASSERT_TRUE(deep->HasStoredScan());
    EXPECT_EQ(deep->StoredScanFolder(), folder);
    ASSERT_EQ(deep->Scan(nullptr), kOk);
    EXPECT_EQ(Index().CurrentLogFolder(), folder);
    EXPECT_EQ(Difference(AllRecords(*deep), expected, ShowRecord), "");
    EXPECT_EQ(Difference(FolderView(*deep), expectedView, ShowView), "");
  }
}

// The old disk scanned once without a stop and, stopped at each of these
// points, continued. Everything comes back as the uninterrupted scan found
// it, in the same volume and under the same folders, also where the stop
// split what the formatted-volume engines learn (a FAT folder's name read
// before the stop, its files after it).
TEST(DeepScanVolumes, AStoppedScanContinuedEndsWithTheSameRecords) {
  test::TempDir dir;
  const fs::path disk = BuildOldDisk(dir.path());
  ASSERT_FALSE(disk.empty());
  const struct {
    const char* where;
    uint64_t stopAt;
    uint64_t stoodFrom;  // the least position the stop may leave
  } cases[] = {
      // In the file records of the NTFS volume: its $MFT record 0 and folder
      // "filler" (files on both sides) lie before the stop.
      {"NTFS records", kNtfsAt + 32 + 2 * 100, kNtfsAt + 32 + 2 * 100},
      // In the old FAT volume, while the photo after its first folders is
      // measured (its size walk reports far ahead): the layout was inferred
      // before the stop, folder Later's cluster lies after it.
      {"FAT folders", kFatAt + 100, kFatAt + 100},
      // In the new FAT partition's data area, out of reach of that walk.
      {"past both", kNewAt + 2000, kNewAt + 2000},
  };
  // Where each stop leaves the scan.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("stopped in ") + c.where);
    const fs::path image = dir / ("where-" + std::to_string(c.stopAt) + ".img");
    fs::copy_file(disk, image);
    const auto d = DeepScan(image, c.stopAt);
    ASSERT_EQ(d->result, kCancelCode);
    EXPECT_GE(d->engine->progress()[0] + d->engine->progress()[2], c.stoodFrom);
    EXPECT_LT(d->engine->progress()[0] + d->engine->progress()[2], c.stopAt + 256);
  }
  std::vector<StopChain> chains;
  for (const auto& c : cases) chains.push_back({c.where, {c.stopAt}});
  chains.push_back({"each of them in turn", {cases[0].stopAt, cases[1].stopAt, cases[2].stopAt}});
  std::multiset<RecordKey> expected;
  ExpectContinuedScansMatch(disk, chains, expected);
  EXPECT_GT(expected.size(), 50u);
}

// The deleted-folders image: a FAT32 volume, five of its ten folders of
// PNG files removed with mdeltree. The fast engine lists the deleted files
// of the intact volume, and the deep scan reads only its free space, where
// the deleted folders' entries lie between the deleted files' data: the FAT
// formatted-volume engine rebuilds them, joining long names that run from
// one folder cluster into the next. Built by the fixture script; the
// manifest holds each file's path, first cluster and size.
struct DeltreeImage {
  fs::path image;
  std::map<int32_t, std::string> nameOfCluster;  // first cluster -> file name
  std::map<int32_t, bool> deletedOfCluster;
};
DeltreeImage BuildDeltreeImage(const fs::path& dir) {
  DeltreeImage out;
  const fs::path image = dir / "deltree.img", manifest = dir / "deltree.tsv";
  if (test::Run(Quote(fs::path(AQ_FIXTURE_DIR) / "make_deltree_fat32.sh") + " " + Quote(image) + " 40 120 '' " +
                Quote(manifest)) != 0) {
    return out;
  }
  std::ifstream in(manifest);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    const std::string path = line.substr(0, tab1);
    const int32_t cluster = std::stoi(line.substr(tab1 + 1, tab2 - tab1 - 1));
    out.nameOfCluster[cluster] = path.substr(path.find('/') + 1);
    // dir1, dir3, ... were removed.
    out.deletedOfCluster[cluster] = (path[3] - '0') % 2 == 1;
  }
  out.image = image;
  return out;
}

// Stopped anywhere in the deleted folders, also between two clusters of a
// folder that a long name runs across (the free space read up to the stop
// ends with the name's first part), once or four times in a row, and
// continued: the same records as a scan without a stop.
TEST(DeepScanVolumes, AStoppedScanOfDeletedFoldersContinuedEndsWithTheSameRecords) {
  test::TempDir dir;
  const DeltreeImage fx = BuildDeltreeImage(dir.path());
  ASSERT_FALSE(fx.image.empty());
  ASSERT_EQ(fx.nameOfCluster.size(), 1200u);
  std::multiset<RecordKey> expected;
  ExpectContinuedScansMatch(fx.image,
                            {{"64 sectors in", {64}},
                             {"320 sectors in", {320}},
                             {"832 sectors in", {832}},
                             {"1600 sectors in", {1600}},
                             {"2400 sectors in", {2400}},
                             {"four stops", {100, 300, 600, 900}}},
                            expected);
  EXPECT_GT(std::count_if(expected.begin(), expected.end(),
                          [](const RecordKey& k) { return std::get<0>(k) == kSourceProFat; }),
            600);
}

// The same image scanned without a stop: every deleted file is listed once by
// the FAT formatted-volume engine under its own name, the long name wherever
// one was written (the 8.3 names, file_<d>_<n>.png with n < 10, have none
// and show with "!" for their lost first letter), whether its long-name
// entries lie in one folder sector or run from one folder cluster into the
// next. No name gains or loses characters, none falls back to its 8.3 alias.
TEST(DeepScanVolumes, DeletedFoldersComeBackWithTheirLongNames) {
  test::TempDir dir;
  const DeltreeImage fx = BuildDeltreeImage(dir.path());
  ASSERT_FALSE(fx.image.empty());
  const auto d = DeepScan(fx.image);
  ASSERT_EQ(d->result, kOk);
  EXPECT_TRUE(d->engine->freeSpaceMode());
  std::map<int32_t, std::vector<std::string>> listed;
  ASSERT_EQ(d->engine->VisitRecords([&](const ScanRecord& r) {
    if (r.source == kSourceProFat && !r.isFolder) listed[r.id].push_back(r.Name());
    return kOk;
  }),
            kOk);
  size_t deleted = 0;
  for (const auto& [cluster, name] : fx.nameOfCluster) {
    if (!fx.deletedOfCluster.at(cluster)) continue;
    ++deleted;
    SCOPED_TRACE(name);
    const bool shortOnly = name.size() <= 12;  // file_<d>_<n>.png, n < 10
    const std::string shown = shortOnly ? "!" + name.substr(1) : name;
    EXPECT_EQ(listed[cluster], std::vector<std::string>{shown});
  }
  EXPECT_EQ(deleted, 600u);
}

// An image written to after the stop is another medium: the stored scan is
// not continued, the next scan starts afresh in a new folder and finds what
// the image now holds.
TEST(DeepScanVolumes, AnImageChangedAfterTheStopStartsAfresh) {
  test::TempDir dir;
  const fs::path disk = BuildOldDisk(dir.path());
  ASSERT_FALSE(disk.empty());
  fs::path folder;
  {
    const auto d = DeepScan(disk, kFatAt + 100);
    ASSERT_EQ(d->result, kCancelCode);
    folder = Index().CurrentLogFolder();
  }
  // A byte changed in the empty space after the old volumes, and a write
  // time that is certainly new.
  ASSERT_EQ(test::Run("printf 'x' | dd of=" + Quote(disk) + " bs=1 seek=" + std::to_string(60000 * 512) +
                      " conv=notrunc status=none"),
            0);
  fs::last_write_time(disk, fs::last_write_time(disk) + std::chrono::hours(1));

  const auto d = CreateEngineForImage(disk, u'A', 1, &Index());
  auto* deep = dynamic_cast<CProfessionalRecovery*>(d.get());
  ASSERT_NE(deep, nullptr);
  EXPECT_FALSE(deep->HasStoredScan());
  ASSERT_EQ(deep->Scan(nullptr), kOk);
  EXPECT_NE(Index().CurrentLogFolder(), folder);
  // The whole disk was read from the start: the old FAT volume's files as
  // well as the NTFS volume's.
  const auto all = AllRecords(*deep);
  const auto named = [&all](int32_t source, const std::string& name) {
    return std::count_if(all.begin(), all.end(), [&](const RecordKey& k) {
      return std::get<0>(k) == source && std::get<2>(k) == name;
    });
  };
  EXPECT_EQ(named(kSourceProFat, "sunset.jpg"), 1);
  EXPECT_EQ(named(kSourceProNtfs, "q4.bin"), 1);
}


// What a stopped scan keeps beside its logs for the formatted-volume engines
// may be damaged or planted. Entries that name no $MFT record 0 inside the
// area (a file record, sectors past the end) and a FAT engine state torn
// off in the middle are passed over: the continued scan ends as an
// uninterrupted one. (The FAT engine's own tests damage its state further.)
TEST(DeepScanVolumes, PlantedResumeSideFilesArePassedOver) {
  test::TempDir dir;
  const fs::path ntfs = UnpackBasic(dir / "basic.img");
  const fs::path disk = dir / "at63.img";
  constexpr uint64_t kAt = 63;
  ASSERT_EQ(test::Run("truncate -s 20M " + Quote(disk) + " && dd if=" + Quote(ntfs) + " of=" + Quote(disk) +
                      " bs=512 seek=" + std::to_string(kAt) + " conv=notrunc status=none"),
            0);
  const fs::path copy = dir / "copy.img";
  fs::copy_file(disk, copy);
  std::multiset<RecordKey> expected;
  {
    const auto d = DeepScan(copy);
    ASSERT_EQ(d->result, kOk);
    expected = AllRecords(*d->engine);
  }
  fs::path folder;
  {
    const auto d = DeepScan(disk, kAt + 32 + 2 * 90);
    ASSERT_EQ(d->result, kCancelCode);
    folder = Index().CurrentLogFolder();
  }
  ASSERT_TRUE(fs::exists(folder / "MftSectors"));
  ASSERT_TRUE(fs::exists(folder / "FatScanState"));
  const auto le = [](std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  std::vector<uint8_t> mfts;
  // A file's record (number 80), sectors past the image, the real record 0,
  // and a torn entry.
  for (const uint64_t sector : {kAt + 32 + 2 * 80, UINT64_MAX, uint64_t{40959}, uint64_t{1} << 40, kAt + 32}) {
    le(mfts, sector, 8);
  }
  mfts.push_back(0x5f);
  test::WriteFileBytes(folder / "MftSectors", mfts);
  std::vector<uint8_t> state = test::ReadFileBytes(folder / "FatScanState");
  ASSERT_GT(state.size(), 16u);
  state.resize(state.size() / 2);
  test::WriteFileBytes(folder / "FatScanState", state);

  const auto d = CreateEngineForImage(disk, u'A', 1, &Index());
  auto* deep = dynamic_cast<CProfessionalRecovery*>(d.get());
  ASSERT_NE(deep, nullptr);
  ASSERT_TRUE(deep->HasStoredScan());
  ASSERT_EQ(deep->Scan(nullptr), kOk);
  EXPECT_EQ(Difference(AllRecords(*deep), expected, ShowRecord), "");
}


// A continued scan that fails before it reads anything (here: its carving
// log cannot be opened) keeps the stored position as it was. Stored as
// zeros, the position would say "finished", and the next continued scan
// would never read the rest of the medium.
TEST(DeepScanVolumes, AContinuedScanThatFailsKeepsTheStoredPosition) {
  test::TempDir dir;
  const fs::path ntfs = UnpackBasic(dir / "basic.img");
  const fs::path disk = dir / "at63.img";
  ASSERT_EQ(test::Run("truncate -s 20M " + Quote(disk) + " && dd if=" + Quote(ntfs) +
                      " of=" + Quote(disk) + " bs=512 seek=63 conv=notrunc status=none"),
            0);
  fs::path folder;
  uint64_t stopped[5] = {};
  {
    const auto d = DeepScan(disk, 20000);
    ASSERT_EQ(d->result, kCancelCode);
    folder = Index().CurrentLogFolder();
    std::copy(d->engine->progress(), d->engine->progress() + 5, stopped);
  }
  ASSERT_GT(stopped[2], 0u);
  // The carving log replaced by a folder of the same name.
  fs::path carvingLog;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("File_Type_") != std::string::npos && name.find("_Relation") == std::string::npos &&
        name.find("_DirInfo") == std::string::npos) {
      carvingLog = entry.path();
    }
  }
  ASSERT_FALSE(carvingLog.empty());
  fs::remove(carvingLog);
  fs::create_directory(carvingLog);

  {
    const auto d = CreateEngineForImage(disk, u'A', 1, &Index());
    auto* deep = dynamic_cast<CProfessionalRecovery*>(d.get());
    ASSERT_NE(deep, nullptr);
    ASSERT_TRUE(deep->HasStoredScan());
    EXPECT_NE(deep->Scan(nullptr), kOk);
  }
  ResumeRecord stored;
  ASSERT_TRUE(Index().FindForImageRange(disk, 0, 40960, &stored));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stored.progress[i], stopped[i]) << "progress value " << i;
}

}  // namespace
}  // namespace aq
