// The signature engine and its carving loop on a hand-laid image: what is
// recorded, where the loop goes on after each file, recovery and preview.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/scan_resume_index.h"
#include "hand_built_headers.h"
#include "platform/errors.h"
#include "platform/user_folders.h"
#include "signature/carve_driver.h"
#include "signature/carve_context.h"
#include "signature/file_type_recovery.h"
#include "signature_test_support.h"
#include "support/resume_index.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::PutBytes;
using test::PutText;

// Scan logs and previews of this program go to a folder of its own.
const test::DataHome kDataHome("aq-carve-data");

constexpr uint64_t kImageSectors = 300;

// 300 sectors of filler: a 700-byte JPEG at 100, a gzip member at 150, a
// PNG without its trailer at 160 and a bitmap claiming 1 MiB at 200.
std::vector<uint8_t> LaidOutImage() {
  std::vector<uint8_t> image(kImageSectors * 512, 0x55);
  std::vector<uint8_t> jpeg(1024, 0);
  PutBytes(jpeg, 0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  PutText(jpeg, 6, std::string("JFIF\0", 5));
  std::fill(jpeg.begin() + 11, jpeg.begin() + 698, 0x77);
  PutBytes(jpeg, 698, {0xFF, 0xD9});
  PutBytes(image, 100 * 512, jpeg);
  PutBytes(image, 150 * 512, {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44});
  PutBytes(image, 160 * 512, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  std::vector<uint8_t> bmp(54, 0);
  PutText(bmp, 0, "BM");
  PutLe32(bmp.data() + 2, 1 << 20);
  PutLe32(bmp.data() + 14, 40);
  PutBytes(image, 200 * 512, bmp);
  return image;
}

class CarvingEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = LaidOutImage();
    path_ = dir_.path() / "laid-out.img";
    test::WriteFileBytes(path_, image_);
    engine_.UseResumeIndex(index_);
    EXPECT_EQ(index_.BeginNewScan(), kOk);
    ASSERT_EQ(engine_.OpenImage(path_, u'C'), 0);
  }

  std::map<std::string, ScanRecord> CarveAll() {
    EXPECT_EQ(CarveWholeArea(engine_, nullptr, nullptr), 0);
    std::vector<ScanRecord> records;
    EXPECT_EQ(engine_.ListFolder(nullptr, 0, records), 0);
    std::map<std::string, ScanRecord> byName;
    for (const ScanRecord& r : records) byName[r.Name()] = r;
    return byName;
  }

  test::TempDir dir_;
  std::vector<uint8_t> image_;
  fs::path path_;
  test::ResumeIndex index_;  // outlives the engine
  CFileTypeRecovery engine_;
};

TEST_F(CarvingEngine, CarveStepAdvancesOverWalkedFilesOnly) {
  ASSERT_EQ(engine_.BeginCarving(), 0);
  struct Case {
    uint64_t sector;
    int rc;
    uint64_t size;
    uint64_t advance;
  };
  const Case cases[] = {
      {100, 0, 700, 2},            // 700 bytes: one sector and 188 bytes, so two
      {150, 0, 10 * 512, 10},      // walked to the PNG header ten sectors on
      {200, 0, 100 * 512, 1},      // a header field is not trusted for stepping
      {101, kErrInvalidParameter, 0, 1},  // nothing starts inside the JPEG
  };
  uint64_t found = 0;
  for (const Case& c : cases) {
    uint64_t advance = 1;
    const uint64_t before = found;
    EXPECT_EQ(engine_.CarveStep(512, image_.data() + c.sector * 512, 512, c.sector, 0, kImageSectors, -1,
                                engine_.source(), advance, found),
              c.rc)
        << c.sector;
    EXPECT_EQ(advance, c.advance) << c.sector;
    EXPECT_EQ(found, before + (c.rc == 0 ? 1 : 0)) << c.sector;
  }
  EXPECT_EQ(engine_.GetRecordCount(), 3u);
}

