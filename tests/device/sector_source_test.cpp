#include "device/sector_source.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <numeric>
#include <vector>

#include "platform/block_device.h"
#include "platform/errors.h"
#include "platform/sysfs_disks.h"
#include "support/test_support.h"

namespace aq {
namespace {

using test::TempDir;

// An image whose every byte tells its own offset, so any misplaced read shows.
std::vector<uint8_t> PatternBytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i / 512) * 7 + i);
  return v;
}

TEST(SectorSource, ImageReadsWholeSectorsAtTheirOffsets) {
  TempDir dir;
  const auto bytes = PatternBytes(300 * 512 + 100);  // not a multiple of 512
  test::WriteFileBytes(dir / "img", bytes);
  FileSectorSource src;
  ASSERT_EQ(OpenImageSource(dir / "img", src), kOk);
  EXPECT_EQ(src.totalSectors, 300u);  // the trailing 100 bytes are not a sector

  // 200 sectors cross several 64 KiB pieces.
  std::vector<uint8_t> buf(200 * 512);
  int got = -1;
  ASSERT_EQ(ReadSectors(200, src, buf.data(), 99, 512, got), kOk);
  EXPECT_EQ(got, 200);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 99 * 512));

  // The last sector reads; one beyond is refused without touching buf.
  ASSERT_EQ(ReadSectors(1, src, buf.data(), 299, 512, got), kOk);
  EXPECT_EQ(got, 1);
  std::fill(buf.begin(), buf.end(), 0xAB);
  got = -1;
  EXPECT_EQ(ReadSectors(1, src, buf.data(), 300, 512, got), kErrInvalidParameter);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(ReadSectors(2, src, buf.data(), 299, 512, got), kErrInvalidParameter);
  EXPECT_EQ(ReadSectors(1, src, buf.data(), UINT64_MAX, 512, got), kErrInvalidParameter);
  EXPECT_EQ(ReadSectors(-1, src, buf.data(), 0, 512, got), kErrInvalidParameter);

  // Zero sectors: success, nothing read.
  EXPECT_EQ(ReadSectors(0, src, buf.data(), 0, 512, got), kOk);
  EXPECT_EQ(got, 0);
}

TEST(SectorSource, ReadShortenedUnderneathReportsReadFaultAndKeepsWholeSectors) {
  TempDir dir;
  const auto bytes = PatternBytes(64 * 512);
  test::WriteFileBytes(dir / "img", bytes);
  FileSectorSource src;
  ASSERT_EQ(OpenImageSource(dir / "img", src), kOk);
  // The file shrinks after the source was opened (a card pulled mid-scan).
  std::filesystem::resize_file(dir / "img", 10 * 512 + 300);
  std::vector<uint8_t> buf(64 * 512);
  int got = -1;
  EXPECT_EQ(ReadSectors(64, src, buf.data(), 0, 512, got), kErrReadFault);
  EXPECT_EQ(got, 10);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10 * 512, bytes.begin()));
}

TEST(SectorSource, MissingImageAndDriveGiveSystemErrors) {
  FileSectorSource src;
  EXPECT_EQ(OpenImageSource("/nonexistent/image.img", src), kErrFileNotFound);
  EXPECT_EQ(OpenDriveSource(src, 1 << 20), kErrFileNotFound);
  EXPECT_EQ(IsRemovableDrive(1 << 20), 0);
}

TEST(SectorSource, ImagesAreOpenedReadOnly) {
  TempDir dir;
  test::WriteFileBytes(dir / "img", PatternBytes(4 * 512));
  FileSectorSource src;
  ASSERT_EQ(OpenImageSource(dir / "img", src), kOk);
  EXPECT_EQ(::write(src.handle.fd(), "x", 1), -1);  // the handle cannot write
}

TEST(SectorSource, FullyAndRunReadsAndWrites) {
  TempDir dir;
  const auto bytes = PatternBytes(40 * 512);
  test::WriteFileBytes(dir / "in", bytes);
  File in, out;
  ASSERT_EQ(in.Open(dir / "in", OpenMode::kRead), kOk);
  ASSERT_EQ(out.Open(dir / "out", OpenMode::kCreateAlways), kOk);
  std::vector<uint8_t> buf(bytes.size() + 512);
  int sectors = 0;
  ASSERT_EQ(ReadSectorRun(40, in, buf.data(), 512, sectors), kOk);
  EXPECT_EQ(sectors, 40);
  int written = 0;
  ASSERT_EQ(WriteSectorRun(out, buf.data(), 512, written, 40), kOk);
  EXPECT_EQ(written, 40);
  out.Close();
  EXPECT_EQ(test::ReadFileBytes(dir / "out"), bytes);

  // Past the end: ReadFully reports 30 with what arrived.
  ASSERT_EQ(in.Seek(0, SEEK_SET), kOk);
  size_t got = 0;
  EXPECT_EQ(ReadFully(bytes.size() + 1, in, buf.data(), got), kErrReadFault);
  EXPECT_EQ(got, bytes.size());
  EXPECT_EQ(ReadFully(0, in, buf.data(), got), kOk);
  EXPECT_EQ(got, 0u);
}

