// One source, opened once and read by every engine of a scan: a medium held
// in memory scans to the same records as the image file holding the same
// bytes, and the deep scan reads the boot area once and never opens the
// source again by its path.
#include <gtest/gtest.h>

#include <sstream>

#include "device/sector_source.h"
#include "engine/boot_area.h"
#include "engine/scan_resume_index.h"
#include "session/engine_factory.h"
#include "session/professional_recovery.h"
#include "support/resume_index.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const test::DataHome kDataHome("aq-shared-source");
// The key image sources carry in their records.
constexpr char16_t kImageKey = 1001;

fs::path Unpack(const std::string& fixture, const fs::path& to) {
  EXPECT_EQ(test::Run("gzip -dc " + Quote(fs::path(AQ_FIXTURE_DIR) / fixture) + " >" + Quote(to)), 0);
  return to;
}

// Every field of every record, in the order the engine's logs hold them.
std::vector<std::string> Records(IFileRecoveryParse& engine) {
  std::vector<std::string> out;
  const int rc = engine.VisitRecords([&out](const ScanRecord& r) {
    std::ostringstream s;
    s << r.driveLetter << ' ' << r.source << ' ' << r.isFolder << ' ' << r.deleted << ' ' << r.contentOk << ' '
      << r.recordIndex << ' ' << r.id << ' ' << r.clusterBytes << ' ' << r.created << ' ' << r.accessed << ' '
      << r.modified << ' ' << r.size << ' ' << r.dataStartSector << ' ' << r.entrySector << ' '
      << r.volumeStartSector << ' ' << r.Name();
    out.push_back(s.str());
    return 0;
  });
  EXPECT_EQ(rc, kOk);
  return out;
}

// The resume index every engine here is given, over the program's data home.
ScanResumeIndex& Index() {
  static test::ResumeIndex index;
  return index;
}

// Scans and lists; the engine is gone before the next scan, whose log may
// take the same name in the same minute.
std::vector<std::string> ScanAndList(std::unique_ptr<IFileRecoveryParse> engine, int deep) {
  EXPECT_NE(engine, nullptr);
  if (!engine) return {};
  if (!deep) EXPECT_EQ(Index().BeginNewScan(), kOk);
  EXPECT_EQ(engine->Scan(nullptr), kOk);
  return Records(*engine);
}

// A source that counts what is asked of the one it stands in front of.
class CountingSource final : public SectorSource {
 public:
  explicit CountingSource(std::shared_ptr<SectorSource> inner) : inner_(std::move(inner)) {
    totalSectors = inner_->totalSectors;
    bytesPerSector = inner_->bytesPerSector;
    origin = inner_->origin;
  }
  bool IsOpen() const override { return inner_->IsOpen(); }
  int ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& got) override {
    if (offset == 0) ++bootReads;
    if (offset == 0 && length >= kBootAreaBytes) ++bootAreaReads;
    return inner_->ReadBytes(offset, buffer, length, got);
  }
  int MapBytes(uint64_t offset, size_t length, MappedView& view) override {
    if (offset == 0) ++bootReads;
    return inner_->MapBytes(offset, length, view);
  }
  const File* file() const override { return inner_->file(); }

  int bootReads = 0;      // reads and maps that start at the boot sector
  int bootAreaReads = 0;  // of them, reads of the whole 16 KiB boot area

 private:
  std::shared_ptr<SectorSource> inner_;
};

struct Case {
  const char* fixture;
  int deep;
};

class SharedSource : public ::testing::TestWithParam<Case> {};

TEST_P(SharedSource, MemoryAndImageFileScanAlike) {
  const Case c = GetParam();
  test::TempDir dir;
  const fs::path image = Unpack(c.fixture, dir / "medium.img");
  const auto fromFile = ScanAndList(CreateEngineForImage(image, kImageKey, c.deep, &Index()), c.deep);
  ASSERT_FALSE(fromFile.empty());

  auto memory = std::make_shared<MemorySectorSource>(test::ReadFileBytes(image));
  const auto fromMemory =
      ScanAndList(CreateEngineOnSource(memory, 0, kWholeSource, kImageKey, c.deep, &Index()), c.deep);
  EXPECT_EQ(fromMemory, fromFile);
}

// A volume inside a larger medium, read as a range of it (IMAGE:N).
TEST_P(SharedSource, RangeOfMemoryAndOfImageFileScanAlike) {
  const Case c = GetParam();
  test::TempDir dir;
  const fs::path volume = Unpack(c.fixture, dir / "volume.img");
  std::vector<uint8_t> bytes(2048 * 512, 0);
  const auto inner = test::ReadFileBytes(volume);
  bytes.insert(bytes.end(), inner.begin(), inner.end());
  bytes.resize(bytes.size() + 64 * 512, 0);
  const fs::path disk = dir / "disk.img";
  test::WriteFileBytes(disk, bytes);
  const uint64_t count = inner.size() / 512;

  const auto fromFile =
      ScanAndList(CreateEngineForImageRange(disk, 2048, count, kImageKey, c.deep, &Index()), c.deep);
  ASSERT_FALSE(fromFile.empty());
  auto memory = std::make_shared<MemorySectorSource>(std::move(bytes));
  const auto fromMemory =
      ScanAndList(CreateEngineOnSource(memory, 2048, count, kImageKey, c.deep, &Index()), c.deep);
  EXPECT_EQ(fromMemory, fromFile);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SharedSource,
                         ::testing::Values(Case{"fat/fat32.img.gz", 0}, Case{"fat/fat32.img.gz", 1},
                                           Case{"ntfs/ntfs-basic.img.gz", 0}, Case{"ntfs/ntfs-basic.img.gz", 1}),
                         [](const auto& info) {
                           std::string name = fs::path(info.param.fixture).stem().stem().string();
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name + (info.param.deep ? "_deep" : "_quick");
                         });

// The deep scan of an image opens the file once: the factory classifies
// from one read of the boot area, and the router, its file-system engines
// and the carver all read the source they were handed. The image is gone
// from its folder before the scan, so an engine that opened it again by its
// path would find nothing to read.
TEST(SharedSourceDeepScan, OpensTheImageOnceAndReadsTheBootAreaOnce) {
  test::TempDir dir;
  const fs::path image = Unpack("fat/fat32.img.gz", dir / "medium.img");
  const auto expected = ScanAndList(CreateEngineForImage(image, kImageKey, 1, &Index()), 1);
  ASSERT_FALSE(expected.empty());

  std::shared_ptr<SectorSource> file;
  ASSERT_EQ(OpenSharedImage(image, file), kOk);
  auto counting = std::make_shared<CountingSource>(file);
  auto engine = CreateEngineOnSource(counting, 0, kWholeSource, kImageKey, 1, &Index());
  ASSERT_NE(engine, nullptr);
  // The factory's classification is the only read of the whole boot area;
  // the FAT volume and the NTFS engine each look at the boot sector itself
  // when they open (the router no longer classifies it a second time).
  EXPECT_EQ(counting->bootAreaReads, 1);
  EXPECT_EQ(counting->bootReads, 3);

  ASSERT_EQ(::unlink(image.c_str()), 0);
  dynamic_cast<CProfessionalRecovery&>(*engine).ForgetStoredScan();
  ASSERT_EQ(engine->Scan(nullptr), kOk);
  EXPECT_EQ(Records(*engine), expected);
  EXPECT_EQ(counting->bootAreaReads, 1);
}

}  // namespace
}  // namespace aq
