// The formatted-volume engine on FAT: the fat32 fixture quick-formatted again
// with mkfs.fat and fed sector by sector as the deep scan feeds it (with its
// new boot sector, and with the boot area wiped so that the layout must come
// from the "." clusters), hand-built sectors for long names split across two
// sectors met in any order or across two folder clusters, the layout
// inference from pairs of "." clusters, the root of a FAT16 layout, and a
// scan stopped and continued from its saved state (also a damaged one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/recovered_file_writer.h"
#include "engine/fat_dir_entry.h"
#include "engine/fat_entry_checks.h"
#include "fat/fat_volume.h"
#include "fat/professional_fat_recovery.h"
#include "fat_fixture.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using fattest::ManifestRow;

// Scan logs and previews of this program go to a folder of its own.
const test::DataHome kDataHome("aq-profat-data");

fs::path Fresh(const std::string& name) {
  static int counter = 0;
  const fs::path p = kDataHome.path / (name + "-" + std::to_string(++counter));
  fs::create_directories(p);
  return p;
}

std::string Sha256(const fs::path& file) {
  std::string out;
  if (test::RunCapture("sha256sum " + test::Quote(file), out) != 0 || out.size() < 64) return "unreadable";
  return out.substr(0, 64);
}

// ---- the reformatted fixture ---------------------------------------------------

// fat32 formatted again in place by mkfs.fat with its own geometry: a new
// boot sector, new tables and a new, empty root cluster; every other cluster
// keeps what the old volume left there. The second image also has its boot
// area (boot sector, FSInfo, backup boot sector) wiped.
struct Reformatted {
  fs::path withBoot;
  fs::path bootWiped;
};
const Reformatted& ReformattedImages() {
  static const Reformatted built = [] {
    Reformatted r;
    const fs::path dir = Fresh("images");
    r.withBoot = dir / "fat32-reformatted.img";
    fs::copy_file(fattest::FixturePath("fat32"), r.withBoot);
    if (test::Run("mkfs.fat -F 32 -s 1 -n NEWVOL -i 12345678 " + test::Quote(r.withBoot) + " >/dev/null 2>&1") != 0) {
      ADD_FAILURE() << "mkfs.fat failed";
      return Reformatted{};
    }
    r.bootWiped = dir / "fat32-reformatted-noboot.img";
    std::vector<uint8_t> bytes = test::ReadFileBytes(r.withBoot);
    std::fill(bytes.begin(), bytes.begin() + 32 * 512, uint8_t{0});
    test::WriteFileBytes(r.bootWiped, bytes);
    return r;
  }();
  return built;
}

// Every sector in disk order, routed as the deep scan routes it.
void FeedAll(CProfessionalFatRecovery& engine, const fs::path& image) {
  const std::vector<uint8_t> bytes = test::ReadFileBytes(image);
  for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
    const std::span<const uint8_t> s(bytes.data() + off, 512);
    if (IsDotPair(s)) {
      EXPECT_EQ(engine.HandleDotSector(s, off / 512), kOk);
    } else if (IsDirectoryBlock(s)) {
      EXPECT_EQ(engine.HandleDirectorySector(s, off / 512), kOk);
    }
  }
  EXPECT_EQ(engine.FinishScan(), kOk);
}

std::unique_ptr<CProfessionalFatRecovery> ScanImage(const fs::path& image) {
  auto engine = std::make_unique<CProfessionalFatRecovery>();
  EXPECT_EQ(engine->OpenImage(image, u'9'), kOk);
  EXPECT_EQ(engine->BeginScanLog(nullptr, Fresh("log")), kOk);
  EXPECT_EQ(engine->PrepareScan(), kOk);
  FeedAll(*engine, image);
  return engine;
}

struct Listed {
  std::string path;
  ScanRecord record;
};

// Everything reachable from the root by browsing, with its path.
std::vector<Listed> Browse(CProfessionalFatRecovery& engine) {
  std::vector<Listed> out;
  struct Item {
    std::optional<ScanRecord> folder;
    int depth;
    std::string prefix;
  };
  std::deque<Item> queue{{std::nullopt, 0, ""}};
  std::set<int32_t> seen;
  while (!queue.empty() && out.size() < 100000) {
    const Item item = queue.front();
    queue.pop_front();
    std::vector<ScanRecord> children;
    EXPECT_EQ(engine.ListFolder(item.folder ? &*item.folder : nullptr, item.depth, children), kOk);
    for (const ScanRecord& c : children) {
      const int32_t index = c.recordIndex;
      if (!seen.insert(index).second) continue;
      const std::string path = item.prefix + c.Name();
      out.push_back({path, c});
      if (c.isFolder) queue.push_back({c, item.depth + 1, path + "/"});
    }
  }
  return out;
}

// mtools keeps an 8.3 name in one letter case as a short entry alone; it then
// shows in lower case, and a deleted one with "!" for its first letter.
std::string ShownName(const std::string& name, bool deleted) {
  static const std::regex kShort(R"(^([a-z0-9_]{1,8}|[A-Z0-9_]{1,8})(\.([a-z0-9]{1,3}|[A-Z0-9]{1,3}))?$)");
  if (!std::regex_match(name, kShort)) return name;
  std::string shown = AsciiLower(name);
  if (deleted) shown[0] = '!';
  return shown;
}