TEST_F(CarvingEngine, WholeAreaCarvedIntoRootRecords) {
  const auto found = CarveAll();
  const std::map<std::string, uint64_t> expected = {
      {"100.jpg", 700}, {"150.gz", 10 * 512}, {"160.png", 40 * 512}, {"200.bmp", 100 * 512}};
  ASSERT_EQ(found.size(), expected.size());
  for (const auto& [name, size] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(found.count(name), 1u);
    const ScanRecord& r = found.at(name);
    EXPECT_EQ(r.size, size);
    EXPECT_EQ(r.entrySector, std::stoull(name));
    EXPECT_EQ(r.source, kSourceFileType);
    EXPECT_EQ(r.contentOk, 1);
    EXPECT_EQ(r.isFolder, 0);
    EXPECT_EQ(r.clusterBytes, -1);
    // Carved records are files at the root: nothing lies below them.
    std::vector<ScanRecord> below;
    EXPECT_EQ(engine_.ListFolder(&r, 1, below), 0);
    EXPECT_TRUE(below.empty());
  }
  int count = 0;
  EXPECT_EQ(engine_.CountFolderFiles(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 4);
  std::vector<ScanRecord> pictures;
  EXPECT_EQ(engine_.ListByType("*.jpg;*.png", pictures), 1);  // 1: the log could be read
  EXPECT_EQ(pictures.size(), 2u);
}

TEST_F(CarvingEngine, RecoveredFilesHoldTheCarvedBytes) {
  const auto found = CarveAll();
  for (const char* name : {"100.jpg", "150.gz", "200.bmp"}) {
    SCOPED_TRACE(name);
    const ScanRecord& r = found.at(name);
    const fs::path target = dir_.path() / "out" / "sub" / name;
    ASSERT_EQ(engine_.RecoverRecord(&r, target, 0), 0);
    const auto bytes = test::ReadFileBytes(target);
    const uint64_t start = r.entrySector * 512;
    ASSERT_EQ(bytes.size(), r.size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image_.begin() + static_cast<long>(start)));
  }
  // A record of no bytes makes an empty file and reads nothing.
  ScanRecord empty = found.at("100.jpg");
  empty.size = 0;
  const fs::path target = dir_.path() / "out" / "empty.jpg";
  ASSERT_EQ(engine_.RecoverRecord(&empty, target, 0), 0);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(CarvingEngine, PreviewGoesToTheFileItsTypeCalls) {
  ScanRecord r{};
  r.entrySector = 100;
  r.size = 700;
  struct Case {
    const char* name;
    const char* file;  // in the scan-log root; null: memory
  };
  const Case cases[] = {
      {"100.pdf", "100.pdf"}, {"100.jpg", "tmp.jpg"}, {"100.mp4", "tmp.avi"},
      {"100.ts", "tmp.avi"},  // "ts" lies inside "*.mts" of the video list
      {"100.ttf", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.SetName(c.name);
    fs::path path;
    std::vector<uint8_t> memory(100, 0);
    unsigned count = static_cast<unsigned>(memory.size());
    ASSERT_EQ(engine_.ExtractForPreview(&r, path, memory.data(), &count, nullptr, nullptr), 0);
    if (c.file) {
      EXPECT_EQ(path, ScanLogRoot() / c.file);
      const auto bytes = test::ReadFileBytes(path);
      ASSERT_EQ(bytes.size(), 700u);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image_.begin() + 100 * 512));
      EXPECT_EQ(count, 0u);
    } else {
      // Memory gets no more than it has room for.
      EXPECT_EQ(count, 100u);
      EXPECT_TRUE(std::equal(memory.begin(), memory.end(), image_.begin() + 100 * 512));
    }
  }
  fs::path unused;
  EXPECT_EQ(engine_.ExtractForPreview(nullptr, unused, nullptr, nullptr, nullptr, nullptr), kErrInvalidParameter);
}

}  // namespace
}  // namespace aq

namespace aq {
namespace {

TEST_F(CarvingEngine, ResumedScanAppendsToItsLog) {
  ASSERT_EQ(engine_.BeginCarving(), 0);
  uint64_t advance = 1, found = 0;
  ASSERT_EQ(engine_.CarveStep(512, image_.data() + 100 * 512, 512, 100, 0, kImageSectors, -1, engine_.source(),
                              advance, found),
            0);
  // The earlier scan's records reach its log (as when its engine closes).
  std::vector<ScanRecord> before;
  ASSERT_EQ(engine_.ListFolder(nullptr, 0, before), 0);
  const std::string logName = engine_.LogPath().filename().string();
  EXPECT_EQ(logName.rfind("File_Type_0_", 0), 0u) << logName;

  CFileTypeRecovery resumed;
  resumed.UseResumeIndex(index_);
  ASSERT_EQ(resumed.OpenImageWithLog(512, logName, u'C', path_), 0);
  advance = 1;
  ASSERT_EQ(resumed.CarveStep(512, image_.data() + 200 * 512, 512, 200, 0, kImageSectors, -1, resumed.source(),
                              advance, found),
            0);
  std::vector<ScanRecord> records;
  ASSERT_EQ(resumed.ListFolder(nullptr, 0, records), 0);
  std::set<std::string> names;
  for (const ScanRecord& r : records) names.insert(r.Name());
  EXPECT_EQ(names, (std::set<std::string>{"100.jpg", "200.bmp"}));
  EXPECT_EQ(found, 2u);
}

}  // namespace
}  // namespace aq

namespace aq {
namespace {

// A carved length is clipped to the medium when it is measured (the bitmap
// at sector 200 claims 1 MiB of a medium that ends 100 sectors on), and a
// record that still claims more, as a damaged scan log could, gets only the
// sectors up to the medium's end and is reported as not whole.
TEST_F(CarvingEngine, CarvedLengthsEndWithTheMedium) {
  const auto found = CarveAll();
  const ScanRecord& bmp = found.at("200.bmp");
  EXPECT_EQ(bmp.size, (kImageSectors - 200) * 512);

  ScanRecord claims = bmp;
  claims.size = uint64_t{1} << 40;
  int reported = 0;
  EXPECT_EQ(engine_.SetCallbacks(
                nullptr,
                [](void* user, int progress, int, int error, const char*) {
                  if (progress == 100) *static_cast<int*>(user) = error;
                  return 0;
                },
                &reported, 100),
            kOk);
  const fs::path target = dir_.path() / "out" / "claims.bmp";
  EXPECT_NE(engine_.RecoverRecord(&claims, target, 0), kOk);
  EXPECT_NE(reported, kOk);
  // What the medium holds is kept beside the name: the file is not whole.
  EXPECT_FALSE(fs::exists(target));
  const auto bytes = test::ReadFileBytes(target.string() + ".partial");
  ASSERT_EQ(bytes.size(), (kImageSectors - 200) * 512);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image_.begin() + 200 * 512));
}

}  // namespace
}  // namespace aq
