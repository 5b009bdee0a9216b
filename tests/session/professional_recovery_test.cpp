// The deep scan on images made by real tools: free space only where the
// fast engine knows the allocation, files found twice listed once, an old
// folder tree of a quick-formatted volume, a medium without a file system,
// and a stopped scan that the next scan of the same image continues.
#include "session/professional_recovery.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "session/engine_factory.h"
#include "engine/scan_resume_index.h"
#include "support/test_support.h"
#include "support/resume_index.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const test::DataHome kDataHome("aq-deep-data");
// This program's resume index, over its private data home.
ScanResumeIndex& Index() {
  static test::ResumeIndex index;
  return index;
}

std::vector<uint8_t> MakeJpeg(const fs::path& dir, const std::string& name, int seed) {
  const fs::path file = dir / name;
  const std::string cmd = "convert -seed " + std::to_string(seed) + " -size 160x120 plasma:fractal -quality 85 " +
                          Quote(file) + " 2>/dev/null";
  if (test::Run(cmd) != 0) return {};
  return test::ReadFileBytes(file);
}

// Stops the scan once the read phase has done at least stopAt sectors.
struct Progress {
  uint64_t stopAt = UINT64_MAX;
  int reports = 0;
  int lastProgress = -1, lastScale = -1;
  uint64_t lastDone = 0, lastTotal = 0;
};

int OnProgress(void* user, int progress, int scale, int, int doneLow, int doneHigh, int totalLow, int totalHigh,
               int, int, int) {
  auto* p = static_cast<Progress*>(user);
  ++p->reports;
  p->lastProgress = progress;
  p->lastScale = scale;
  if (scale != CProfessionalRecovery::kScale) return 0;
  p->lastDone = static_cast<uint32_t>(doneLow) | static_cast<uint64_t>(static_cast<uint32_t>(doneHigh)) << 32;
  p->lastTotal = static_cast<uint32_t>(totalLow) | static_cast<uint64_t>(static_cast<uint32_t>(totalHigh)) << 32;
  return p->lastDone >= p->stopAt ? kCancelCode : 0;
}

// A bitmap is measured by the size its header gives, with no walk over what
// follows it, so a stop is never answered inside its measurement.
std::vector<uint8_t> MakeBitmap(const fs::path& dir, const std::string& name, int seed) {
  const fs::path file = dir / name;
  const std::string cmd = "convert -seed " + std::to_string(seed) + " -size 64x48 plasma:fractal BMP3:" + Quote(file) +
                          " 2>/dev/null";
  if (test::Run(cmd) != 0) return {};
  return test::ReadFileBytes(file);
}

std::vector<ScanRecord> RootRecords(CProfessionalRecovery& engine) {
  std::vector<ScanRecord> out;
  EXPECT_EQ(engine.ListFolder(nullptr, 0, out), kOk);
  return out;
}

// Carved files by start sector.
std::map<uint64_t, std::string> Carved(CProfessionalRecovery& engine) {
  std::map<uint64_t, std::string> out;
  for (const ScanRecord& r : RootRecords(engine)) {
    if (r.source == kSourceFileType) out[r.entrySector] = r.Name();
  }
  return out;
}