// The 8.3 alias of every entry of the old volume, by path: a name whose
// long-name entries began in the old root cluster can only be shown so.
const std::map<std::string, std::string>& ShortAliases() {
  static const std::map<std::string, std::string> aliases = [] {
    std::map<std::string, std::string> out;
    FileSectorSource source;
    FatVolume volume;
    if (OpenImageSource(fattest::FixturePath("fat32"), source) != kOk ||
        volume.Open(source, 0, source.totalSectors) != kOk) {
      ADD_FAILURE() << "fat32 fixture unreadable";
      return out;
    }
    for (const auto& w : fattest::WalkTree(volume).entries) out[w.path] = ShortName(w.raw, w.entry.IsFolder());
    return out;
  }();
  return aliases;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The paths a file of the old volume may be listed under: its old path (each
// name as shown, or as its 8.3 alias where the long name's start was lost),
// or, where a folder's own entry was lost with the old root (or the folder's
// later cluster cannot be tied to it), "LostFolder<n>" for that folder, n
// being one of the folder's own clusters, followed by the rest of the path.
bool PathFits(const std::string& listed, const ManifestRow& row, const std::map<std::string, ManifestRow>& byPath) {
  const std::vector<std::string> parts = SplitPath(row.path);
  const std::vector<std::string> got = SplitPath(listed);
  std::vector<std::string> prefixes;
  std::string prefix;
  for (const auto& p : parts) prefixes.push_back(prefix += "/" + p);
  const auto fits = [&](size_t i, const std::string& name) {
    if (name == ShownName(parts[i], byPath.at(prefixes[i]).deleted)) return true;
    const auto alias = ShortAliases().find(prefixes[i]);
    return alias != ShortAliases().end() && name == alias->second;
  };
  const auto tailFits = [&](size_t from, size_t gotFrom) {
    if (got.size() - gotFrom != parts.size() - from) return false;
    for (size_t i = from; i < parts.size(); ++i) {
      if (!fits(i, got[gotFrom + i - from])) return false;
    }
    return true;
  };
  if (tailFits(0, 0)) return true;
  if (got.empty()) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    for (uint32_t c : byPath.at(prefixes[i]).Clusters()) {
      if (got[0] == "LostFolder" + std::to_string(c) && tailFits(i + 1, 1)) return true;
    }
  }
  return false;
}

class ReformattedFat32 : public ::testing::TestWithParam<bool> {};

// Every file of the old volume whose entry lay outside the old root cluster is
// listed once under its old path (or under the lost folder of the folder whose
// entry went with the old root), with its name, size and time, and comes back
// byte for byte when its clusters were neither reused nor scattered.
TEST_P(ReformattedFat32, OldFilesComeBackUnderTheirFolders) {
  const Reformatted& fx = ReformattedImages();
  ASSERT_FALSE(fx.withBoot.empty());
  const bool wiped = GetParam();
  const fs::path image = wiped ? fx.bootWiped : fx.withBoot;
  auto engine = ScanImage(image);
  // One layout: cluster 2 at sector 2050, one sector per cluster, whether it
  // came from the new boot sector or from two "." clusters.
  ASSERT_EQ(engine->layouts().size(), 1u);
  EXPECT_EQ(engine->layouts()[0].sectorsPerCluster, 1);
  EXPECT_EQ(engine->layouts()[0].DataStart(), 2050u);
  EXPECT_EQ(engine->rootCluster(), 2u);

  const auto tree = Browse(*engine);
  std::map<std::string, ManifestRow> byPath;
  for (const auto& r : fattest::ReadManifest("fat32")) byPath[r.path] = r;
  std::map<uint32_t, std::vector<const Listed*>> byCluster;
  for (const Listed& l : tree) {
    if (!l.record.isFolder) byCluster[static_cast<uint32_t>(l.record.id)].push_back(&l);
  }

  size_t expected = 0, listed = 0, exact = 0, exactExpected = 0;
  for (const auto& [path, row] : byPath) {
    if (row.isFolder || row.Parent().empty()) continue;  // root entries went with the root cluster
    SCOPED_TRACE(path);
    ++expected;
    const Listed* hit = nullptr;
    for (const Listed* l : byCluster[row.firstCluster]) {
      if (PathFits(l->path, row, byPath)) {
        EXPECT_EQ(hit, nullptr) << "listed twice: " << l->path;
        hit = l;
      }
    }
    EXPECT_NE(hit, nullptr) << "not listed under its path";
    if (!hit) continue;
    ++listed;
    const ScanRecord& r = hit->record;
    EXPECT_EQ(r.size, row.size);
    EXPECT_EQ(r.modified, fattest::ParseIsoTime(row.mtime));
    EXPECT_EQ(r.source, kSourceProFat);
    EXPECT_EQ(r.deleted, row.deleted ? 1 : 0);
    EXPECT_EQ(r.clusterBytes, 512);
    EXPECT_EQ(r.volumeStartSector, 0u);
    std::string parents;
    EXPECT_EQ(engine->GetRecordPath(&r, parents), kOk);
    EXPECT_EQ(parents + r.Name(), hit->path);

    const fs::path out = Fresh("out") / "file";
    ASSERT_EQ(engine->RecoverRecord(&r, out, 0), kOk);
    const bool same = Sha256(out) == row.sha256;
    exact += same ? 1 : 0;
    if (!row.overwritten && row.runs.size() == 1) {
      ++exactExpected;
      EXPECT_TRUE(same) << "its clusters survived in one piece";
    }
  }
  std::printf("[ numbers  ] fat32 reformatted%s: files outside the old root %zu, listed with name, path, size and "
              "time %zu, recovered byte-exact %zu (not reused and contiguous: %zu)\n",
              wiped ? " (boot area wiped)" : "", expected, listed, exact, exactExpected);
  EXPECT_GE(expected, 20u);

  // The folders are listed once each, and the deleted folder tree keeps its
  // deeper folders' names.
  std::set<std::string> folders;
  for (const Listed& l : tree) {
    if (l.record.isFolder) { EXPECT_TRUE(folders.insert(l.path).second) << l.path; }
  }
  bool deeper = false;
  for (const std::string& f : folders) deeper = deeper || f.ends_with("/!nner/!eeper");
  EXPECT_TRUE(deeper);
}

INSTANTIATE_TEST_SUITE_P(Boot, ReformattedFat32, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Wiped" : "Kept"); });

// A lost folder written back whole: its files and its sub-folders' files.
TEST(ProfessionalFatRecovery, RecoversALostFolderTree) {
  const Reformatted& fx = ReformattedImages();
  ASSERT_FALSE(fx.withBoot.empty());
  auto engine = ScanImage(fx.withBoot);
  const auto tree = Browse(*engine);
  std::map<std::string, ManifestRow> byPath;
  for (const auto& r : fattest::ReadManifest("fat32")) byPath[r.path] = r;
  const ManifestRow& fotos = byPath.at("/Fotos_Großmutter");
  const Listed* top = nullptr;
  for (const Listed& l : tree) {
    if (l.record.isFolder && (l.path == "Fotos_Großmutter" || l.path == "fotos_~1" ||
                              l.path == "LostFolder" + std::to_string(fotos.firstCluster))) {
      top = &l;
    }
  }
  ASSERT_NE(top, nullptr);
  const fs::path root = Fresh("tree");
  ASSERT_EQ(engine->RecoverRecord(&top->record, root / "fotos", SeparatorCount(root.string() + "/")), kOk);
  // Written under their names as listed: a deleted 8.3 name with its "!".
  const std::pair<const char*, const char*> files[] = {
      {"oma.jpg", "/Fotos_Großmutter/oma.jpg"},
      {"!ortrait.jpg", "/Fotos_Großmutter/portrait.jpg"},
      {"Urlaub 2019/Tag 1/beach.jpg", "/Fotos_Großmutter/Urlaub 2019/Tag 1/beach.jpg"},
      {"Urlaub 2019/Tag 1/!unset.jpg", "/Fotos_Großmutter/Urlaub 2019/Tag 1/sunset.jpg"}};
  for (const auto& [written, old] : files) {
    SCOPED_TRACE(written);
    EXPECT_EQ(Sha256(root / "fotos" / written), byPath.at(old).sha256);
  }

  // A preview into memory gives the first bytes of the same file.
  const Listed* oma = nullptr;
  for (const Listed& l : tree) {
    if (l.path == top->path + "/oma.jpg") oma = &l;
  }
  ASSERT_NE(oma, nullptr);
  std::vector<uint8_t> buffer(4096, 0xEE);
  unsigned length = static_cast<unsigned>(buffer.size());
  fs::path target;
  ASSERT_EQ(engine->ExtractForPreview(&oma->record, target, buffer.data(), &length, nullptr, nullptr), kOk);
  // A picture goes to the preview file; the memory is used only without one.
  if (target.empty()) {
    ASSERT_EQ(length, buffer.size());
    const auto whole = test::ReadFileBytes(root / "fotos" / "oma.jpg");
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), whole.begin()));
  } else {
    EXPECT_EQ(Sha256(target), byPath.at("/Fotos_Großmutter/oma.jpg").sha256);
  }
}

