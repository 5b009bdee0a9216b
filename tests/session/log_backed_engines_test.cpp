// The five engines that serve the user from a scan log answer the same way
// through the frame they share: without a log, without a resume index, and
// with a log (the full record walk and the every-file type listing agree).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "engine/log_backed_engine.h"
#include "fat/fast_fat_recovery.h"
#include "fat/professional_fat_recovery.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "ntfs/professional_ntfs_recovery.h"
#include "platform/errors.h"
#include "session/professional_recovery.h"
#include "signature/carve_driver.h"
#include "signature/file_type_recovery.h"
#include "support/resume_index.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

const test::DataHome kDataHome("aq-log-frame");

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// ntfs-basic unpacked into dir.
fs::path NtfsImage(const fs::path& dir) {
  const fs::path image = dir / "ntfs.img";
  EXPECT_EQ(test::Run("gzip -dc " + Quote(fs::path(AQ_FIXTURE_DIR) / "ntfs" / "ntfs-basic.img.gz") + " >" +
                      Quote(image)),
            0);
  return image;
}

// A small FAT16 volume (16 MiB) made by mkfs.fat and mtools: a folder with two files
// and a picture, one file and the picture deleted.
fs::path FatImage(const fs::path& dir) {
  const fs::path image = dir / "fat.img";
  const fs::path text = dir / "note.txt";
  const fs::path jpeg = dir / "photo.jpg";
  std::string body(3000, 'n');
  test::WriteFileBytes(text, std::vector<uint8_t>(body.begin(), body.end()));
  // A real JPEG (ImageMagick), for the signature engine to find.
  EXPECT_EQ(test::Run("convert -seed 7 -size 160x120 plasma:fractal -quality 85 " + Quote(jpeg) + " 2>/dev/null"), 0);
  const std::string i = " -i " + Quote(image);
  EXPECT_EQ(test::Run("mkfs.fat -C -F 16 -n FRAME " + Quote(image) + " 16384 >/dev/null 2>&1"), 0);
  EXPECT_EQ(test::Run("mmd" + i + " ::/docs && mcopy" + i + " " + Quote(text) + " ::/docs/keep.txt && mcopy" + i +
                      " " + Quote(text) + " ::/docs/gone.txt && mcopy" + i + " " + Quote(jpeg) +
                      " ::/photo.jpg && mdel" + i + " ::/docs/gone.txt ::/photo.jpg"),
            0);
  return image;
}

struct Engine {
  const char* name;
  std::function<std::unique_ptr<LogBackedEngine>()> make;
};

const std::vector<Engine>& AllEngines() {
  static const std::vector<Engine> engines = {
      {"fast FAT", [] { return std::make_unique<CFastFatRecovery>(); }},
      {"formatted FAT", [] { return std::make_unique<CProfessionalFatRecovery>(); }},
      {"fast NTFS", [] { return std::make_unique<CFastNtfsRecovery>(); }},
      {"formatted NTFS", [] { return std::make_unique<CProfessionalNtfsRecovery>(); }},
      {"signature", [] { return std::make_unique<CFileTypeRecovery>(); }},
  };
  return engines;
}

