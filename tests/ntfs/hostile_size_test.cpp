// Sizes read from a record are claims. Real records of ntfs-basic with one
// size field changed: both NTFS engines write at most what the record's runs
// (or its resident value) hold, never the zeros a size claims past them, and
// report the file as not whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/recovered_file_writer.h"
#include "engine/scan_resume_index.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "ntfs/professional_ntfs_recovery.h"
#include "ntfs/stream_reader.h"
#include "ntfs_fixture.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "support/resume_index.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::LoadFixture;

const test::DataHome kDataHome("aq-ntfs-sizes");
// This program's resume index, over its private data home.
ScanResumeIndex& Index() {
  static test::ResumeIndex index;
  return index;
}

// Far more than any file of the fixture: a recovery that writes more is
// stopped there instead of filling the disk.
constexpr uint64_t kWriteCap = 64ull << 20;

int StopPastCap(void*, int, int, int, const char* path) {
  struct stat st {};
  if (path != nullptr && ::stat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) > kWriteCap) return kCancelCode;
  return 0;
}

std::vector<uint8_t> Bytes(const fs::path& file) { return test::ReadFileBytes(file); }

// The original bytes of a fixture file, read through the untouched image.
std::vector<uint8_t> Original(const std::string& path) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  std::vector<uint8_t> data;
  EXPECT_EQ(test::ReadWholeStream(v->volume, test::RecordOf(fx, path), data), kOk);
  return data;
}

// Changes bytes of a record's unnamed $DATA attribute in a copy of the
// image: the record is read repaired, changed, protected again with its
// update sequence and written back.
void PatchData(const fs::path& image, uint64_t number, size_t at, const std::vector<uint8_t>& bytes) {
  auto v = test::OpenImageVolume(image);
  ASSERT_EQ(v->openResult, kOk);
  std::vector<uint8_t> rec;
  ASSERT_EQ(v->volume.ReadRecordByNumber(number, rec), kOk);
  const auto data = FindAttribute(ByteView(rec.data(), rec.size()), rec.size(), kAttrData);
  ASSERT_TRUE(data);
  std::copy(bytes.begin(), bytes.end(), rec.begin() + static_cast<std::ptrdiff_t>(data->offset + at));
  test::ProtectRecord(rec, v->volume.geometry());
  test::PatchFile(image, *v->volume.MapRecordToSector(number) * 512, rec);
}

std::vector<uint8_t> Le64(uint64_t value) {
  std::vector<uint8_t> out(8);
  PutLe64(out.data(), value);
  return out;
}

struct SizeCase {
  const char* what;
  const char* path;  // a deleted file of ntfs-basic
  size_t at;         // offset inside its $DATA attribute
  std::vector<uint8_t> bytes;
  // What the recovered file must hold: its first bytes are the original's,
  // it holds at least `whole` of them and no more than `most` bytes.
  uint64_t whole;
  uint64_t most;
  // The formatted-volume engine takes a record's cluster size from its
  // allocated size over its runs; with that size wrong it reads the wrong
  // clusters, so only the bound and the result are asked of it.
  bool sizesTheClusters = false;
};

// old-report.bin: 30,000 bytes in 8 clusters (allocated 32,768), initialized
// to its end. gone-packed.txt: 90,000 bytes compressed into 32 clusters of
// units. deleted-root.txt: 300 bytes resident in a 328-byte attribute.
const SizeCase kCases[] = {
    // The flip that made a 16 MiB image write 987 GB of zeros.
    {"real size 0xE6 in its fifth byte", "docs/reports/old-report.bin", 0x34, {0xE6}, 30000, 30000},
    {"real size 0x06 in its fourth byte (100 MB)", "docs/reports/old-report.bin", 0x33, {0x06}, 30000, 30000},
    {"real size all ones", "docs/reports/old-report.bin", 0x30, Le64(UINT64_MAX), 30000, 30000},
    {"initialized size beyond the real size", "docs/reports/old-report.bin", 0x38, Le64(0x7FFFFFFFFFFF), 30000,
     30000},
    {"allocated size below the runs", "docs/reports/old-report.bin", 0x28, Le64(4096), 30000, 30000, true},
    {"runs that start past the first cluster", "docs/reports/old-report.bin", 0x10, Le64(2), 0, 0},
    {"compressed: real size 4 GiB more", "packed/gone-packed.txt", 0x34, {0x01}, 90000, 90000},
    {"resident value length past the record", "deleted-root.txt", 0x10, {0x00, 0x00, 0x10, 0x00}, 300, 328 - 24},
};