// ---- a stopped scan continued ----------------------------------------------------

// Every record of the log: folder flag, path, size, first cluster, deleted
// flag, entry sector.
using RecordRow = std::tuple<int, std::string, uint64_t, int32_t, int, uint64_t>;
std::multiset<RecordRow> AllRecords(CProfessionalFatRecovery& engine) {
  std::multiset<RecordRow> out;
  EXPECT_EQ(engine.VisitRecords([&](const ScanRecord& r) {
    std::string folder;
    EXPECT_EQ(engine.GetRecordPath(&r, folder), kOk);
    out.insert({r.isFolder ? 1 : 0, folder + r.Name(), r.size, r.id, r.deleted ? 1 : 0, r.entrySector});
    return kOk;
  }),
            kOk);
  return out;
}

// Hands over the sectors [from, to) that read as directory entries.
void FeedRange(CProfessionalFatRecovery& engine, const std::vector<uint8_t>& bytes, uint64_t from, uint64_t to) {
  for (uint64_t at = from; at < to && (at + 1) * 512 <= bytes.size(); ++at) {
    const std::span<const uint8_t> s(bytes.data() + at * 512, 512);
    if (IsDotPair(s)) {
      EXPECT_EQ(engine.HandleDotSector(s, at), kOk);
    } else if (IsDirectoryBlock(s)) {
      EXPECT_EQ(engine.HandleDirectorySector(s, at), kOk);
    }
  }
}

// The sectors the deep scan hands over: those that read as directory entries.
std::vector<uint64_t> DirectorySectors(const std::vector<uint8_t>& bytes) {
  std::vector<uint64_t> out;
  for (uint64_t at = 0; (at + 1) * 512 <= bytes.size(); ++at) {
    const std::span<const uint8_t> s(bytes.data() + at * 512, 512);
    if (IsDotPair(s) || IsDirectoryBlock(s)) out.push_back(at);
  }
  return out;
}

// The one scan log (records file) in folder.
std::string LogName(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("Pro_Fat_") && !name.ends_with("_Relation") && !name.ends_with("_DirInfo")) return name;
  }
  return {};
}

// A scan of the reformatted fat32 fixture (boot area wiped, so that the
// layout comes from the folders) stopped after the sectors before `stop`:
// the state saved, the scan finished at the stop. Answers the log folder.
fs::path StoppedScan(const fs::path& image, const std::vector<uint8_t>& bytes, uint64_t stop) {
  const fs::path folder = Fresh("stopped");
  CProfessionalFatRecovery engine;
  EXPECT_EQ(engine.OpenImage(image, u'9'), kOk);
  EXPECT_EQ(engine.BeginScanLog(nullptr, folder), kOk);
  EXPECT_EQ(engine.PrepareScan(), kOk);
  FeedRange(engine, bytes, 0, stop);
  EXPECT_EQ(engine.SaveScanState(folder / "state"), kOk);
  EXPECT_EQ(engine.FinishScan(), kOk);
  return folder;
}

