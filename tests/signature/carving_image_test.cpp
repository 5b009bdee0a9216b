// Carving the image of real files (tests/fixtures/make_carving_image.sh):
// every file of a type the catalogue knows is found at its own start sector
// with its type's extension, and its carved copy starts with its bytes;
// files measured by a footer or a size field come out byte-identical.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/scan_resume_index.h"
#include "platform/errors.h"
#include "signature/carve_driver.h"
#include "signature/carve_context.h"
#include "signature/file_type_recovery.h"
#include "signature_test_support.h"
#include "support/resume_index.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const test::DataHome kDataHome("aq-carving-image");

struct PlacedFile {
  std::string name;
  std::string extension;  // "-": a type the catalogue does not take for a file start
  uint64_t offset = 0;
  uint64_t size = 0;
};

std::vector<PlacedFile> ReadManifest() {
  std::ifstream in(std::string(AQ_FIXTURE_DIR) + "/carving/carving.manifest");
  std::vector<PlacedFile> files;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    PlacedFile f;
    std::string hash;
    fields >> f.name >> f.extension >> f.offset >> f.size >> hash;
    files.push_back(f);
  }
  return files;
}

// Types whose length comes from a footer, a header field or the format's
// structure; these files are each followed by zeros up to their sector end,
// so they must come out whole and exact. (RealMedia files from ffmpeg carry
// no footer the rules know, and an elementary MPEG video stream has no
// packets to walk.)
const std::set<std::string> kExact = {"jpg", "png", "gif", "mp3", "mid", "bmp", "avi", "wav", "zip", "ts",
                                      "ico", "docx", "xlsx", "pptx", "wmv", "cab", "pdf", "mp4", "mov", "3gp",
                                      "mkv", "flv", "psd", "tif", "gz", "db", "swf", "7z"};

class CarvingImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    image_ = dir_->path() / "carving.img";
    ASSERT_EQ(
        test::Run("gzip -dc " + Quote(std::string(AQ_FIXTURE_DIR) + "/carving/carving.img.gz") + " > " + Quote(image_)),
        0);
    bytes_ = new std::vector<uint8_t>(test::ReadFileBytes(image_));
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete dir_;
  }

  static test::TempDir *dir_;
  static fs::path image_;
  static std::vector<uint8_t> *bytes_;
};
test::TempDir *CarvingImage::dir_ = nullptr;
fs::path CarvingImage::image_;
std::vector<uint8_t> *CarvingImage::bytes_ = nullptr;

TEST_F(CarvingImage, EveryKnownFileFoundAtItsStartWithItsBytes) {
  const auto files = ReadManifest();
  ASSERT_GE(files.size(), 30u);
  test::ResumeIndex index;
  ASSERT_EQ(index.BeginNewScan(), 0);
  CFileTypeRecovery engine;
  engine.UseResumeIndex(index);
  ASSERT_EQ(engine.OpenImage(image_, u'C'), 0);
  ASSERT_EQ(CarveWholeArea(engine, nullptr, nullptr), 0);
  std::vector<ScanRecord> records;
  ASSERT_EQ(engine.ListFolder(nullptr, 0, records), 0);
  std::map<uint64_t, ScanRecord> bySector;
  for (const ScanRecord &r : records) bySector[r.entrySector] = r;

  for (size_t i = 0; i < files.size(); ++i) {
    const PlacedFile &f = files[i];
    SCOPED_TRACE(f.name);
    ASSERT_EQ(f.offset % 512, 0u);
    const uint64_t sector = f.offset / 512;
    if (f.extension == "-") {
      EXPECT_EQ(bySector.count(sector), 0u);
      continue;
    }
    ASSERT_EQ(bySector.count(sector), 1u);
    const ScanRecord &r = bySector.at(sector);
    EXPECT_EQ(r.Name(), std::to_string(sector) + "." + f.extension);
    const uint64_t size = r.size;
    EXPECT_GE(size, f.size);
    // Never past the next file the catalogue knows: a walk stops at its
    // header at the latest.
    size_t next = i + 1;
    while (next < files.size() && files[next].extension == "-") ++next;
    if (next < files.size()) { EXPECT_LE(f.offset + size, files[next].offset); }
    if (kExact.count(f.extension)) { EXPECT_EQ(size, f.size); }

    const fs::path copy = dir_->path() / "copies" / r.Name();
    ASSERT_EQ(engine.RecoverRecord(&r, copy, 0), 0);
    const auto carved = test::ReadFileBytes(copy);
    ASSERT_EQ(carved.size(), size);
    ASSERT_LE(f.offset + f.size, bytes_->size());
    EXPECT_TRUE(std::equal(bytes_->begin() + static_cast<long>(f.offset),
                           bytes_->begin() + static_cast<long>(f.offset + f.size), carved.begin()));
  }
}

// What a carving engine found: name, start sector and length of each record.
using Found = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;

Found Records(CFileTypeRecovery &engine) {
  std::vector<ScanRecord> records;
  EXPECT_EQ(engine.ListFolder(nullptr, 0, records), 0);
  Found found;
  for (const ScanRecord &r : records) found.emplace_back(r.Name(), r.entrySector, r.size);
  return found;
}