// The place a failed recovery of the case names: its file record and what
// of it failed.
std::string FailurePlace(const SizeCase& c, uint64_t number) {
  const std::string path = c.path;
  const char* what = path.starts_with("packed/")      ? "compressed data"
                     : path == "deleted-root.txt" ? "resident value"
                                                      : "run list";
  return "MFT record " + std::to_string(number) + ": " + what;
}

void CheckRecovered(const SizeCase& c, const fs::path& file, int rc, const std::vector<uint8_t>& original,
                    bool boundOnly = false) {
  EXPECT_EQ(rc, kErrFileCorrupt);
  // Not whole: what was read is kept beside the name, never under it.
  EXPECT_FALSE(fs::exists(file)) << file;
  const auto got = Bytes(file.string() + ".partial");
  EXPECT_LE(got.size(), c.most);
  if (boundOnly) return;
  EXPECT_GE(got.size(), c.whole);
  const size_t same = std::min(got.size(), original.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(same), original.begin()));
}

TEST(HostileSizes, FastEngineWritesWhatTheRunsHold) {
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto original = Original(c.path);
    const fs::path image = test::CopyImage("ntfs-basic", "sizes");
    PatchData(image, test::RecordOf(LoadFixture("ntfs-basic"), c.path), c.at, c.bytes);
    if (HasFatalFailure()) return;

    CFastNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(image, 1), kOk);
    engine.UseResumeIndex(Index());
    EXPECT_EQ(Index().BeginNewScan(), kOk);
    ASSERT_EQ(engine.Scan(nullptr), kOk);
    const std::string name = fs::path(c.path).filename().string();
    std::optional<ScanRecord> found;
    EXPECT_EQ(engine.VisitRecords([&](const ScanRecord& r) {
      if (!r.isFolder && r.Name() == name) found = r;
      return 0;
    }), kOk);
    ASSERT_TRUE(found);
    EXPECT_EQ(engine.SetCallbacks(nullptr, StopPastCap, nullptr, 100), kOk);
    test::TempDir out;
    const int rc = engine.RecoverRecord(&*found, out / "file", 0);
    CheckRecovered(c, out / "file", rc, original);
    EXPECT_EQ(engine.LastFailurePlace(), FailurePlace(c, test::RecordOf(LoadFixture("ntfs-basic"), c.path)));
  }
}

// The formatted-volume engine meets the same records through the deep scan:
// every sector that starts a file record is handed to it.
TEST(HostileSizes, FormattedVolumeEngineWritesWhatTheRunsHold) {
  for (const SizeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto original = Original(c.path);
    const fs::path image = test::CopyImage("ntfs-basic", "sizes");
    const uint64_t number = test::RecordOf(LoadFixture("ntfs-basic"), c.path);
    PatchData(image, number, c.at, c.bytes);
    if (HasFatalFailure()) return;

    CProfessionalNtfsRecovery engine;
    ASSERT_EQ(engine.OpenImage(image, u'7'), kOk);
    test::TempDir logs;
    ASSERT_EQ(engine.BeginScanLog(nullptr, logs.path()), kOk);
    const auto bytes = test::ReadFileBytes(image);
    const int recordSize = engine.recordSize();
    for (size_t off = 0; off + static_cast<size_t>(recordSize) <= bytes.size(); off += 512) {
      const std::span<const uint8_t> record(bytes.data() + off, static_cast<size_t>(recordSize));
      if (!CProfessionalNtfsRecovery::IsRecordCandidate(record, recordSize)) continue;
      if (ByteView(record).le16(22) & kRecordIsDirectory) continue;
      // A record the engine refuses is not listed, as in the deep scan.
      (void)engine.HandleFoundRecord(record, off / 512, CProfessionalNtfsRecovery::kModeFound, 0);
    }
    ASSERT_EQ(engine.ResolvePendingFolders(), kOk);
    std::optional<ScanRecord> found;
    EXPECT_EQ(engine.VisitRecords([&](const ScanRecord& r) {
      if (!r.isFolder && static_cast<uint64_t>(r.id) == number && r.volumeStartSector == 0) found = r;
      return 0;
    }), kOk);
    ASSERT_TRUE(found);
    EXPECT_EQ(engine.SetCallbacks(nullptr, StopPastCap, nullptr, 100), kOk);
    test::TempDir out;
    const int rc = engine.RecoverRecord(&*found, out / "file", 0);
    CheckRecovered(c, out / "file", rc, original, c.sizesTheClusters);
    EXPECT_EQ(engine.LastFailurePlace(), FailurePlace(c, number));
  }
}