// Stopped anywhere and continued, once or several times, the scan logs
// exactly the records of an uninterrupted scan: the parked sectors, name
// continuations, waiting files, folder names and layouts it held at each
// stop are taken back, and the records the stop placed early are dropped.
TEST(ProfessionalFatRecovery, AStoppedScanContinuedEndsAsAnUninterruptedOne) {
  const fs::path image = ReformattedImages().bootWiped;
  ASSERT_FALSE(image.empty());
  const std::vector<uint8_t> bytes = test::ReadFileBytes(image);
  const uint64_t sectors = bytes.size() / 512;
  std::multiset<RecordRow> expected;
  {
    auto engine = ScanImage(image);
    expected = AllRecords(*engine);
  }
  ASSERT_GT(expected.size(), 30u);
  // A stop right before each directory sector of the old folders, after the
  // last one, and four stops in a row.
  const std::vector<uint64_t> dirs = DirectorySectors(bytes);
  ASSERT_GE(dirs.size(), 12u);
  std::vector<std::vector<uint64_t>> chains;
  for (uint64_t d : dirs) chains.push_back({d});
  chains.push_back({dirs.back() + 1});
  chains.push_back({dirs[1], dirs[4], dirs[8], dirs[11]});
  for (const auto& stops : chains) {
    SCOPED_TRACE("stopped at " + std::to_string(stops.front()) + " (" + std::to_string(stops.size()) + " stops)");
    const fs::path folder = StoppedScan(image, bytes, stops.front());
    const std::string log = LogName(folder);
    ASSERT_FALSE(log.empty());
    for (size_t i = 0; i < stops.size(); ++i) {
      CProfessionalFatRecovery engine;
      ASSERT_EQ(engine.OpenImage(image, u'9'), kOk);
      ASSERT_EQ(engine.BeginScanLog(log.c_str(), folder, folder / "state"), kOk);
      ASSERT_EQ(engine.PrepareScan(), kOk);
      const bool last = i + 1 == stops.size();
      FeedRange(engine, bytes, stops[i], last ? sectors : stops[i + 1]);
      if (!last) {
        EXPECT_EQ(engine.SaveScanState(folder / "state"), kOk);
        EXPECT_EQ(engine.FinishScan(), kOk);
        continue;
      }
      EXPECT_EQ(engine.FinishScan(), kOk);
      {
        const auto got = AllRecords(engine);
        std::vector<RecordRow> extra, missing;
        std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
        EXPECT_TRUE(extra.empty() && missing.empty()) << [&] {
          std::string text;
          for (const auto& r : extra) text += "extra: " + std::get<1>(r) + "\n";
          for (const auto& r : missing) text += "missing: " + std::get<1>(r) + "\n";
          return text;
        }();
      }
    }
  }
}

// The saved state may be damaged or planted. A torn file, one of another
// medium or read position and one that counts more records than the log
// holds are passed over (the log is continued as it stands, nothing of it
// cut); a state with
// any one byte changed is either passed over or taken back, and the engine
// stays inside its buffers and finishes either way (the sanitizers watch).
TEST(ProfessionalFatRecovery, ADamagedScanStateIsPassedOver) {
  const fs::path image = ReformattedImages().bootWiped;
  ASSERT_FALSE(image.empty());
  const std::vector<uint8_t> bytes = test::ReadFileBytes(image);
  const std::vector<uint64_t> dirs = DirectorySectors(bytes);
  ASSERT_GE(dirs.size(), 12u);
  const fs::path stopped = StoppedScan(image, bytes, dirs[dirs.size() / 2]);
  const std::string log = LogName(stopped);
  ASSERT_FALSE(log.empty());
  const std::vector<uint8_t> state = test::ReadFileBytes(stopped / "state");
  ASSERT_GT(state.size(), 100u);
  uint64_t logBytes = 0;
  ASSERT_EQ(GetFileLength(stopped / log, logBytes), kOk);

  // Opens a copy of the stopped scan's log with the given state; answers
  // whether the log was cut back (the state taken back).
  const auto open = [&](const std::vector<uint8_t>& planted, const fs::path& medium,
                        std::vector<uint64_t> position = {}) {
    const fs::path folder = Fresh("planted");
    for (const auto& e : fs::directory_iterator(stopped)) fs::copy_file(e.path(), folder / e.path().filename());
    test::WriteFileBytes(folder / "state", planted);
    CProfessionalFatRecovery engine;
    EXPECT_EQ(engine.OpenImage(medium, u'9'), kOk);
    EXPECT_EQ(engine.BeginScanLog(log.c_str(), folder, folder / "state", position), kOk);
    EXPECT_EQ(engine.PrepareScan(), kOk);
    uint64_t after = 0;
    EXPECT_EQ(GetFileLength(folder / log, after), kOk);
    EXPECT_EQ(engine.FinishScan(), kOk);
    Browse(engine);
    return after < logBytes;
  };

  EXPECT_TRUE(open(state, image)) << "the state as saved is taken back";
  for (size_t cut : {size_t{0}, size_t{7}, size_t{40}, state.size() / 2, state.size() - 1}) {
    EXPECT_FALSE(open(std::vector<uint8_t>(state.begin(), state.begin() + static_cast<long>(cut)), image))
        << "torn at " << cut;
  }
  std::vector<uint8_t> longer = state;
  longer.push_back(0);
  EXPECT_FALSE(open(longer, image)) << "bytes after its end";
  // The same state with a record count beyond the log's (bytes 32-35, after
  // the magic, the sector size, start and count, and the empty position).
  std::vector<uint8_t> more = state;
  more[32] = more[33] = more[34] = 0xFF;
  more[35] = 0x7F;
  EXPECT_FALSE(open(more, image)) << "more records than the log holds";
  EXPECT_FALSE(open(state, image, {1234})) << "continued from another read position";
  // Another medium: the same image one sector shorter.
  std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 512);
  const fs::path other = Fresh("other") / "other.img";
  test::WriteFileBytes(other, shorter);
  EXPECT_FALSE(open(state, other)) << "the state of another medium";

  // Every byte of the fixed fields, then bytes all over the rest.
  const size_t step = std::max<size_t>(1, state.size() / 300);
  for (size_t at = 0; at < state.size(); at += at < 160 ? 1 : step) {
    SCOPED_TRACE("byte " + std::to_string(at));
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> planted = state;
      planted[at] ^= flip;
      open(planted, image);
    }
  }
}

// ---- the root of a FAT12/16 layout -------------------------------------------------