TEST(ProfessionalRecovery, FreeSpaceOnlyAndFilesFoundTwiceListedOnce) {
  test::TempDir dir;
  const auto live = MakeJpeg(dir.path(), "live.jpg", 3);
  const auto gone = MakeJpeg(dir.path(), "gone.jpg", 4);
  ASSERT_FALSE(live.empty());
  ASSERT_FALSE(gone.empty());
  const fs::path image = dir / "stick.img";
  ASSERT_EQ(test::Run("truncate -s 40M " + Quote(image) + " && mkfs.fat -F 32 -s 1 " + Quote(image) +
                      " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(image) + " " + Quote(dir / "live.jpg") +
                      " " + Quote(dir / "gone.jpg") + " ::/ && MTOOLS_SKIP_CHECK=1 mdel -i " + Quote(image) +
                      " ::/gone.jpg"),
            0);

  auto engine = CreateEngineForImage(image, u'A', 1, &Index());
  ASSERT_NE(engine, nullptr);
  auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
  ASSERT_NE(deep, nullptr);
  Progress progress;
  EXPECT_EQ(deep->SetCallbacks(OnProgress, nullptr, &progress, 100), kOk);
  ASSERT_EQ(deep->Scan(nullptr), kOk);
  EXPECT_TRUE(deep->freeSpaceMode());
  EXPECT_EQ(progress.lastProgress, 100);
  EXPECT_EQ(progress.lastScale, 100);

  // The deleted photo: once by the fast engine, and carved at the same sector.
  std::vector<ScanRecord> photos;
  ASSERT_EQ(deep->ListByType("*.jpg|", photos), kOk);
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(+photos[0].source, kSourceFastFat);
  EXPECT_NE(+photos[0].deleted, 0);
  const auto carved = Carved(*deep);
  ASSERT_EQ(carved.size(), 1u) << "the live photo must not be carved";
  EXPECT_NE(carved.begin()->second.find(".jpg"), std::string::npos);

  // Both copies come back whole.
  for (const ScanRecord& r : RootRecords(*deep)) {
    if (r.isFolder || r.Name().find("jpg") == std::string::npos) continue;
    const fs::path out = dir / ("out" + std::to_string(r.source)) / r.Name();
    ASSERT_EQ(deep->RecoverRecord(&r, out, 0), kOk) << r.Name();
    auto bytes = test::ReadFileBytes(out);
    ASSERT_GE(bytes.size(), gone.size()) << r.Name();
    bytes.resize(gone.size());
    EXPECT_EQ(bytes, gone) << r.Name();
  }
}

TEST(ProfessionalRecovery, QuickFormattedFatGivesBackItsOldFolders) {
  test::TempDir dir;
  const auto photo = MakeJpeg(dir.path(), "beach.jpg", 5);
  ASSERT_FALSE(photo.empty());
  const fs::path image = dir / "card.img";
  ASSERT_EQ(test::Run("truncate -s 40M " + Quote(image) + " && mkfs.fat -F 32 -s 1 " + Quote(image) +
                      " >/dev/null && export MTOOLS_SKIP_CHECK=1 && mmd -i " + Quote(image) +
                      " ::/Holiday ::/Holiday/Day1 && mcopy -i " + Quote(image) + " " + Quote(dir / "beach.jpg") +
                      " ::/Holiday/Day1/ && mkfs.fat -F 32 -s 1 " + Quote(image) + " >/dev/null"),
            0);
  auto engine = CreateEngineForImage(image, u'A', 1, &Index());
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Scan(nullptr), kOk);
  std::vector<ScanRecord> photos;
  ASSERT_EQ(engine->ListByType("*.jpg|", photos), kOk);
  const ScanRecord* found = nullptr;
  for (const ScanRecord& r : photos) {
    if (r.source == kSourceProFat) found = &r;
  }
  ASSERT_NE(found, nullptr) << "the old photo was not rebuilt from its folder";
  EXPECT_EQ(found->Name(), "beach.jpg");
  std::string path;
  ASSERT_EQ(engine->GetRecordPath(found, path), kOk);
  // The old root cluster was zeroed by the format, so "Holiday" has lost its
  // name; the folder below it still carries its own.
  EXPECT_NE(path.find("Day1/"), std::string::npos) << path;
  // Listed once: the carver's copy of the same file is left out.
  size_t atThatName = 0;
  for (const ScanRecord& r : photos) atThatName += r.Name() == "beach.jpg" ? 1 : 0;
  EXPECT_EQ(atThatName, 1u);
  ASSERT_EQ(engine->RecoverRecord(found, dir / "out" / "beach.jpg", 0), kOk);
  EXPECT_EQ(test::ReadFileBytes(dir / "out" / "beach.jpg"), photo);
}