// Opening a FIFO with no writer, a socket or a terminal as a medium would
// wait for ever: every way a source is opened refuses them at once, and
// gives a medium it accepts back with reads that wait as usual.
TEST(SectorSource, OnlyImageFilesAndBlockDevicesAreOpened) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (dir / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A hang here is a failure: the test program ends instead of waiting.
  ::alarm(60);
  struct Case {
    std::filesystem::path path;
    NodeKind kind;
    int rc;
  } cases[] = {
      {dir / "fifo", NodeKind::kFifo, kErrNotSupported},
      {dir / "sock", NodeKind::kSocket, kErrNotSupported},
      {"/dev/null", NodeKind::kCharacterDevice, kErrNotSupported},
      {dir.path(), NodeKind::kFolder, kErrAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(KindOfNode(c.path), c.kind);
    FileSectorSource src;
    EXPECT_EQ(OpenImageSource(c.path, src), c.rc);
    EXPECT_FALSE(src.handle.IsOpen());
    EXPECT_EQ(OpenNodeSource(src, c.path), c.rc);
    PartitionTable table;
    EXPECT_EQ(ReadPartitionTable(c.path, table), c.rc);
    std::string fileSystem, label;
    EXPECT_EQ(ProbeVolume(c.path, 0, 0, fileSystem, label), c.rc);
    EXPECT_EQ(GetVolumeFileSystem(c.path, fileSystem), c.rc);
  }
  ::alarm(0);
  ::close(sock);

  test::WriteFileBytes(dir / "img", PatternBytes(4 * 512));
  FileSectorSource src;
  ASSERT_EQ(OpenImageSource(dir / "img", src), kOk);
  EXPECT_EQ(::fcntl(src.handle.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(KindOfNode(dir / "img"), NodeKind::kRegularFile);
  EXPECT_EQ(KindOfNode(dir / "missing"), NodeKind::kMissing);
}

// A medium held in memory reads as the same bytes in an image file do, with
// the same bounds: 87 for a read past the end (a trailing part sector is not
// addressable), nothing issued.
TEST(MemorySectorSource, ReadsAndBoundsAsAnImageFile) {
  TempDir dir;
  const auto bytes = PatternBytes(300 * 512 + 100);
  test::WriteFileBytes(dir / "img", bytes);
  FileSectorSource file;
  ASSERT_EQ(OpenImageSource(dir / "img", file), kOk);
  MemorySectorSource memory(bytes);
  EXPECT_EQ(memory.totalSectors, file.totalSectors);
  EXPECT_EQ(memory.origin.kind, SourceOrigin::Kind::kMemory);
  EXPECT_EQ(file.origin.kind, SourceOrigin::Kind::kImageFile);

  struct Case {
    int count;
    uint64_t start;
    int rc;
    int got;
  };
  for (const Case c : {Case{200, 99, kOk, 200}, Case{1, 299, kOk, 1}, Case{1, 300, kErrInvalidParameter, -1},
                       Case{2, 299, kErrInvalidParameter, -1}, Case{1, UINT64_MAX, kErrInvalidParameter, -1},
                       Case{0, 0, kOk, 0}, Case{130, 0, kOk, 130}}) {
    SCOPED_TRACE(std::to_string(c.count) + " at " + std::to_string(c.start));
    for (SectorSource* src : {static_cast<SectorSource*>(&file), static_cast<SectorSource*>(&memory)}) {
      std::vector<uint8_t> buf(std::max(c.count, 1) * 512, 0xEE);
      int got = -1;
      EXPECT_EQ(ReadSectors(c.count, *src, buf.data(), c.start, 512, got), c.rc);
      EXPECT_EQ(got, c.got);
      if (c.rc == kOk && c.count > 0) {
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + c.start * 512));
      }
    }
  }
}

// A bad area fails a read where it begins: the whole sectors before it are
// kept and counted (30, as a failing disk answers), reads that stay clear of
// it are whole, and a map over it is refused so that the caller reads.
TEST(MemorySectorSource, BadRangesFailAsAFailingMediumDoes) {
  const auto bytes = PatternBytes(400 * 512);
  MemorySectorSource src(bytes);
  src.AddBadRange(150, 10);
  struct Case {
    int count;
    uint64_t start;
    int rc;
    int got;
  };
  // 300 sectors from 0 span several 64 KiB pieces; the bad area lies in the second.
  for (const Case c : {Case{300, 0, kErrReadFault, 150}, Case{10, 140, kOk, 10}, Case{20, 140, kErrReadFault, 10},
                       Case{1, 150, kErrReadFault, 0}, Case{1, 159, kErrReadFault, 0}, Case{1, 160, kOk, 1},
                       Case{150, 0, kOk, 150}, Case{240, 160, kOk, 240}}) {
    SCOPED_TRACE(std::to_string(c.count) + " at " + std::to_string(c.start));
    std::vector<uint8_t> buf(c.count * 512);
    int got = -1;
    EXPECT_EQ(ReadSectors(c.count, src, buf.data(), c.start, 512, got), c.rc);
    EXPECT_EQ(got, c.got);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got * 512, bytes.begin() + c.start * 512));
  }

  MappedView view;
  EXPECT_EQ(MapSectors(src, 100, 60, 512, view), kErrReadFault);
  EXPECT_EQ(view.data(), nullptr);
  EXPECT_EQ(MapSectors(src, 399, 2, 512, view), kErrInvalidParameter);
  ASSERT_EQ(MapSectors(src, 160, 40, 512, view), kOk);
  ASSERT_EQ(view.size(), 40u * 512);
  EXPECT_TRUE(std::equal(view.data(), view.data() + view.size(), bytes.begin() + 160 * 512));
  // The borrowed bytes are looked at under the same guard as mapped pages.
  uint8_t first = 0;
  auto look = [&] { first = view.data()[0]; };
  EXPECT_EQ(GuardedRead(view, look), kOk);
  EXPECT_EQ(first, bytes[160 * 512]);
}

