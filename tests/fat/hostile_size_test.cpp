// A directory entry's size is a claim. The fat16 image with one entry's size
// set far beyond its clusters, followed in its file by bytes of another
// volume: the deleted-file engine writes what the entry's chain holds, the
// formatted-volume engine the consecutive clusters up to the volume's end,
// neither a byte of what lies after the volume, and both report the file as
// not whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/recovered_file_writer.h"
#include "engine/scan_resume_index.h"
#include "fat/fast_fat_recovery.h"
#include "engine/fat_entry_checks.h"
#include "fat/professional_fat_recovery.h"
#include "fat_fixture.h"
#include "platform/errors.h"
#include "support/resume_index.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using fattest::ManifestRow;

const test::DataHome kDataHome("aq-fat-sizes");
// This program's resume index, over its private data home.
ScanResumeIndex& Index() {
  static test::ResumeIndex index;
  return index;
}

// What follows the volume in the image file: another volume's bytes, a
// marker no file of the fixture holds, over and over.
constexpr char kForeign[] = "another volume..";
constexpr size_t kForeignBytes = 1 << 20;

// Far more than the volume: a recovery that writes more is stopped there.
constexpr uint64_t kWriteCap = 64ull << 20;
int StopPastCap(void*, int, int, int, const char* path) {
  struct stat st {};
  if (path != nullptr && ::stat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) > kWriteCap) return kCancelCode;
  return 0;
}

struct Hostile {
  fs::path image;
  uint64_t volumeSectors = 0;
  ManifestRow row;            // the file whose size was changed
  uint64_t freeRunBytes = 0;  // its first cluster and the free clusters after it
  uint64_t bytesToVolumeEnd = 0;
};

// fat16 with the entry of `path` claiming `size` bytes, and a foreign tail.
Hostile MakeHostile(const std::string& path, uint32_t size) {
  Hostile h;
  for (const auto& r : fattest::ReadManifest("fat16")) {
    if (r.path == path) h.row = r;
  }
  auto image = fattest::LoadImage("fat16");
  const size_t entry = fattest::FindShortEntry(image, h.row.firstCluster, static_cast<uint32_t>(h.row.size));
  EXPECT_NE(entry, std::string::npos);
  fattest::SetEntrySize(image, entry, size);
  const auto g = fattest::ReadRawGeometry(image);
  const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * g.bytesPerSector;
  uint32_t c = h.row.firstCluster;
  do {
    h.freeRunBytes += clusterBytes;
    ++c;
  } while (fattest::GetFatEntry(image, c) == 0);
  const uint64_t firstByte = (g.dataStartSector + uint64_t{h.row.firstCluster - 2} * g.sectorsPerCluster) * 512;
  h.volumeSectors = image.size() / 512;
  h.bytesToVolumeEnd = image.size() - firstByte;
  for (size_t i = 0; i < kForeignBytes; ++i) image.push_back(static_cast<uint8_t>(kForeign[i % 16]));
  h.image = fattest::WriteScratchImage("fat16-size.img", image);
  return h;
}

void CheckRecovered(const Hostile& h, const fs::path& file, int rc, uint64_t most) {
  EXPECT_EQ(rc, kErrFileCorrupt);
  // Not whole: what was read is kept beside the name, never under it.
  EXPECT_FALSE(fs::exists(file)) << file;
  auto bytes = test::ReadFileBytes(file.string() + ".partial");
  EXPECT_LE(bytes.size(), most);
  ASSERT_GE(bytes.size(), h.row.size);
  const bool foreign = std::search(bytes.begin(), bytes.end(), kForeign, kForeign + 16) != bytes.end();
  EXPECT_FALSE(foreign) << "bytes from past the volume";
  bytes.resize(h.row.size);
  const fs::path prefix = file.string() + ".prefix";
  test::WriteFileBytes(prefix, bytes);
  std::string sum;
  ASSERT_EQ(test::RunCapture("sha256sum " + test::Quote(prefix), sum), 0);
  EXPECT_EQ(sum.substr(0, 64), h.row.sha256) << "the file's own bytes come first";
}

// A deleted file's chain runs through the free clusters after its first one
// and ends at the next cluster in use.
TEST(HostileSizes, FastFatWritesWhatTheChainHolds) {
  for (const uint32_t size : {0x00100000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    const Hostile h = MakeHostile("/Fotos_Großmutter/portrait.jpg", size);
    CFastFatRecovery engine;
    ASSERT_EQ(engine.OpenImageRange(h.image, 0, h.volumeSectors, 1), kOk);
    engine.UseResumeIndex(Index());
    EXPECT_EQ(Index().BeginNewScan(), kOk);
    ASSERT_EQ(engine.Scan(nullptr), kOk);
    std::optional<ScanRecord> found;
    EXPECT_EQ(engine.VisitRecords([&](const ScanRecord& r) {
      if (!r.isFolder && static_cast<uint32_t>(r.id) == h.row.firstCluster) found = r;
      return 0;
    }), kOk);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, size);  // the listing shows what the entry says
    EXPECT_EQ(engine.SetCallbacks(nullptr, StopPastCap, nullptr, 100), kOk);
    test::TempDir out;
    const int rc = engine.RecoverRecord(&*found, out / "file", 0);
    CheckRecovered(h, out / "file", rc, h.freeRunBytes);
  }
}

// With no table to follow, the formatted-volume engine takes the clusters
// after the first as the file's; they end with the volume it was opened on.
TEST(HostileSizes, FormattedFatStopsAtTheVolumeEnd) {
  for (const uint32_t size : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    const Hostile h = MakeHostile("/Fotos_Großmutter/portrait.jpg", size);
    CProfessionalFatRecovery engine;
    ASSERT_EQ(engine.OpenImageRange(h.image, 0, h.volumeSectors, u'9'), kOk);
    test::TempDir logs;
    ASSERT_EQ(engine.BeginScanLog(nullptr, logs.path()), kOk);
    ASSERT_EQ(engine.PrepareScan(), kOk);
    // The deep scan hands over the sectors of its range only.
    const auto bytes = test::ReadFileBytes(h.image, h.volumeSectors * 512);
    for (size_t off = 0; off + 512 <= bytes.size(); off += 512) {
      const std::span<const uint8_t> s(bytes.data() + off, 512);
      if (IsDotPair(s)) {
        EXPECT_EQ(engine.HandleDotSector(s, off / 512), kOk);
      } else if (IsDirectoryBlock(s)) {
        EXPECT_EQ(engine.HandleDirectorySector(s, off / 512), kOk);
      }
    }
    ASSERT_EQ(engine.FinishScan(), kOk);
    std::optional<ScanRecord> found;
    EXPECT_EQ(engine.VisitRecords([&](const ScanRecord& r) {
      if (!r.isFolder && static_cast<uint32_t>(r.id) == h.row.firstCluster) found = r;
      return 0;
    }), kOk);
    ASSERT_TRUE(found);
    EXPECT_EQ(engine.SetCallbacks(nullptr, StopPastCap, nullptr, 100), kOk);
    test::TempDir out;
    const int rc = engine.RecoverRecord(&*found, out / "file", 0);
    CheckRecovered(h, out / "file", rc, h.bytesToVolumeEnd);
    // The place is the cluster that would have followed the volume's last.
    const uint64_t clusterBytes = static_cast<uint64_t>(found->clusterBytes);
    EXPECT_EQ(engine.LastFailurePlace(),
              "cluster " + std::to_string(h.row.firstCluster + h.bytesToVolumeEnd / clusterBytes));
  }
}

}  // namespace
}  // namespace aq