// Each engine's log in a scan-log folder of its own.
void OpenInNewFolder(CFileTypeRecovery &engine, ScanResumeIndex &index, const fs::path &image) {
  ASSERT_EQ(index.BeginNewScan(), 0);
  engine.UseResumeIndex(index);
  ASSERT_EQ(engine.OpenImage(image, u'C'), 0);
}

// Two scans in two threads share no carving state: each finds what it finds
// alone. The second image is the first shifted by 37 sectors, so a scan that
// read the other's source, start sector or stream ranges would go wrong.
TEST_F(CarvingImage, TwoEnginesOnTwoThreadsFindWhatEachFindsAlone) {
  const fs::path shifted = dir_->path() / "shifted.img";
  std::vector<uint8_t> bytes(37 * 512, 0);
  bytes.insert(bytes.end(), bytes_->begin(), bytes_->end());
  test::WriteFileBytes(shifted, bytes);
  const fs::path images[2] = {image_, shifted};

  Found alone[2];
  // Each engine has a resume index of its own, as each session has.
  test::ResumeIndex indexes[2];
  for (int k = 0; k < 2; ++k) {
    CFileTypeRecovery engine;
    OpenInNewFolder(engine, indexes[k], images[k]);
    ASSERT_EQ(CarveWholeArea(engine, nullptr, nullptr), 0);
    alone[k] = Records(engine);
    ASSERT_GE(alone[k].size(), 30u);
  }

  CFileTypeRecovery engines[2];
  for (int k = 0; k < 2; ++k) OpenInNewFolder(engines[k], indexes[k], images[k]);
  int rc[2] = {-1, -1};
  std::latch start(2);
  std::thread threads[2];
  for (int k = 0; k < 2; ++k) {
    threads[k] = std::thread([&, k] {
      start.arrive_and_wait();
      rc[k] = CarveWholeArea(engines[k], nullptr, nullptr);
    });
  }
  for (std::thread &t : threads) t.join();
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(images[k].filename().string());
    EXPECT_EQ(rc[k], 0);
    EXPECT_EQ(Records(engines[k]), alone[k]);
  }
}

TEST_F(CarvingImage, RecoverCommandWritesSectorNamesIntoCategoryFolders) {
  const fs::path out = dir_->path() / "recovered";
  const fs::path data = dir_->path() / "cli-data";
  std::string listing;
  ASSERT_EQ(
      test::RunCapture("XDG_DATA_HOME=" + Quote(data) + " " + std::string(AQ_CLI_PATH) + " recover " + Quote(image_) +
                           " --mode carve --category photo,archive --to " + Quote(out) + " 2>/dev/null",
                       listing),
      0);
  size_t pictures = 0;
  for (const PlacedFile &f : ReadManifest()) {
    const std::string name = std::to_string(f.offset / 512) + "." + f.extension;
    std::string category;
    for (const char *ext : {"jpg", "png", "gif", "bmp", "ico", "tif", "psd"}) {
      if (f.extension == ext) category = "photo";
    }
    for (const char *ext : {"zip", "7z", "gz", "cab"}) {
      if (f.extension == ext) category = "archive";
    }
    SCOPED_TRACE(name);
    if (category.empty()) {
      EXPECT_FALSE(fs::exists(out / "video" / name) || fs::exists(out / "document" / name));
      continue;
    }
    const auto carved = test::ReadFileBytes(out / category / name);
    ASSERT_GE(carved.size(), f.size);
    EXPECT_TRUE(std::equal(bytes_->begin() + static_cast<long>(f.offset),
                           bytes_->begin() + static_cast<long>(f.offset + f.size), carved.begin()));
    if (category == "photo") ++pictures;
  }
  EXPECT_GE(pictures, 8u);

  // With no choice, every carved file is copied, flv and the other types
  // outside the file-type page's categories too.
  const fs::path all = dir_->path() / "recovered-all";
  ASSERT_EQ(test::Run("XDG_DATA_HOME=" + Quote(data) + " " + std::string(AQ_CLI_PATH) + " recover " + Quote(image_) +
                      " --mode carve --to " + Quote(all) + " >/dev/null 2>&1"),
            0);
  size_t known = 0, copied = 0;
  for (const PlacedFile &f : ReadManifest()) {
    if (f.extension == "-") continue;
    ++known;
    const std::string name = std::to_string(f.offset / 512) + "." + f.extension;
    bool there = false;
    for (const auto &entry : fs::recursive_directory_iterator(all)) there = there || entry.path().filename() == name;
    EXPECT_TRUE(there) << name;
    copied += there ? 1 : 0;
  }
  EXPECT_EQ(copied, known);

  // The listing of scan names the same files.
  ASSERT_EQ(test::RunCapture("XDG_DATA_HOME=" + Quote(data) + " " + std::string(AQ_CLI_PATH) + " scan " +
                                 Quote(image_) + " --mode carve --json 2>/dev/null",
                             listing),
            0);
  const PlacedFile first = ReadManifest().front();
  EXPECT_NE(listing.find("\"name\":\"" + std::to_string(first.offset / 512) + "." + first.extension + "\""),
            std::string::npos);
  EXPECT_NE(listing.find("\"engine\":\"signature\""), std::string::npos);
}

}  // namespace
}  // namespace aq