// A medium of another sector size counts its own sectors, and a source that
// was never given anything (the engines' stand-in) reads nothing.
TEST(MemorySectorSource, OwnSectorSizeAndTheEmptySource) {
  MemorySectorSource big(PatternBytes(8 * 4096 + 512), 4096);
  EXPECT_EQ(big.totalSectors, 8u);
  EXPECT_EQ(big.bytesPerSector, 4096u);
  std::vector<uint8_t> buf(4096);
  int got = 0;
  EXPECT_EQ(ReadSectors(1, big, buf.data(), 7, 4096, got), kOk);
  EXPECT_EQ(ReadSectors(1, big, buf.data(), 8, 4096, got), kErrInvalidParameter);
  EXPECT_EQ(ReadSectors(1, EmptySectorSource(), buf.data(), 0, 512, got), kErrInvalidParameter);
  MappedView view;
  EXPECT_EQ(MapSectors(EmptySectorSource(), 0, 1, 512, view), kErrInvalidParameter);
}

// The map of an image file still comes from mmap over the file.
TEST(SectorSource, FileSourceMapsTheImage) {
  TempDir dir;
  const auto bytes = PatternBytes(64 * 512);
  test::WriteFileBytes(dir / "img", bytes);
  std::shared_ptr<SectorSource> src;
  ASSERT_EQ(OpenSharedImage(dir / "img", src), kOk);
  ASSERT_NE(src->file(), nullptr);
  MappedView view;
  ASSERT_EQ(MapSectors(*src, 3, 5, 512, view), kOk);
  EXPECT_TRUE(std::equal(view.data(), view.data() + view.size(), bytes.begin() + 3 * 512));
  EXPECT_EQ(OpenSharedImage(dir / "missing", src), kErrFileNotFound);
  EXPECT_EQ(src, nullptr);
}

// A loop device is a real block device: the same reads through it give the
// same bytes, and its size comes from the device length.
TEST(SectorSource, LoopDeviceReadsLikeItsImage) {
  if (!test::IsRoot() || !std::filesystem::exists("/dev/loop-control")) {
    GTEST_SKIP() << "needs root and loop devices (/dev/loop-control)";
  }
  TempDir dir;
  const auto bytes = PatternBytes(2048 * 512);
  test::WriteFileBytes(dir / "img", bytes);
  std::string dev;
  if (test::RunCapture("losetup --find --show --read-only " + test::Quote(dir / "img") + " 2>/dev/null", dev) != 0 ||
      dev.empty()) {
    GTEST_SKIP() << "losetup could not attach a loop device here";
  }
  while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  struct Detach {
    std::string dev;
    ~Detach() { test::Run("losetup -d " + dev + " 2>/dev/null"); }
  } detach{dev};

  FileSectorSource src;
  ASSERT_EQ(OpenNodeSource(src, dev), kOk);
  EXPECT_EQ(src.bytesPerSector, 512u);
  EXPECT_EQ(src.totalSectors, 2048u);
  std::vector<uint8_t> buf(100 * 512);
  int got = 0;
  ASSERT_EQ(ReadSectors(100, src, buf.data(), 1948, 512, got), kOk);
  EXPECT_EQ(got, 100);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 1948 * 512));
  EXPECT_EQ(ReadSectors(1, src, buf.data(), 2048, 512, got), kErrInvalidParameter);

  // The loop device with a backing file is in the drive list.
  const int number = DriveNumberOfNode(dev);
  ASSERT_GE(number, 0);
  FileSectorSource byNumber;
  ASSERT_EQ(OpenDriveSource(byNumber, number), kOk);
  EXPECT_EQ(byNumber.totalSectors, 2048u);
  uint64_t length = 0;
  EXPECT_EQ(GetDiskLength(number, length), kOk);
  EXPECT_EQ(length, 2048u * 512);
}

}  // namespace
}  // namespace aq