// Before any log: one answer for every read-back, whichever engine.
TEST(LogBackedEngines, WithoutALogEveryReadBackSaysSo) {
  ScanRecord record{};
  record.SetName("a.jpg");
  for (const Engine& e : AllEngines()) {
    SCOPED_TRACE(e.name);
    auto engine = e.make();
    std::vector<ScanRecord> out;
    int count = -1;
    std::string path = "stale";
    EXPECT_EQ(engine->ListFolder(nullptr, 0, out), kErrNoScanLog);
    EXPECT_EQ(engine->ListFolder(nullptr, 1, out), kErrInvalidParameter);
    EXPECT_EQ(engine->CountFolderFiles(nullptr, 0, &count), kErrNoScanLog);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(engine->GetRecordPath(&record, path), kErrNoScanLog);
    EXPECT_TRUE(path.empty());
    EXPECT_EQ(engine->ListByType("*.jpg", out), kErrNoScanLog);
    int visited = 0;
    EXPECT_EQ(engine->VisitRecords([&](const ScanRecord&) { return ++visited, 0; }), kErrNoScanLog);
    EXPECT_EQ(visited, 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(engine->GetRecordCount(), 0u);
    // Kept for the log a later scan opens.
    EXPECT_EQ(engine->SetListProgress(nullptr, nullptr), kOk);
  }
}

// An engine never handed a resume index does not pick a folder of its own:
// the step that would start its log fails, and nothing is written.
TEST(LogBackedEngines, WithoutAResumeIndexNoLogIsStarted) {
  test::TempDir dir;
  const fs::path ntfs = NtfsImage(dir.path());
  const fs::path fat = FatImage(dir.path());

  CFastFatRecovery fastFat;
  ASSERT_EQ(fastFat.OpenImage(fat, u'F'), kOk);
  EXPECT_EQ(fastFat.Scan(nullptr), kErrNoResumeIndex);
  CFastNtfsRecovery fastNtfs;
  ASSERT_EQ(fastNtfs.OpenImage(ntfs, u'N'), kOk);
  EXPECT_EQ(fastNtfs.Scan(nullptr), kErrNoResumeIndex);
  EXPECT_EQ(fastNtfs.Scan("Fast_0_2026129 5"), kErrNoResumeIndex);
  CProfessionalFatRecovery proFat;
  ASSERT_EQ(proFat.OpenImage(fat, u'F'), kOk);
  EXPECT_EQ(proFat.BeginScanLog(nullptr, {}), kErrNoResumeIndex);
  CProfessionalNtfsRecovery proNtfs;
  ASSERT_EQ(proNtfs.OpenImage(ntfs, u'N'), kOk);
  EXPECT_EQ(proNtfs.BeginScanLog(nullptr, {}), kErrNoResumeIndex);
  CFileTypeRecovery carver;
  EXPECT_EQ(carver.OpenImage(ntfs, u'N'), kErrNoResumeIndex);
  CProfessionalRecovery deep;
  ASSERT_EQ(deep.OpenImage(ntfs, u'N'), kOk);
  EXPECT_FALSE(deep.HasStoredScan());
  EXPECT_EQ(deep.Scan(nullptr), kErrNoResumeIndex);
  for (LogBackedEngine* e : std::initializer_list<LogBackedEngine*>{&fastFat, &fastNtfs, &proFat, &proNtfs, &carver}) {
    EXPECT_EQ(e->VisitRecords([](const ScanRecord&) { return 0; }), kErrNoScanLog);
  }
}

using Key = std::tuple<std::string, uint64_t, int32_t>;  // name, entry sector, id
Key KeyOf(const ScanRecord& r) { return {r.Name(), r.entrySector, r.id}; }

// Every engine after a scan of a real volume: the file records of the full
// walk are exactly the every-file type listing, and a stopped listing says
// it was stopped instead of passing for the whole list.
TEST(LogBackedEngines, RecordWalkAndTypeListingAgree) {
  test::TempDir dir;
  const fs::path ntfs = NtfsImage(dir.path());
  const fs::path fat = FatImage(dir.path());
  test::ResumeIndex index;
  ASSERT_EQ(index.BeginNewScan(), kOk);

  const auto feed = [](const fs::path& image, const std::function<void(std::span<const uint8_t>, uint64_t)>& sector) {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(image);
    for (size_t off = 0; off + 512 <= bytes.size(); off += 512) sector({bytes.data() + off, 512}, off / 512);
  };
  std::vector<std::pair<const char*, std::unique_ptr<LogBackedEngine>>> scanned;
  {
    auto e = std::make_unique<CFastFatRecovery>();
    e->UseResumeIndex(index);
    ASSERT_EQ(e->OpenImage(fat, u'F'), kOk);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    scanned.emplace_back("fast FAT", std::move(e));
  }
  {
    auto e = std::make_unique<CProfessionalFatRecovery>();
    e->UseResumeIndex(index);
    ASSERT_EQ(e->OpenImage(fat, u'F'), kOk);
    ASSERT_EQ(e->BeginScanLog(nullptr, {}), kOk);
    ASSERT_EQ(e->PrepareScan(), kOk);
    feed(fat, [&](std::span<const uint8_t> s, uint64_t at) {
      const bool dots = s[0] == '.' && s[1] == ' ' && s[32] == '.' && s[33] == '.';
      (void)(dots ? e->HandleDotSector(s, at) : e->HandleDirectorySector(s, at));
    });
    ASSERT_EQ(e->FinishScan(), kOk);
    scanned.emplace_back("formatted FAT", std::move(e));
  }
  {
    auto e = std::make_unique<CFastNtfsRecovery>();
    e->UseResumeIndex(index);
    ASSERT_EQ(e->OpenImage(ntfs, u'N'), kOk);
    ASSERT_EQ(e->Scan(nullptr), kOk);
    scanned.emplace_back("fast NTFS", std::move(e));
  }
  {
    auto e = std::make_unique<CProfessionalNtfsRecovery>();
    e->UseResumeIndex(index);
    ASSERT_EQ(e->OpenImage(ntfs, u'N'), kOk);
    ASSERT_EQ(e->BeginScanLog(nullptr, {}), kOk);
    feed(ntfs, [&](std::span<const uint8_t> s, uint64_t at) {
      if (s[0] == 'F' && s[1] == 'I' && s[2] == 'L' && s[3] == 'E') (void)e->HandleFoundRecord(s, at, 0, 0);
    });
    ASSERT_EQ(e->ResolvePendingFolders(), kOk);
    scanned.emplace_back("formatted NTFS", std::move(e));
  }
  {
    auto e = std::make_unique<CFileTypeRecovery>();
    e->UseResumeIndex(index);
    ASSERT_EQ(e->OpenImage(fat, u'F'), kOk);
    // The carving state is shared: an earlier deep scan's progress callback
    // must not be left in it.
    ASSERT_EQ(e->SetCallbacks(nullptr, nullptr, nullptr, 100), kOk);
    ASSERT_EQ(CarveWholeArea(*e, nullptr, nullptr), kOk);
    scanned.emplace_back("signature", std::move(e));
  }

  for (auto& [name, engine] : scanned) {
    SCOPED_TRACE(name);
    std::multiset<Key> walked;
    ASSERT_EQ(engine->VisitRecords([&](const ScanRecord& r) {
      if (r.isFolder == 0 && r.Name()[0] != '\0') walked.insert(KeyOf(r));
      return 0;
    }),
              kOk);
    EXPECT_FALSE(walked.empty());
    std::vector<ScanRecord> listed;
    ASSERT_EQ(engine->ListByType(kEveryFilePattern, listed), 1);
    std::multiset<Key> listedKeys;
    for (const ScanRecord& r : listed) listedKeys.insert(KeyOf(r));
    EXPECT_EQ(listedKeys, walked);

    // The same listing stopped at its first progress report.
    ASSERT_EQ(engine->SetListProgress([](void*, int, int) { return kCancelCode; }, nullptr), kOk);
    std::vector<ScanRecord> stopped;
    EXPECT_EQ(engine->ListByType(kEveryFilePattern, stopped), kCancelCode);
    ASSERT_EQ(engine->SetListProgress(nullptr, nullptr), kOk);
  }
}

}  // namespace
}  // namespace aq
