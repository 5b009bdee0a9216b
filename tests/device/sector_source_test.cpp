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
  SectorSource src;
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
  SectorSource src;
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
  SectorSource src;
  EXPECT_EQ(OpenImageSource("/nonexistent/image.img", src), kErrFileNotFound);
  EXPECT_EQ(OpenDriveSource(src, 1 << 20), kErrFileNotFound);
  EXPECT_EQ(IsRemovableDrive(1 << 20), 0);
}

TEST(SectorSource, ImagesAreOpenedReadOnly) {
  TempDir dir;
  test::WriteFileBytes(dir / "img", PatternBytes(4 * 512));
  SectorSource src;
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
    SectorSource src;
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
  SectorSource src;
  ASSERT_EQ(OpenImageSource(dir / "img", src), kOk);
  EXPECT_EQ(::fcntl(src.handle.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(KindOfNode(dir / "img"), NodeKind::kRegularFile);
  EXPECT_EQ(KindOfNode(dir / "missing"), NodeKind::kMissing);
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

  SectorSource src;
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
  SectorSource byNumber;
  ASSERT_EQ(OpenDriveSource(byNumber, number), kOk);
  EXPECT_EQ(byNumber.totalSectors, 2048u);
  uint64_t length = 0;
  EXPECT_EQ(GetDiskLength(number, length), kOk);
  EXPECT_EQ(length, 2048u * 512);
}

}  // namespace
}  // namespace aq
