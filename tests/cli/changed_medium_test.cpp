// A deep scan of a block device is continued only on the same medium in the
// same state. Loop devices stand for the stick: scanned, then written (a
// file written and deleted again, by ntfs-3g or by mtools), then scanned
// again, the new deleted file is listed and a note says why the stored scan
// was not continued. Unchanged, the stored scan is continued; another image
// in the same loop device (another stick in the same slot) is not.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "platform/block_device.h"
#include "support/loop_device.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;
using test::TempDir;

struct Scan {
  int exitCode = -1;
  std::string listing;
  std::string errors;
};

Scan ScanDevice(const fs::path& home, const fs::path& node) {
  Scan s;
  const fs::path err = home / "stderr.txt";
  fs::create_directories(home);
  s.exitCode = test::RunCapture("XDG_DATA_HOME=" + Quote(home) + " " + AQ_CLI_PATH + " scan " + Quote(node) +
                                    " --mode deep 2>" + Quote(err),
                                s.listing);
  const auto bytes = test::ReadFileBytes(err);
  s.errors.assign(bytes.begin(), bytes.end());
  return s;
}

// The listing line of a deleted file whose name contains part.
bool ListsDeleted(const std::string& listing, const std::string& part) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("file    deleted", 0) == 0 && line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The drive number a loop device has now: a stored scan is looked up by it,
// and other programs attaching loop devices may move it.
int DriveNumber(const fs::path& node) { return DriveNumberOfNode(node); }

const char kContinued[] = "continuing the earlier deep scan";

class ChangedMedium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanUseLoopDevices()) GTEST_SKIP() << "needs root and /dev/loop-control to attach loop devices";
  }
  // Scans the device, changes it with change, scans again: the file the
  // change wrote and deleted must be listed, with the note saying why.
  void ExpectChangeSeen(const fs::path& image, const std::function<bool(const fs::path& node)>& change,
                        const std::string& writtenName) {
    test::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const fs::path home = dir_ / "home";
    const Scan first = ScanDevice(home, loop.node());
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    ASSERT_FALSE(ListsDeleted(first.listing, writtenName));
    const int number = DriveNumber(loop.node());

    // Unchanged, the stored scan is continued and lists the same.
    const Scan same = ScanDevice(home, loop.node());
    ASSERT_EQ(same.exitCode, 0) << same.errors;
    if (DriveNumber(loop.node()) == number) {
      EXPECT_NE(same.errors.find(kContinued), std::string::npos) << same.errors;
      EXPECT_EQ(same.listing, first.listing);
    }

    ASSERT_TRUE(change(loop.node()));
    const Scan after = ScanDevice(home, loop.node());
    ASSERT_EQ(after.exitCode, 0) << after.errors;
    EXPECT_TRUE(ListsDeleted(after.listing, writtenName)) << after.listing;
    EXPECT_EQ(after.errors.find(kContinued), std::string::npos) << after.errors;
    if (DriveNumber(loop.node()) == number) {
      EXPECT_NE(after.errors.find("quarrendel: the medium changed since the stored scan (file system written); "
                                  "starting afresh"),
                std::string::npos)
          << after.errors;
    }
  }

  TempDir dir_;
};

TEST_F(ChangedMedium, NtfsWrittenByNtfs3gIsScannedAfresh) {
  if (!test::HaveTool("ntfs-3g")) GTEST_SKIP() << "needs ntfs-3g";
  const fs::path image = dir_ / "ntfs.img";
  ASSERT_EQ(test::Run("gzip -dc " + Quote(fs::path(AQ_SOURCE_DIR) / "tests/fixtures/ntfs/ntfs-basic.img.gz") + " >" +
                      Quote(image)),
            0);
  test::WriteFileBytes(dir_ / "new.bin", std::vector<uint8_t>(30000, 'q'));
  ExpectChangeSeen(
      image,
      [this](const fs::path& node) {
        test::Mount mounted(node, dir_ / "mnt", "ntfs-3g");
        if (!mounted.ok()) return false;
        const fs::path written = dir_ / "mnt/docs/written-after-scan.bin";
        return test::Run("cp " + Quote(dir_ / "new.bin") + " " + Quote(written) + " && sync && rm " +
                         Quote(written)) == 0 &&
               mounted.Unmount();
      },
      "written-after-scan.bin");
}

TEST_F(ChangedMedium, FatWrittenByMtoolsIsScannedAfresh) {
  const fs::path image = dir_ / "fat.img";
  test::WriteFileBytes(dir_ / "photo.bin", std::vector<uint8_t>(20000, 'p'));
  const std::string on = " -i " + Quote(image) + " ";
  ASSERT_EQ(test::Run("truncate -s 20M " + Quote(image) + " && mkfs.fat -F 16 " + Quote(image) +
                      " >/dev/null && export MTOOLS_SKIP_CHECK=1 && mmd" + on + "::/DCIM && mcopy" + on +
                      Quote(dir_ / "photo.bin") + " ::/DCIM/first.bin && mcopy" + on + Quote(dir_ / "photo.bin") +
                      " ::/DCIM/gone.bin && mdel" + on + "::/DCIM/gone.bin"),
            0);
  // Written and deleted in the folder: only that folder's cluster changes.
  ExpectChangeSeen(
      image,
      [this](const fs::path& node) {
        const std::string i = " -i " + Quote(node) + " ";
        // mtools says it cannot read a geometry from a loop device, and goes on.
        return test::Run("(export MTOOLS_SKIP_CHECK=1 && mcopy" + i + Quote(dir_ / "photo.bin") +
                         " ::/DCIM/written-after-scan.bin && mdel" + i + "::/DCIM/written-after-scan.bin) 2>/dev/null") ==
               0;
      },
      "ritten-after-scan.bin");
}

// Another image in the same loop device, byte for byte the same: the same
// drive number and the same sectors, but another medium.
TEST_F(ChangedMedium, AnotherMediumInTheSameSlotIsScannedAfresh) {
  const fs::path image = dir_ / "a.img";
  ASSERT_EQ(test::Run("truncate -s 16M " + Quote(image) + " && mkfs.fat -F 16 " + Quote(image) + " >/dev/null"), 0);
  fs::copy_file(image, dir_ / "b.img");
  const fs::path home = dir_ / "home";
  fs::path node;
  int number = -1;
  {
    test::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    node = loop.node();
    ASSERT_EQ(ScanDevice(home, node).exitCode, 0);
    number = DriveNumber(node);
  }
  test::LoopDevice other(dir_ / "b.img", node);
  if (!other.ok() || DriveNumber(node) != number) GTEST_SKIP() << "the loop device was taken in between";
  const Scan again = ScanDevice(home, node);
  ASSERT_EQ(again.exitCode, 0) << again.errors;
  EXPECT_EQ(again.errors.find(kContinued), std::string::npos) << again.errors;
  EXPECT_NE(again.errors.find("the medium changed since the stored scan (another medium); starting afresh"),
            std::string::npos)
      << again.errors;
}

}  // namespace
}  // namespace aq
