// The deep scan of a failing medium (a FAT32 stick made by mkfs.fat and
// mtools, with a live and a deleted photo from ImageMagick): a bad area in
// the free space costs a few reads and is reported, and everything else is
// found as on the healthy medium; a bad sector inside the deleted photo
// makes both of its copies (the file system's and the carved one) come out
// as "name.partial" with a non-zero result.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "engine/scan_resume_index.h"
#include "engine/unreadable_areas.h"
#include "session/professional_recovery.h"
#include "support/counting_source.h"
#include "support/resume_index.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const test::DataHome kDataHome("aq-failing-deep");

using Listing = std::set<std::tuple<int32_t, uint64_t, std::string, uint64_t>>;  // source, sector, name, size

struct DeepScan {
  std::unique_ptr<CProfessionalRecovery> engine;
  UnreadableAreas areas;
  std::shared_ptr<test::ReadCountingSource> source;
  Listing listing;
};

void Scan(const std::vector<uint8_t>& bytes, uint64_t badFirst, uint64_t badCount, ScanResumeIndex& index,
          DeepScan& scan) {
  auto memory = std::make_shared<MemorySectorSource>(bytes);
  if (badCount) memory->AddBadRange(badFirst, badCount);
  scan.source = std::make_shared<test::ReadCountingSource>(memory);
  scan.source->Watch(badFirst, badCount);
  scan.engine = std::make_unique<CProfessionalRecovery>();
  scan.engine->UseResumeIndex(index);
  scan.engine->UseUnreadableAreas(&scan.areas);
  ASSERT_EQ(scan.engine->OpenOnSource(scan.source, 0, kWholeSource, u'A'), kOk);
  ASSERT_EQ(scan.engine->Scan(nullptr), kOk);
  ASSERT_EQ(scan.engine->VisitRecords([&scan](const ScanRecord& r) {
    scan.listing.emplace(r.source, r.entrySector, r.Name(), r.size);
    return 0;
  }), kOk);
}

class FailingMediumDeepScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy") || !test::HaveTool("convert")) {
      GTEST_SKIP() << "needs mkfs.fat, mtools and ImageMagick";
    }
    const fs::path image = dir_ / "stick.img";
    std::string make = "truncate -s 40M " + Quote(image) + " && mkfs.fat -F 32 -s 1 " + Quote(image) + " >/dev/null";
    for (const char* name : {"live.jpg", "gone.jpg"}) {
      make += " && convert -seed " + std::to_string(name[0]) + " -size 320x240 plasma:fractal -quality 85 " +
              Quote(dir_ / name) + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(image) + " " + Quote(dir_ / name) +
              " ::/";
    }
    make += " && MTOOLS_SKIP_CHECK=1 mdel -i " + Quote(image) + " ::/gone.jpg";
    ASSERT_EQ(test::Run(make + " 2>/dev/null"), 0);
    bytes_ = test::ReadFileBytes(image);
    gone_ = test::ReadFileBytes(dir_ / "gone.jpg");
    Scan(bytes_, 0, 0, index_, healthy_);
  }

  test::TempDir dir_;
  test::ResumeIndex index_;
  std::vector<uint8_t> bytes_, gone_;
  DeepScan healthy_;
};

TEST_F(FailingMediumDeepScan, BadAreaInFreeSpaceCostsFewReadsAndIsReported) {
  ASSERT_TRUE(healthy_.engine->freeSpaceMode());
  EXPECT_EQ(healthy_.areas.Count(), 0u);
  const uint64_t badFirst = 40000, badCount = 16384;  // 8 MiB in the middle of the free space
  DeepScan failing;
  Scan(bytes_, badFirst, badCount, index_, failing);
  EXPECT_EQ(failing.listing, healthy_.listing);
  const auto areas = failing.areas.Areas();
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].firstSector, badFirst);
  EXPECT_EQ(areas[0].sectorCount, badCount);
  EXPECT_EQ(failing.areas.TotalBytes(), badCount * 512);
  // Piece by piece the scan would fail 128 times (once per 64 KiB).
  EXPECT_LE(failing.source->watchedReads, 40u);
}

TEST_F(FailingMediumDeepScan, BadSectorInsideAFoundFileMakesItPartial) {
  // Where the deleted photo's data starts: its carved copy says.
  uint64_t photo = 0;
  for (const auto& [source, sector, name, size] : healthy_.listing) {
    if (source == kSourceFileType && size == gone_.size()) photo = sector;
  }
  ASSERT_NE(photo, 0u);
  const uint64_t bad = photo + 5;
  DeepScan failing;
  Scan(bytes_, bad, 1, index_, failing);
  EXPECT_TRUE(failing.areas.Overlaps(bad, 1));

  int copies = 0;
  ASSERT_EQ(failing.engine->VisitRecords([&](const ScanRecord& r) {
    const bool fileSystem = r.source == kSourceFastFat && r.deleted && r.size == gone_.size();
    const bool carved = r.source == kSourceFileType && r.entrySector == photo;
    if (!fileSystem && !carved) return 0;
    ++copies;
    SCOPED_TRACE(r.Name());
    RecoveryTarget target;
    target.root = dir_ / ("out" + std::to_string(r.source));
    const fs::path out = target.root / r.Name();
    EXPECT_NE(failing.engine->RecoverRecord(&r, out, 0, &target), kOk);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(target.written.filename().string(), r.Name() + ".partial");
    const auto kept = test::ReadFileBytes(target.written);
    EXPECT_EQ(kept.size(), 5u * 512);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), gone_.begin()));
    return 0;
  }), kOk);
  EXPECT_EQ(copies, 2);
}

}  // namespace
}  // namespace aq
