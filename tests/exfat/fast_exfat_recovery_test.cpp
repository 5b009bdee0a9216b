// The deleted-file exFAT engine on the card image made by mkfs.exfat and
// exfat-fuse, driven as the command line drives it (the recovery session):
// what it lists against what The Sleuth Kit lists, what it recovers against
// what tsk_recover wrote, the times recovered files carry, and hand-made
// damage to real sets and chains.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <set>
#include <string>

#include "engine/scan_record.h"
#include "exfat_fixture.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "session/recovery_session.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using exfattest::ManifestRow;

struct Scanned {
  std::vector<ScanRecord> records;
  std::map<std::string, ScanRecord> byPath;  // "Trip/Day1/beach.jpg"
};

std::string FullPath(RecoverySession& s, const ScanRecord& r) {
  const std::string folder = s.FolderPath(r);
  return folder.empty() ? r.Name() : folder + "/" + r.Name();
}

void ScanImage(RecoverySession& s, const fs::path& image, ScanMode mode, Scanned& out) {
  ASSERT_FALSE(s.SetSource(image.string()));
  ASSERT_FALSE(s.Prepare(mode));
  ASSERT_FALSE(s.Scan());
  ASSERT_EQ(s.VisitRecords([&](const ScanRecord& r) {
    out.records.push_back(r);
    out.byPath.emplace(FullPath(s, r), r);
    return 0;
  }),
            kOk);
}

struct Recovered {
  std::map<std::string, RecoveredFile> files;  // by the record's full path
};

// Every file the scan found, recovered with its folders.
Recovered RecoverAll(RecoverySession& s, const fs::path& to, bool keepTimes = true) {
  Recovered out;
  EXPECT_FALSE(s.PrepareDestination(to));
  s.SetKeepTimes(keepTimes);
  std::vector<ScanRecord> chosen;
  size_t leftOut = 0;
  (void)s.ListChosen(chosen, &leftOut);
  for (const ScanRecord& r : chosen) out.files.emplace(FullPath(s, r), s.Recover(r, true));
  s.FinishRecovery();
  return out;
}

const ManifestRow* Row(const std::vector<ManifestRow>& manifest, const std::string& path) {
  for (const ManifestRow& r : manifest) {
    if (r.path == "/" + path) return &r;
  }
  return nullptr;
}

TEST(FastExfatRecovery, ListsEveryDeletedNameTheSleuthKitLists) {
  test::TempDir logs;
  RecoverySession s(logs / "logs");
  Scanned found;
  ScanImage(s, exfattest::WriteScratchImage("list.img", exfattest::LoadImage("exfat")), ScanMode::kDeleted, found);
  const auto fls = exfattest::ReadFlsPaths();
  ASSERT_FALSE(fls.empty());
  for (const std::string& path : fls) {
    ASSERT_TRUE(found.byPath.count(path)) << path;
    const ScanRecord& r = found.byPath.at(path);
    EXPECT_NE(r.deleted, 0) << path;
    EXPECT_STREQ(EngineName(r.source), "fast-exfat");
  }
  // Live files are not listed, and the overwritten name of victim.jpg's
  // clusters keeps its entry: it is listed, its content check fails.
  EXPECT_FALSE(found.byPath.count("DCIM/100CANON/IMG_0001.JPG"));
  EXPECT_FALSE(found.byPath.count("a.bin"));
  ASSERT_TRUE(found.byPath.count("Trip/Day1"));
  EXPECT_NE(found.byPath.at("Trip/Day1").isFolder, 0);
  EXPECT_EQ(found.byPath.at("DCIM/100CANON/IMG_0002.JPG").contentOk, 1);
}

