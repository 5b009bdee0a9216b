// Carving a failing medium: the files of the carving image (real files,
// tests/fixtures/make_carving_image.sh) outside a bad area are found as on
// the healthy medium, the area is recorded, and the carver spends only a few
// reads on it; a bad sector inside a found file makes that file come out as
// "name.partial" with a non-zero result, never as whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/unreadable_areas.h"
#include "platform/errors.h"
#include "signature/carve_driver.h"
#include "signature/file_type_recovery.h"
#include "signature_test_support.h"
#include "support/counting_source.h"
#include "support/resume_index.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const test::DataHome kDataHome("aq-failing-carve");

std::vector<uint8_t> CarvingImage(const test::TempDir& dir) {
  const fs::path image = dir / "carving.img";
  if (test::Run("gzip -dc " + Quote(std::string(AQ_FIXTURE_DIR) + "/carving/carving.img.gz") + " > " +
                Quote(image)) != 0) {
    return {};
  }
  return test::ReadFileBytes(image);
}

using Found = std::map<uint64_t, std::tuple<std::string, uint64_t>>;  // start sector -> name, size

struct Carved {
  Found found;
  std::vector<UnreadableAreas::Area> areas;
  uint64_t readsIntoBad = 0;
};

// Carves the medium with sectors [badFirst, badFirst + badCount) unreadable.
Carved Carve(const std::vector<uint8_t>& bytes, uint64_t badFirst, uint64_t badCount, test::ResumeIndex& index,
             std::unique_ptr<CFileTypeRecovery>* keep = nullptr) {
  auto memory = std::make_shared<MemorySectorSource>(bytes);
  if (badCount) memory->AddBadRange(badFirst, badCount);
  auto source = std::make_shared<test::ReadCountingSource>(memory);
  source->Watch(badFirst, badCount);
  auto engine = std::make_unique<CFileTypeRecovery>();
  static UnreadableAreas areas;
  Carved out;
  EXPECT_EQ(index.BeginNewScan(), kOk);
  engine->UseResumeIndex(index);
  engine->UseUnreadableAreas(&areas);
  EXPECT_EQ(engine->OpenOnSource(source, 0, kWholeSource, u'C'), kOk);
  EXPECT_EQ(CarveWholeArea(*engine, nullptr, nullptr), kOk);
  std::vector<ScanRecord> records;
  EXPECT_EQ(engine->ListFolder(nullptr, 0, records), kOk);
  for (const ScanRecord& r : records) out.found[r.entrySector] = {r.Name(), r.size};
  out.areas = areas.Areas();
  out.readsIntoBad = source->watchedReads;
  if (keep) *keep = std::move(engine);
  return out;
}

// The carving image, 20 MiB of free space, and the image again; 16 MiB in
// the middle of the free space cannot be read.
TEST(FailingMediumCarving, FilesAroundABadAreaFoundAsOnTheHealthyMedium) {
  test::TempDir dir;
  const std::vector<uint8_t> image = CarvingImage(dir);
  ASSERT_FALSE(image.empty());
  std::vector<uint8_t> bytes = image;
  bytes.resize(image.size() / 512 * 512 + (20u << 20), 0);
  const uint64_t secondCopy = bytes.size() / 512;
  bytes.insert(bytes.end(), image.begin(), image.end());
  const uint64_t badFirst = image.size() / 512 + 4096, badCount = 32768;

  test::ResumeIndex index;
  const Carved healthy = Carve(bytes, 0, 0, index);
  const Carved failing = Carve(bytes, badFirst, badCount, index);
  ASSERT_GE(healthy.found.size(), 60u);
  EXPECT_TRUE(healthy.areas.empty());

  size_t secondCopyFiles = 0;
  for (const auto& [sector, file] : healthy.found) {
    const auto& [name, size] = file;
    SCOPED_TRACE(name);
    ASSERT_EQ(failing.found.count(sector), 1u);
    const auto& [failingName, failingSize] = failing.found.at(sector);
    EXPECT_EQ(failingName, name);
    if (sector * 512 + size <= badFirst * 512 || sector >= badFirst + badCount) {
      EXPECT_EQ(failingSize, size);
    } else {
      // A walk through the free space that the bad area cut short: the
      // length runs into its first sector, so the file is never called whole.
      EXPECT_LT(sector, badFirst);
      EXPECT_EQ(sector * 512 + failingSize, (badFirst + 1) * 512);
    }
    secondCopyFiles += sector >= secondCopy;
  }
  EXPECT_EQ(failing.found.size(), healthy.found.size());
  EXPECT_GE(secondCopyFiles, 30u);

  ASSERT_EQ(failing.areas.size(), 1u);
  EXPECT_EQ(failing.areas[0].firstSector, badFirst);
  EXPECT_EQ(failing.areas[0].sectorCount, badCount);
  // Piece by piece the scan would fail 256 times (once per 64 KiB).
  EXPECT_LE(failing.readsIntoBad, 40u);
}

struct InsideCase {
  const char* file;     // in the carving image
  uint64_t startSector;
  uint64_t badSector;
};

const InsideCase kInsideCases[] = {
    {"picture.png, walked to its footer", 18, 24},
    {"jfif.jpg, its footer unreadable", 13, 14},
    {"picture.bmp, sized by its header", 65, 66},
    {"clip.mp4, measured by its boxes", 35, 37},
    {"clip.avi, sized by its header", 83, 100},
};

TEST(FailingMediumCarving, BadSectorInsideAFileGivesAPartialFile) {
  test::TempDir dir;
  const std::vector<uint8_t> image = CarvingImage(dir);
  ASSERT_FALSE(image.empty());
  test::ResumeIndex index;
  for (const InsideCase& c : kInsideCases) {
    SCOPED_TRACE(c.file);
    std::unique_ptr<CFileTypeRecovery> engine;
    const Carved carved = Carve(image, c.badSector, 1, index, &engine);
    ASSERT_EQ(carved.found.count(c.startSector), 1u);
    bool recorded = false;
    for (const auto& a : carved.areas) recorded |= a.firstSector <= c.badSector && c.badSector - a.firstSector < a.sectorCount;
    EXPECT_TRUE(recorded);

    std::vector<ScanRecord> records;
    ASSERT_EQ(engine->ListFolder(nullptr, 0, records), kOk);
    const ScanRecord* record = nullptr;
    for (const ScanRecord& r : records) {
      if (r.entrySector == c.startSector) record = &r;
    }
    ASSERT_NE(record, nullptr);
    const fs::path out = dir / "out" / std::to_string(c.startSector) / record->Name();
    RecoveryTarget target;
    target.root = dir / "out";
    EXPECT_NE(engine->RecoverRecord(record, out, 0, &target), kOk);
    EXPECT_EQ(target.written.filename().string(), record->Name() + ".partial");
    EXPECT_FALSE(fs::exists(out));
    // What could be read is kept, byte for byte.
    const auto kept = test::ReadFileBytes(target.written);
    EXPECT_EQ(kept.size(), (c.badSector - c.startSector) * 512);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), image.begin() + static_cast<long>(c.startSector * 512)));
  }
}

}  // namespace
}  // namespace aq