// The reader on its own: a real size past the runs is refused where the
// runs' initialized bytes end, and nothing past them reads as zeros.
TEST(HostileSizes, ReaderRefusesWhatTheRunsDoNotBack) {
  const auto& fx = LoadFixture("ntfs-basic");
  const fs::path image = test::CopyImage("ntfs-basic", "reader");
  const uint64_t number = test::RecordOf(fx, "docs/reports/old-report.bin");
  PatchData(image, number, 0x34, {0xE6});
  auto v = test::OpenImageVolume(image);
  ASSERT_EQ(v->openResult, kOk);
  DataStream stream;
  ASSERT_EQ(v->volume.LoadDataStream(*v->volume.MapRecordToSector(number), stream), kOk);
  StreamReader reader(v->volume, stream);
  EXPECT_EQ(reader.size(), 0xE600007530ull);
  EXPECT_EQ(reader.backedSize(), 30000u);
  EXPECT_TRUE(reader.contradicts());
  std::vector<uint8_t> buf(4096);
  size_t got = 1;
  EXPECT_EQ(reader.Read(29000, buf, got), kErrInvalidParameter);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(reader.Read(30000, buf, got), kErrInvalidParameter);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(reader.Read(1ull << 36, buf, got), kErrInvalidParameter);
  EXPECT_EQ(got, 0u);
}

// Holes stay holes and count as backed: the sparse file's hole is handed to
// the frame as zeros to skip, and the file comes back whole.
TEST(HostileSizes, HolesAreBackedAndGoInAsZeros) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, kOk);
  DataStream stream;
  const uint64_t number = test::RecordOf(fx, "sparse/holey.bin");
  ASSERT_EQ(v->volume.LoadDataStream(*v->volume.MapRecordToSector(number), stream), kOk);
  StreamReader reader(v->volume, stream);
  EXPECT_FALSE(reader.contradicts());
  EXPECT_EQ(reader.backedSize(), reader.size());
  EXPECT_EQ(reader.ZerosAt(0), 0u);
  EXPECT_EQ(reader.ZerosAt(8192), 50u * 4096);
  EXPECT_EQ(reader.ZerosAt(9000), 50u * 4096 - 808);
  EXPECT_EQ(reader.ZerosAt(52 * 4096), 0u);

  test::TempDir out;
  DestinationFolder folder;
  ASSERT_EQ(folder.OpenRoot(out.path()), kOk);
  FileWriteFrame frame(nullptr, nullptr, folder, "holey.bin", reader.size());
  ASSERT_EQ(frame.Begin(), kOk);
  EXPECT_EQ(frame.End(WriteStreamToFrame(reader, frame)), kOk);
  const auto row =
      std::find_if(fx.rows.begin(), fx.rows.end(), [](const auto& r) { return r.path == "sparse/holey.bin"; });
  ASSERT_NE(row, fx.rows.end());
  EXPECT_EQ(test::Sha256Hex(Bytes(out / "holey.bin")), row->sha256);
}

// The flipped byte as a user meets it: "recover" on the image, in the mode
// that reads the $MFT and in the deep scan, writes the file's 30,000 bytes
// and says it is not whole (a non-zero exit). The shell's file-size limit keeps a
// recovery that believed the size from filling the disk.
TEST(HostileSizes, CommandLineRecoveryOfTheFlippedSize) {
  const auto& fx = LoadFixture("ntfs-basic");
  const auto original = Original("docs/reports/old-report.bin");
  const fs::path image = test::CopyImage("ntfs-basic", "cli");
  test::PatchFile(image, 220 * 512 + 0x194, {0xE6});
  ASSERT_EQ(test::RecordOf(fx, "docs/reports/old-report.bin"), 94u);
  for (const char* mode : {"deleted", "deep --fresh"}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    const std::string command = "ulimit -f 131072; XDG_DATA_HOME=" + test::Quote(dir / "data") + " " + AQ_CLI_PATH +
                                " recover " + test::Quote(image) + " --to " + test::Quote(dir / "out") +
                                " --mode " + mode + " >/dev/null 2>&1";
    // Finished, with a file that is not whole.
    EXPECT_EQ(test::Run(command), 3);
    size_t copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
      if (!entry.is_regular_file()) continue;
      // Text the volume's free space holds (its ballast files) is carved as
      // text of its true length; every other file stays small.
      if (entry.path().extension() != ".txt") { EXPECT_LE(entry.file_size(), 300000u) << entry.path(); }
      // Not whole, so kept beside its name with what the runs hold.
      if (entry.path().filename() != "old-report.bin.partial") continue;
      ++copies;
      EXPECT_TRUE(Bytes(entry.path()) == original) << entry.path();
    }
    EXPECT_GE(copies, 1u);
  }
}

}  // namespace
}  // namespace aq