// A FAT16 volume's root folder is the fixed area before its data area, so
// cluster 2 is a folder like any other: here Album, made first. Whether the
// layout comes from the boot sector or, with the boot sector wiped, from the
// "." clusters of Album and Album/Trip, Album keeps its name and holds its
// files; only root.txt lies at the root.
TEST(ProfessionalFatRecovery, Fat16FolderAtClusterTwoIsNoRoot) {
  test::TempDir dir;
  const fs::path image = dir / "fat16.img";
  test::WriteFileBytes(dir / "notes.txt", std::vector<uint8_t>(3000, 'n'));
  const std::string in = " -i " + test::Quote(image) + " ";
  ASSERT_EQ(test::Run("truncate -s 8M " + test::Quote(image) + " && mkfs.fat -F 16 -s 2 " + test::Quote(image) +
                      " >/dev/null && export MTOOLS_SKIP_CHECK=1 && mmd" + in + "::/Album ::/Album/Trip && mcopy" +
                      in + test::Quote(dir / "notes.txt") + " ::/Album/notes.txt && mcopy" + in +
                      test::Quote(dir / "notes.txt") + " ::/Album/Trip/trip.txt && mcopy" + in +
                      test::Quote(dir / "notes.txt") + " ::/root.txt"),
            0);
  std::string album;
  ASSERT_EQ(test::RunCapture("MTOOLS_SKIP_CHECK=1 mshowfat" + in + "::/Album/.", album), 0);
  ASSERT_EQ(album.substr(album.find('<')), "<2>\n") << "Album is not at cluster 2";
  std::vector<uint8_t> bytes = test::ReadFileBytes(image);
  std::fill(bytes.begin(), bytes.begin() + 512, uint8_t{0});
  const fs::path wiped = dir / "fat16-noboot.img";
  test::WriteFileBytes(wiped, bytes);

  for (const fs::path& which : {image, wiped}) {
    SCOPED_TRACE(which.filename().string());
    auto engine = ScanImage(which);
    std::set<std::string> paths;
    for (const Listed& l : Browse(*engine)) {
      paths.insert(l.path + (l.record.isFolder ? "/" : ""));
      if (l.record.isFolder) continue;
      std::string parents;
      EXPECT_EQ(engine->GetRecordPath(&l.record, parents), kOk);
      EXPECT_EQ(parents + l.record.Name(), l.path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"Album/", "Album/Trip/", "Album/notes.txt", "Album/Trip/trip.txt",
                                            "root.txt"}));
  }
}

// ---- hand-built sectors ------------------------------------------------------------

// 32-byte entries.
std::vector<uint8_t> ShortEntry(const char name11[12], uint8_t attributes, uint32_t cluster, uint32_t size) {
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[11] = attributes;
  e[14] = 0x20;  // 04:01:00
  e[15] = 0x20;
  e[16] = 0x21;  // 1996-01-01
  e[17] = 0x20;
  e[18] = 0x21;
  e[19] = 0x20;
  e[20] = static_cast<uint8_t>(cluster >> 16);
  e[21] = static_cast<uint8_t>(cluster >> 24);
  e[22] = 0x20;
  e[23] = 0x20;
  e[24] = 0x21;
  e[25] = 0x20;
  e[26] = static_cast<uint8_t>(cluster);
  e[27] = static_cast<uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
  return e;
}

// The long-name entries of name for the short name, in disk order (last part
// first).
std::vector<std::vector<uint8_t>> LongNameEntries(const std::u16string& name, const char name11[12]) {
  const uint8_t sum = ShortNameChecksum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name11), 11));
  const size_t parts = (name.size() + 12) / 13;
  std::vector<std::vector<uint8_t>> out;
  static constexpr size_t kCharAt[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t p = parts; p >= 1; --p) {
    std::vector<uint8_t> e(32, 0);
    e[0] = static_cast<uint8_t>(p | (p == parts ? 0x40 : 0));
    e[11] = kFatAttrLongName;
    e[13] = sum;
    for (size_t i = 0; i < 13; ++i) {
      const size_t at = (p - 1) * 13 + i;
      const uint16_t ch = at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF;
      e[kCharAt[i]] = static_cast<uint8_t>(ch);
      e[kCharAt[i] + 1] = static_cast<uint8_t>(ch >> 8);
    }
    out.push_back(e);
  }
  return out;
}

std::vector<uint8_t> DotSector(uint32_t self, uint32_t parent) {
  std::vector<uint8_t> s;
  for (auto e : {ShortEntry(".          ", kFatAttrFolder, self, 0), ShortEntry("..         ", kFatAttrFolder, parent, 0)}) {
    s.insert(s.end(), e.begin(), e.end());
  }
  s.resize(512, 0);
  return s;
}

// An empty medium of 1024 sectors holding the given sectors, opened and with
// a scan log.
struct HandMade {
  test::TempDir dir;
  fs::path image;
  CProfessionalFatRecovery engine;
  explicit HandMade(const std::map<uint64_t, std::vector<uint8_t>>& sectors) {
    std::vector<uint8_t> bytes(1024 * 512, 0);
    for (const auto& [at, s] : sectors) std::copy(s.begin(), s.end(), bytes.begin() + static_cast<long>(at * 512));
    image = dir / "hand.img";
    test::WriteFileBytes(image, bytes);
    EXPECT_EQ(engine.OpenImage(image, u'9'), kOk);
    EXPECT_EQ(engine.BeginScanLog(nullptr, dir.path()), kOk);
    EXPECT_EQ(engine.PrepareScan(), kOk);
  }
};

// Two "." clusters fix the cluster size and the data area when their sector
// distance over their cluster distance is a power of two up to 128, and only
// when the higher cluster lies further on.
TEST(ProfessionalFatRecovery, LayoutFromTwoDotClusters) {
  struct Case {
    uint32_t c1;
    uint64_t s1;
    uint32_t c2;
    uint64_t s2;
    int spc;  // 0: no layout
    uint64_t dataStart;
  } cases[] = {
      {5, 840, 9, 872, 8, 816},   // 32 sectors over 4 clusters
      {9, 872, 5, 840, 8, 816},   // met the other way round
      {5, 840, 8, 870, 0, 0},     // 30 / 3 = 10 is no cluster size
      {9, 840, 5, 872, 0, 0},     // the higher cluster before the lower one
      {5, 840, 5, 872, 0, 0},     // the same cluster twice
      {300, 40, 301, 41, 0, 0},   // cluster 2 would lie before the medium
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.c1) + "@" + std::to_string(c.s1) + " " + std::to_string(c.c2) + "@" +
                 std::to_string(c.s2));
    const auto a = DotSector(c.c1, 0);
    const auto b = DotSector(c.c2, 0);
    HandMade m({{c.s1, a}, {c.s2, b}});
    EXPECT_EQ(m.engine.HandleDotSector(a, c.s1), kOk);
    EXPECT_EQ(m.engine.HandleDotSector(b, c.s2), kOk);
    if (c.spc == 0) {
      EXPECT_TRUE(m.engine.layouts().empty());
      continue;
    }
    ASSERT_EQ(m.engine.layouts().size(), 1u);
    EXPECT_EQ(m.engine.layouts()[0].sectorsPerCluster, c.spc);
    EXPECT_EQ(m.engine.layouts()[0].DataStart(), c.dataStart);
  }
}