TEST(FastExfatRecovery, RecoversAtLeastWhatTskRecoverDoesInTheirFoldersWithTheirTimes) {
  test::TempDir work;
  RecoverySession s(work / "logs");
  Scanned found;
  ScanImage(s, exfattest::WriteScratchImage("recover.img", exfattest::LoadImage("exfat")), ScanMode::kDeleted,
            found);
  const Recovered got = RecoverAll(s, work / "out");
  const auto manifest = exfattest::ReadManifest();

  // Byte-exact against the files as they were written; the times as the
  // driver wrote them (stat through the mount), read before the checksum
  // reads the file and moves its access time.
  std::set<std::string> exact, kept;
  for (const auto& [path, file] : got.files) {
    const ManifestRow* row = Row(manifest, path);
    if (!row) continue;
    if (file.result != kOk) {
      // Not called whole, but its bytes are kept for the person to judge.
      if (exfattest::Sha256(file.target) == row->sha256) kept.insert(path);
      continue;
    }
    EXPECT_EQ(file.target, work / "out" / path);
    struct stat st {};
    ASSERT_EQ(::stat(file.target.c_str(), &st), 0);
    if (exfattest::Sha256(file.target) != row->sha256) continue;
    exact.insert(path);
    EXPECT_EQ(st.st_mtim.tv_sec, exfattest::UnixSeconds(row->mtime)) << path;
    EXPECT_EQ(st.st_atim.tv_sec, exfattest::UnixSeconds(row->atime)) << path;
  }
  size_t peerExact = 0;
  for (const auto& [path, sha] : exfattest::ReadTskRecovered()) {
    const ManifestRow* row = Row(manifest, path.substr(1));
    if (!row || row->sha256 != sha) continue;
    ++peerExact;
    EXPECT_TRUE(exact.count(path.substr(1)) || kept.count(path.substr(1))) << "tsk_recover got " << path << " whole";
  }
  EXPECT_GE(exact.size() + kept.size(), peerExact);
  // frag.bin lay in gap.bin's old clusters and after c.bin and keep.jpg;
  // its chain was cleared. The free clusters from its first one on, passing
  // over those in use, hold its bytes, but nothing on the medium says that a
  // cluster in use was not taken after the deletion: it is written byte for
  // byte and kept as .partial, never called whole.
  EXPECT_TRUE(kept.count("frag.bin"));
  EXPECT_FALSE(exact.count("frag.bin"));
  EXPECT_TRUE(exact.count("Trip/Day1/beach.jpg"));
  EXPECT_TRUE(exact.count("日本語のファイル.txt"));

  // Folders take their records' times after their contents are written.
  for (const char* folder : {"Trip", "Trip/Day1"}) {
    struct stat st {};
    ASSERT_EQ(::stat((work / "out" / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, FileTimeToUnix(found.byPath.at(folder).modified).seconds) << folder;
  }
}

TEST(FastExfatRecovery, NoTimesKeepsTheTimeOfTheRecovery) {
  test::TempDir work;
  RecoverySession s(work / "logs");
  Scanned found;
  ScanImage(s, exfattest::WriteScratchImage("notimes.img", exfattest::LoadImage("exfat")), ScanMode::kDeleted,
            found);
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) - 1;
  const Recovered got = RecoverAll(s, work / "out", false);
  ASSERT_TRUE(got.files.count("notes.txt"));
  for (const char* path : {"notes.txt", "Trip/Day1/diary.txt", "Trip"}) {
    struct stat st {};
    ASSERT_EQ(::stat((work / "out" / path).c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, before) << path;
  }
}

TEST(FastExfatRecovery, AOnePieceFileWrittenOverIsNeverPadded) {
  // IMG_0004.JPG lay in one piece (NoFatChain); a later file taking its
  // third cluster (marked in use here) means the rest is not its own.
  auto image = exfattest::LoadImage("exfat");
  const size_t set = exfattest::FindSet(image, "IMG_0004.JPG");
  ASSERT_NE(set, std::string::npos);
  ASSERT_NE(image[set + 32 + 1] & 0x02, 0);
  exfattest::SetBitmapBit(image, exfattest::SetFirstCluster(image, set) + 2);
  test::TempDir work;
  RecoverySession s(work / "logs");
  Scanned found;
  ScanImage(s, exfattest::WriteScratchImage("overwritten.img", image), ScanMode::kDeleted, found);
  ASSERT_TRUE(found.byPath.count("DCIM/100CANON/IMG_0004.JPG"));
  ASSERT_FALSE(s.PrepareDestination(work / "out"));
  const RecoveredFile file = s.Recover(found.byPath.at("DCIM/100CANON/IMG_0004.JPG"), true);
  EXPECT_EQ(file.result, kErrFileCorrupt);
  EXPECT_EQ(file.place, "cluster " + std::to_string(exfattest::SetFirstCluster(image, set) + 2));
  EXPECT_FALSE(fs::exists(work / "out" / "DCIM/100CANON/IMG_0004.JPG"));
  // What came before the cluster in use is kept apart, and only that.
  std::error_code ec;
  EXPECT_EQ(fs::file_size(work / "out" / "DCIM/100CANON/IMG_0004.JPG.partial", ec), 8192u);
  EXPECT_FALSE(ec);
}

TEST(FastExfatRecovery, FolderLoopsAndBadChecksumsEndTheWalk) {
  // Trip/Day1's set names Trip's own first cluster (a folder that leads
  // back to its parent), and notes.txt's checksum is broken.
  auto image = exfattest::LoadImage("exfat");
  const size_t trip = exfattest::FindSet(image, "Trip");
  const size_t day1 = exfattest::FindSet(image, "Day1");
  const size_t notes = exfattest::FindSet(image, "notes.txt");
  ASSERT_NE(trip, std::string::npos);
  ASSERT_NE(day1, std::string::npos);
  ASSERT_NE(notes, std::string::npos);
  const uint32_t tripCluster = exfattest::SetFirstCluster(image, trip);
  for (int i = 0; i < 4; ++i) image[day1 + 32 + 20 + i] = static_cast<uint8_t>(tripCluster >> (8 * i));
  exfattest::FixChecksum(image, day1);
  image[notes + 2] ^= 0x5A;
  test::TempDir work;
  RecoverySession s(work / "logs");
  Scanned found;
  ScanImage(s, exfattest::WriteScratchImage("loop.img", image), ScanMode::kDeleted, found);
  EXPECT_TRUE(found.byPath.count("Trip/day2.txt"));
  EXPECT_FALSE(found.byPath.count("notes.txt"));
  EXPECT_TRUE(found.byPath.count("café.txt"));
  // Each file once.
  std::set<std::string> seen;
  for (const ScanRecord& r : found.records) {
    if (!r.isFolder) {
      EXPECT_TRUE(seen.insert(FullPath(s, r)).second) << FullPath(s, r);
    }
  }
}

}  // namespace
}  // namespace aq
