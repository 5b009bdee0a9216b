// The deep scan of the card image after a quick mkfs.exfat: the old entry
// sets in the free space come back with their names, in their folders where
// those folders' own sets survive, under lost folders where they do not.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "engine/scan_record.h"
#include "exfat/professional_exfat_recovery.h"
#include "exfat_fixture.h"
#include "platform/errors.h"
#include "session/recovery_session.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

std::string FullPath(RecoverySession& s, const ScanRecord& r) {
  const std::string folder = s.FolderPath(r);
  return folder.empty() ? r.Name() : folder + "/" + r.Name();
}

TEST(ProfessionalExfatRecovery, DeepScanOfAReformattedCardGetsTheOldFilesBackByName) {
  test::TempDir work;
  RecoverySession s(work / "logs");
  ASSERT_FALSE(s.SetSource(exfattest::WriteScratchImage("reformatted.img", exfattest::LoadImage("exfat-reformatted"))
                               .string()));
  ASSERT_FALSE(s.Prepare(ScanMode::kDeep));
  ASSERT_FALSE(s.Scan());
  std::map<std::string, ScanRecord> named;  // pro-exfat records by path
  size_t carved = 0;
  ASSERT_EQ(s.VisitRecords([&](const ScanRecord& r) {
    if (r.source == kSourceProExfat) named.emplace(FullPath(s, r), r);
    if (r.source == kSourceFileType) ++carved;
    return 0;
  }),
            kOk);
  // The camera folder's own set lay in DCIM's cluster, which the format
  // left alone; the root's cluster was written again, so DCIM is lost.
  EXPECT_TRUE(named.count("LostFolder6/100CANON/IMG_0003.JPG"));
  // Trip's cluster lay inside what the carver took for a picture; the
  // entry sets there are still found.
  EXPECT_TRUE(named.count("LostFolder82/Day1/beach.jpg") || named.count("LostFolder82/day2.txt"));
  (void)carved;

  // More files of the old volume come back whole than PhotoRec wrote from
  // the same image, most of them with their names.
  ASSERT_FALSE(s.PrepareDestination(work / "out"));
  std::vector<ScanRecord> chosen;
  size_t leftOut = 0;
  (void)s.ListChosen(chosen, &leftOut);
  std::map<std::string, std::string> shaByName;
  std::set<std::string> oldFiles;
  for (const auto& row : exfattest::ReadManifest()) {
    shaByName[fs::path(row.path).filename().string()] = row.sha256;
    if (!row.isFolder) oldFiles.insert(row.sha256);
  }
  std::set<std::string> whole;
  size_t wholeByName = 0;
  for (const ScanRecord& r : chosen) {
    const RecoveredFile f = s.Recover(r, true);
    const std::string sha = f.result == kOk ? exfattest::Sha256(f.target) : std::string();
    if (!oldFiles.count(sha)) continue;
    whole.insert(sha);
    if (r.source == kSourceProExfat && sha == shaByName[r.Name()]) ++wholeByName;
  }
  s.FinishRecovery();
  std::set<std::string> peerWhole;
  for (const auto& [path, sha] : exfattest::ReadPeerSums("exfat-reformatted.photorec.tsv")) {
    if (oldFiles.count(sha)) peerWhole.insert(sha);
  }
  EXPECT_GT(whole.size(), peerWhole.size());
  EXPECT_GE(wholeByName, peerWhole.size());
}

TEST(ProfessionalExfatRecovery, FoldersWhoseSetsLieInEachOthersClustersAreFiledAtTheRoot) {
  // Hand-made: folder A (cluster 1000) is named by a set in cluster 1001,
  // and folder B (cluster 1001) by a set in cluster 1000; each holds a file.
  // Beside them, noise that reads as a file entry and a stream but fails
  // its checksum.
  auto image = exfattest::LoadImage("exfat-reformatted");
  const auto g = exfattest::ReadRawGeometry(image);
  const auto put = [&](uint32_t cluster, size_t slot, const std::vector<uint8_t>& set) {
    std::copy(set.begin(), set.end(), image.begin() + static_cast<std::ptrdiff_t>(g.ClusterOffset(cluster) + slot * 32));
  };
  put(1000, 0, exfattest::MakeSet(u"B", 2, true, 1001, 4096, 0x10));
  put(1000, 3, exfattest::MakeSet(u"a.txt", 2, true, 1200, 100));
  put(1001, 0, exfattest::MakeSet(u"A", 2, true, 1000, 4096, 0x10));
  put(1001, 3, exfattest::MakeSet(u"b.txt", 2, true, 1201, 100));
  auto noise = exfattest::MakeSet(u"noise.txt", 2, true, 1202, 100);
  noise[2] ^= 0xFF;
  put(1002, 0, noise);
  EXPECT_TRUE(CProfessionalExfatRecovery::MayHoldEntrySet(
      std::span<const uint8_t>(image.data() + g.ClusterOffset(1002), 512), 512));

  test::TempDir work;
  RecoverySession s(work / "logs");
  ASSERT_FALSE(s.SetSource(exfattest::WriteScratchImage("loop.img", image).string()));
  ASSERT_FALSE(s.Prepare(ScanMode::kDeep));
  ASSERT_FALSE(s.Scan());
  std::map<std::string, int> paths;
  ASSERT_EQ(s.VisitRecords([&](const ScanRecord& r) {
    if (r.source == kSourceProExfat) ++paths[FullPath(s, r)];
    return 0;
  }),
            kOk);
  EXPECT_EQ(paths["A"], 1);
  EXPECT_EQ(paths["B"], 1);
  EXPECT_EQ(paths["A/a.txt"], 1);
  EXPECT_EQ(paths["B/b.txt"], 1);
  EXPECT_EQ(paths.count("noise.txt"), 0u);
  for (const auto& [path, n] : paths) EXPECT_EQ(path.find("noise"), std::string::npos) << path;
}

}  // namespace
}  // namespace aq