// Folder cluster 5 (8 sectors per cluster, data area at 816) starts at sector
// 840; a long name's entries run from the end of its second sector (841) into
// its third (842), or from its last sector into the first sector of the
// cluster its folder goes on in. Clusters 9 and 13 are two more folders.
// Whatever order the sectors come in, and whether they are joined on arrival
// or only when the scan finishes, the file is listed once, under its whole
// name.
TEST(ProfessionalFatRecovery, LongNameSplitAcrossTwoSectors) {
  const std::u16string longName = u"Split across two sectors.txt";  // 28 characters: 3 entries
  const char* shortName = "SPLITA~1TXT";
  std::vector<uint8_t> s841, s842;
  for (int i = 0; i < 14; ++i) {
    char n[12];
    std::snprintf(n, sizeof n, "FILE%02d  BIN", i);
    const auto e = ShortEntry(n, kFatAttrArchive, 100 + static_cast<uint32_t>(i), 10);
    s841.insert(s841.end(), e.begin(), e.end());
  }
  const auto parts = LongNameEntries(longName, shortName);
  ASSERT_EQ(parts.size(), 3u);
  s841.insert(s841.end(), parts[0].begin(), parts[0].end());
  s841.insert(s841.end(), parts[1].begin(), parts[1].end());
  s842.insert(s842.end(), parts[2].begin(), parts[2].end());
  const auto shortEntry = ShortEntry(shortName, kFatAttrArchive, 200, 1234);
  s842.insert(s842.end(), shortEntry.begin(), shortEntry.end());
  s841.resize(512, 0);
  s842.resize(512, 0);
  ASSERT_TRUE(IsDirectoryBlock(s841));
  ASSERT_TRUE(IsDirectoryBlock(s842));
  const auto dot5 = DotSector(5, 0), dot9 = DotSector(9, 0), dot13 = DotSector(13, 0);
  const std::map<uint64_t, std::vector<uint8_t>> adjacent = {
      {840, dot5}, {841, s841}, {842, s842}, {872, dot9}, {904, dot13}};
  // The same entries at the end of cluster 5 (its last sector, 847), the
  // folder going on in cluster 3 (sector 816), which lies before it.
  const std::map<uint64_t, std::vector<uint8_t>> wrapped = {
      {840, dot5}, {847, s841}, {816, s842}, {872, dot9}, {904, dot13}};

  struct Case {
    const char* name;
    const std::map<uint64_t, std::vector<uint8_t>>* medium;
    std::vector<uint64_t> order;  // sectors handed over, in this order
  } cases[] = {
      {"in disk order", &adjacent, {840, 841, 842, 872}},
      {"second part first", &adjacent, {842, 840, 841, 872}},
      {"both parked until the end", &adjacent, {841, 842, 872, 904}},
      {"second part parked, layout found later", &adjacent, {842, 841, 872, 904}},
      {"second part in an earlier cluster", &wrapped, {872, 904, 816, 840, 847}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMade m(*c.medium);
    for (uint64_t s : c.order) {
      const auto& bytes = c.medium->at(s);
      if (IsDotPair(bytes)) {
        EXPECT_EQ(m.engine.HandleDotSector(bytes, s), kOk);
      } else {
        EXPECT_EQ(m.engine.HandleDirectorySector(bytes, s), kOk);
      }
    }
    EXPECT_EQ(m.engine.FinishScan(), kOk);
    EXPECT_EQ(m.engine.joins(), 1u);
    std::vector<std::string> names;
    for (const Listed& l : Browse(m.engine)) {
      if (!l.record.isFolder) names.push_back(l.path);
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "LostFolder5/Split across two sectors.txt"), 1) << [&] {
      std::string all;
      for (const auto& n : names) all += n + "\n";
      return all;
    }();
    EXPECT_EQ(names.size(), 15u);  // the 14 short names and the long one, nothing cut off
  }
}

// ---- long names across folder clusters -------------------------------------------

// 32-byte entries of one sector, padded with zeros to 512 bytes.
std::vector<uint8_t> SectorOf(const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> s;
  for (const auto& e : entries) s.insert(s.end(), e.begin(), e.end());
  s.resize(512, 0);
  return s;
}

// The same entries with their first byte marked deleted, as a deletion
// leaves them.
std::vector<std::vector<uint8_t>> Deleted(std::vector<std::vector<uint8_t>> entries) {
  for (auto& e : entries) e[0] = kFatDeletedMark;
  return entries;
}

std::vector<std::vector<uint8_t>> Fillers(int count, int from) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    char n[12];
    std::snprintf(n, sizeof n, "FILL%02d  BIN", from + i);
    out.push_back(ShortEntry(n, kFatAttrArchive, 300 + static_cast<uint32_t>(from + i), 10));
  }
  return out;
}