TEST(ProfessionalRecovery, StoppedScanIsContinuedByTheNextScanOfTheImage) {
  test::TempDir dir;
  const auto first = MakeBitmap(dir.path(), "a.bmp", 6);
  const auto second = MakeBitmap(dir.path(), "b.bmp", 7);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // No file system: zeros with two pictures, one in each half.
  const fs::path image = dir / "raw.img";
  constexpr uint64_t kSectors = 16384;  // 8 MiB
  constexpr uint64_t kFirstAt = 1000, kSecondAt = 12000;
  std::vector<uint8_t> bytes(kSectors * 512, 0);
  std::copy(first.begin(), first.end(), bytes.begin() + kFirstAt * 512);
  std::copy(second.begin(), second.end(), bytes.begin() + kSecondAt * 512);
  test::WriteFileBytes(image, bytes);

  fs::path folder;
  {
    auto engine = CreateEngineForImage(image, u'A', 1, &Index());
    ASSERT_NE(engine, nullptr);
    auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
    EXPECT_FALSE(deep->HasStoredScan());
    Progress progress;
    progress.stopAt = kSectors / 2;
    EXPECT_EQ(deep->SetCallbacks(OnProgress, nullptr, &progress, 100), kOk);
    ASSERT_EQ(deep->Scan(nullptr), kCancelCode);
    EXPECT_FALSE(deep->freeSpaceMode());
    EXPECT_EQ(progress.lastTotal, kSectors);
    const auto carved = Carved(*deep);
    ASSERT_EQ(carved.size(), 1u);
    EXPECT_EQ(carved.begin()->first, kFirstAt);
    folder = Index().CurrentLogFolder();
  }
  {
    auto engine = CreateEngineForImage(image, u'A', 1, &Index());
    auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
    ASSERT_TRUE(deep->HasStoredScan());
    EXPECT_EQ(deep->StoredScanFolder(), folder);
    Progress progress;
    EXPECT_EQ(deep->SetCallbacks(OnProgress, nullptr, &progress, 100), kOk);
    ASSERT_EQ(deep->Scan(nullptr), kOk);
    // It went on from where the first scan stopped, not from the start.
    EXPECT_GE(progress.lastDone, kSectors / 2);
    const auto carved = Carved(*deep);
    ASSERT_EQ(carved.size(), 2u);
    EXPECT_EQ(carved.begin()->first, kFirstAt);
    EXPECT_EQ(carved.rbegin()->first, kSecondAt);
    EXPECT_EQ(deep->progress()[1], 0u) << "a finished scan keeps an empty extent";
  }
  {
    // Finished: the next scan only reloads the logs.
    auto engine = CreateEngineForImage(image, u'A', 1, &Index());
    auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
    ASSERT_TRUE(deep->HasStoredScan());
    Progress progress;
    EXPECT_EQ(deep->SetCallbacks(OnProgress, nullptr, &progress, 100), kOk);
    ASSERT_EQ(deep->Scan(nullptr), kOk);
    EXPECT_EQ(Carved(*deep).size(), 2u);
    // Starting afresh: a new folder, the same findings.
    deep->ForgetStoredScan();
    EXPECT_FALSE(deep->HasStoredScan());
    ASSERT_EQ(deep->Scan(nullptr), kOk);
    EXPECT_NE(Index().CurrentLogFolder(), folder);
    EXPECT_EQ(Carved(*deep).size(), 2u);
  }
  auto engine = CreateEngineForImage(image, u'A', 1, &Index());
  auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
  ASSERT_TRUE(deep->HasStoredScan());
  EXPECT_NE(deep->StoredScanFolder(), folder);
}

TEST(ProfessionalRecovery, DamagedResumePositionStartsAfresh) {
  test::TempDir dir;
  const auto photo = MakeJpeg(dir.path(), "a.jpg", 8);
  ASSERT_FALSE(photo.empty());
  const fs::path image = dir / "raw.img";
  std::vector<uint8_t> bytes(2048 * 512, 0);
  std::copy(photo.begin(), photo.end(), bytes.begin() + 100 * 512);
  test::WriteFileBytes(image, bytes);
  // A stored position far beyond the image (a damaged or planted index).
  ScanResumeIndex& index = Index();
  EXPECT_EQ(index.BeginNewScan(), kOk);
  const uint64_t absurd[5] = {UINT64_MAX - 5, 1ULL << 60, 7, UINT64_MAX, 3};
  ASSERT_EQ(index.StoreProgress({}, 128, 0, 2048, absurd, index.CurrentLogFolder(), image), kOk);

  auto engine = CreateEngineForImage(image, u'A', 1, &Index());
  auto* deep = dynamic_cast<CProfessionalRecovery*>(engine.get());
  ASSERT_TRUE(deep->HasStoredScan());
  ASSERT_EQ(deep->Scan(nullptr), kOk);
  const auto carved = Carved(*deep);
  ASSERT_EQ(carved.size(), 1u);
  EXPECT_EQ(carved.begin()->first, 100u);
}

}  // namespace
}  // namespace aq