template <typename... Parts>
std::vector<std::vector<uint8_t>> Join(Parts... parts) {
  std::vector<std::vector<uint8_t>> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// Hands over every sector of the medium that reads as directory entries, in
// disk order, as the deep scan does, and lists the files by path (fillers
// left out).
std::multiset<std::string> ScanHandMade(HandMade& m, const std::map<uint64_t, std::vector<uint8_t>>& medium) {
  for (const auto& [at, bytes] : medium) {
    if (IsDotPair(bytes)) {
      EXPECT_EQ(m.engine.HandleDotSector(bytes, at), kOk);
    } else if (IsDirectoryBlock(bytes)) {
      EXPECT_EQ(m.engine.HandleDirectorySector(bytes, at), kOk);
    } else {
      ADD_FAILURE() << "sector " << at << " does not read as directory entries";
    }
  }
  EXPECT_EQ(m.engine.FinishScan(), kOk);
  std::multiset<std::string> files;
  for (const Listed& l : Browse(m.engine)) {
    if (!l.record.isFolder && l.path.find("fill") == std::string::npos) files.insert(l.path);
  }
  return files;
}

// Folders 3 and 4 (empty, 8 sectors per cluster, data area at 816) fix the
// layout; folder 5 (sectors 840-847) goes on in cluster 13 (sectors
// 904-911), each file's entries where the case puts them. Several names
// share one 8.3 alias, and so one checksum, as names at the same place of
// different folders do when mtools numbers the aliases of every folder from
// 1 (FILE_~14.TXT here). A long name that runs from the end of cluster 5
// into cluster 13 is joined whole; a whole name that merely shares the
// checksum of a name waiting to be joined is left whole, and nothing is
// joined with a sector of another folder that fits as well. Once joined,
// cluster 13 holds folder 5's entries, its later sectors too. Whatever is
// listed carries its full long name or, where that name's start is lost,
// its 8.3 alias: never a name with characters added or cut off.
TEST(ProfessionalFatRecovery, LongNamesAcrossFolderClusters) {
  const auto file = [&](const std::u16string& name, const char* alias, uint32_t cluster) {
    auto entries = LongNameEntries(name, alias);
    entries.push_back(ShortEntry(alias, kFatAttrArchive, cluster, 1000));
    return entries;
  };
  const auto name14 = file(u"file_8_110.txt", "FILE_~14TXT", 400);  // entries: "t", "file_8_110.tx", 8.3
  const auto name13 = file(u"file_1_23.txt", "FILE_~14TXT", 401);   // one full entry, 8.3
  const auto name26 = file(u"holiday_photos_2019_01.txt", "HOLIDA~1TXT", 402);  // two full entries, 8.3
  const auto other13 = file(u"file_4_30.txt", "FILE_~14TXT", 403);
  const auto later = ShortEntry("LATER   TXT", kFatAttrArchive, 404, 10);
  const auto slice = [](const std::vector<std::vector<uint8_t>>& v, size_t from, size_t to) {
    return std::vector<std::vector<uint8_t>>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
  };
  const auto base = [&] {
    std::map<uint64_t, std::vector<uint8_t>> m;
    m[824] = DotSector(3, 0);
    m[832] = DotSector(4, 0);
    m[840] = DotSector(5, 0);
    m[905] = SectorOf({later});
    return m;
  };
  struct Case {
    const char* name;
    std::map<uint64_t, std::vector<uint8_t>> medium;
    std::multiset<std::string> files;
  };
  std::vector<Case> cases;
  {
    Case c{"a deleted 13-character name, its 8.3 entry at the next cluster's start", base(), {}};
    c.medium[847] = SectorOf(Join(Fillers(15, 0), Deleted(slice(name13, 0, 1))));
    c.medium[904] = SectorOf(Deleted(slice(name13, 1, 2)));
    c.files = {"LostFolder5/file_1_23.txt", "LostFolder5/later.txt"};
    cases.push_back(c);
  }
  {
    Case c{"a deleted 14-character name cut after its first entry", base(), {}};
    c.medium[847] = SectorOf(Join(Fillers(15, 0), Deleted(slice(name14, 0, 1))));
    c.medium[904] = SectorOf(Deleted(slice(name14, 1, 3)));
    c.files = {"LostFolder5/file_8_110.txt", "LostFolder5/later.txt"};
    cases.push_back(c);
  }
  {
    Case c{"a live 14-character name cut after its first entry", base(), {}};
    c.medium[847] = SectorOf(Join(Fillers(15, 0), slice(name14, 0, 1)));
    c.medium[904] = SectorOf(slice(name14, 1, 3));
    c.files = {"LostFolder5/file_8_110.txt", "LostFolder5/later.txt"};
    cases.push_back(c);
  }
  {
    Case c{"a deleted 26-character name cut between its two full entries", base(), {}};
    c.medium[847] = SectorOf(Join(Fillers(15, 0), Deleted(slice(name26, 0, 1))));
    c.medium[904] = SectorOf(Deleted(slice(name26, 1, 3)));
    c.files = {"LostFolder5/holiday_photos_2019_01.txt", "LostFolder5/later.txt"};
    cases.push_back(c);
  }
  {
    Case c{"a whole deleted 13-character name at a cluster's start", base(), {}};
    c.medium[847] = SectorOf(Fillers(16, 0));
    c.medium[904] = SectorOf(Deleted(other13));
    c.files = {"LostFolder13/file_4_30.txt", "LostFolder13/later.txt"};
    cases.push_back(c);
  }
  {
    // The head "t" waits for the rest of file_8_110.txt, which is lost; the
    // next cluster begins with a whole name of the same checksum.
    Case c{"a waiting name's head and a whole name of the same checksum", base(), {}};
    c.medium[847] = SectorOf(Join(Fillers(15, 0), Deleted(slice(name14, 0, 1))));
    c.medium[904] = SectorOf(Deleted(other13));
    c.files = {"LostFolder13/file_4_30.txt", "LostFolder13/later.txt"};
    cases.push_back(c);
  }
  {
    // Folder 4's second sector begins with a whole 13-character name of the
    // checksum of the name that waits at the end of cluster 5; that name's
    // 8.3 entry begins cluster 13.
    Case c{"a waiting name and an earlier whole name of the same checksum", base(), {}};
    c.medium[833] = SectorOf(Deleted(name13));
    c.medium[847] = SectorOf(Join(Fillers(15, 0), Deleted(slice(other13, 0, 1))));
    c.medium[904] = SectorOf(Deleted(slice(other13, 1, 2)));
    c.files = {"LostFolder4/file_1_23.txt", "LostFolder5/file_4_30.txt", "LostFolder5/later.txt"};
    cases.push_back(c);
  }
  {
    // A live name's tail without its head: its 8.3 alias, never the tail.
    Case c{"a live name's tail whose head is lost", base(), {}};
    c.medium[847] = SectorOf(Fillers(16, 0));
    c.medium[904] = SectorOf(slice(name14, 1, 3));
    c.files = {"LostFolder13/file_~14.txt", "LostFolder13/later.txt"};
    cases.push_back(c);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMade m(c.medium);
    const auto files = ScanHandMade(m, c.medium);
    EXPECT_EQ(files, c.files) << [&] {
      std::string all;
      for (const auto& f : files) all += f + "\n";
      return all;
    }();
  }
}

// Folders whose ".." entries lead round in a circle (5 and 9 name each other,
// 13 names itself) still end at the root: every file stays reachable by
// browsing, one level below its folder.
TEST(ProfessionalFatRecovery, FolderLoopsAreCut) {
  const auto folder = [](uint32_t self, uint32_t parent, const char* file) {
    std::vector<uint8_t> s = DotSector(self, parent);
    const auto e = ShortEntry(file, kFatAttrArchive, 0, 0);
    std::copy(e.begin(), e.end(), s.begin() + 64);
    return s;
  };
  const auto a = folder(5, 9, "IN5     TXT"), b = folder(9, 5, "IN9     TXT"), c = folder(13, 13, "IN13    TXT");
  HandMade m({{840, a}, {872, b}, {904, c}});
  EXPECT_EQ(m.engine.HandleDotSector(a, 840), kOk);
  EXPECT_EQ(m.engine.HandleDotSector(b, 872), kOk);
  EXPECT_EQ(m.engine.HandleDotSector(c, 904), kOk);
  EXPECT_EQ(m.engine.FinishScan(), kOk);
  std::set<std::string> files;
  for (const Listed& l : Browse(m.engine)) {
    if (!l.record.isFolder) files.insert(l.path.substr(l.path.rfind('/') + 1));
  }
  EXPECT_EQ(files, (std::set<std::string>{"in5.txt", "in9.txt", "in13.txt"}));
}

// Hostile sectors: random entries behind real "." and ".." entries, random
// long-name runs and random cluster numbers, handed over in any order. The
// engine stays inside its buffers (the sanitizers watch) and finishes.
TEST(ProfessionalFatRecovery, RandomSectorsAreContained) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::map<uint64_t, std::vector<uint8_t>> medium;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> s(512);
    for (auto& b : s) b = static_cast<uint8_t>(next());
    const uint64_t kind = next() % 3;
    if (kind == 0) {
      const auto dots = DotSector(static_cast<uint32_t>(next() % 2000), static_cast<uint32_t>(next() % 2000));
      std::copy(dots.begin(), dots.begin() + 64, s.begin());
    } else if (kind == 1) {
      // A run of long-name entries with one checksum, cut anywhere.
      for (size_t at = 0; at < 512; at += 32) {
        s[at + 11] = kFatAttrLongName;
        s[at + 13] = 0x5A;
      }
    }
    medium[next() % 1024] = s;
  }
  HandMade m(medium);
  for (int round = 0; round < 2; ++round) {
    for (const auto& [sector, bytes] : medium) {
      if (next() % 2) {
        EXPECT_EQ(m.engine.HandleDotSector(bytes, sector), kOk);
      } else {
        EXPECT_EQ(m.engine.HandleDirectorySector(bytes, sector), kOk);
      }
    }
  }
  EXPECT_EQ(m.engine.FinishScan(), kOk);
  Browse(m.engine);
}

// Without a scan log the handlers refuse; browsing an empty engine lists
// nothing; a file of size 0 is recovered as an empty file.
TEST(ProfessionalFatRecovery, EmptyAndEdgeCases) {
  CProfessionalFatRecovery engine;
  std::vector<uint8_t> sector(512, 0);
  EXPECT_EQ(engine.HandleDotSector(sector, 0), kErrInvalidHandle);
  EXPECT_EQ(engine.FinishScan(), kErrInvalidHandle);
  std::vector<ScanRecord> out;
  EXPECT_EQ(engine.ListFolder(nullptr, 0, out), kErrNoScanLog);
  EXPECT_EQ(engine.ListFolder(nullptr, 1, out), kErrInvalidParameter);
  EXPECT_TRUE(out.empty());

  // Folder 5 (8 sectors per cluster, data area at 816) with an empty file, a
  // read-only file without the archive bit (not listed), and two pictures:
  // one whose first cluster (20, sector 960) holds a real JPEG start, one
  // whose cluster (21) holds zeros and so fails the content check.
  std::vector<uint8_t> dir = DotSector(5, 0);
  const auto empty = ShortEntry("EMPTY   TXT", kFatAttrArchive, 0, 0);
  const auto readOnly = ShortEntry("RDONLY  TXT", kFatAttrReadOnly, 120, 10);
  const auto good = ShortEntry("GOOD    JPG", kFatAttrArchive, 20, 600);
  const auto bad = ShortEntry("BAD     JPG", kFatAttrArchive, 21, 600);
  size_t at = 64;
  for (const auto* e : {&empty, &readOnly, &good, &bad}) {
    std::copy(e->begin(), e->end(), dir.begin() + static_cast<long>(at));
    at += 32;
  }
  // The start of a real JPEG: oma.jpg's first sector in the fat32 fixture.
  const auto fixture = test::ReadFileBytes(fattest::FixturePath("fat32"));
  const uint64_t omaSector = 2050 + 65684 - 2;
  std::vector<uint8_t> jpeg(fixture.begin() + static_cast<long>(omaSector * 512),
                            fixture.begin() + static_cast<long>(omaSector * 512 + 512));
  HandMade m({{840, dir}, {872, DotSector(9, 0)}, {960, jpeg}});
  EXPECT_EQ(m.engine.HandleDotSector(DotSector(9, 0), 872), kOk);
  EXPECT_EQ(m.engine.HandleDotSector(dir, 840), kOk);
  EXPECT_EQ(m.engine.FinishScan(), kOk);
  const auto tree = Browse(m.engine);
  std::vector<std::string> paths;
  for (const Listed& l : tree) paths.push_back(l.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"LostFolder5", "LostFolder5/empty.txt", "LostFolder5/good.jpg"}));
  std::map<std::string, int> contentOk;
  EXPECT_EQ(m.engine.VisitRecords([&](const ScanRecord& r) {
    contentOk[r.Name()] = r.contentOk;
    return 0;
  }), kOk);
  EXPECT_EQ(contentOk["good.jpg"], 1);
  EXPECT_EQ(contentOk["bad.jpg"], 0);
  const fs::path outFile = m.dir / "out" / "empty.txt";
  ASSERT_EQ(m.engine.RecoverRecord(&tree.at(1).record, outFile, 0), kOk);
  uint64_t size = 1;
  EXPECT_EQ(GetFileLength(outFile, size), kOk);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace aq
