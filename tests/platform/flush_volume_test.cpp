// FlushVolume before a scan: what a mounted file system holds back in memory
// reaches the disk, and the disk node does not serve what it cached before
// the change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/block_device.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "support/loop_device.h"
#include "support/test_support.h"

namespace aq {
namespace {

using test::Quote;
using test::TempDir;
namespace fs = std::filesystem;

// Whether marker appears anywhere in what a read of node returns.
bool NodeHolds(const fs::path& node, const std::string& marker) {
  File f;
  if (f.Open(node, OpenMode::kReadMedium) != kOk) return false;
  std::string data(1 << 20, '\0');
  std::string carry;
  for (uint64_t offset = 0;; offset += data.size()) {
    size_t got = 0;
    if (f.ReadAt(offset, data.data(), data.size(), got) != kOk || got == 0) return false;
    const std::string window = carry + data.substr(0, got);
    if (window.find(marker) != std::string::npos) return true;
    carry = window.substr(window.size() - std::min(window.size(), marker.size()));
  }
}

TEST(FlushVolume, AScanOfTheDiskReadsWhatAMountedPartitionWrote) {
  if (!test::CanUseLoopDevices()) GTEST_SKIP() << "needs root and /dev/loop-control to attach loop devices";
  TempDir dir;
  // A 24 MiB disk: partition 1 at sector 2048, 16 MiB of ext4, mounted.
  const auto disk = dir / "disk.img";
  ASSERT_EQ(test::Run("truncate -s 24M " + Quote(disk) + " && echo 'start=2048, size=32768, type=83' | sfdisk -q " +
                      Quote(disk)),
            0);
  test::LoopDevice loop(disk, true);
  ASSERT_TRUE(loop.ok());
  ASSERT_TRUE(fs::exists(loop.Part(1)));
  ASSERT_EQ(test::Run("mkfs.ext4 -q -F " + Quote(loop.Part(1))), 0);
  test::Mount mount(loop.Part(1), dir / "mnt");
  if (!mount.ok()) GTEST_SKIP() << "ext4 cannot be mounted here";

  // The disk read once before the change, as an earlier scan does.
  const std::string marker = "holiday photo " + dir.path().filename().string() + " kept in memory";
  ASSERT_FALSE(NodeHolds(loop.node(), marker));
  {
    // Written, not synced: ext4 keeps it in memory for a while.
    std::ofstream out(dir / "mnt/notes.txt");
    for (int i = 0; i < 100; ++i) out << marker << "\n";
  }
  FlushVolume(loop.node(), 2048 * 512, 32768 * 512);
  EXPECT_TRUE(NodeHolds(loop.node(), marker));
}

TEST(FlushVolume, NodesThatCannotBeOpenedAreLeftAlone) {
  TempDir dir;
  FlushVolume(dir / "missing");
  FlushVolume(dir.path());
  test::WriteFileBytes(dir / "image.img", std::vector<uint8_t>(4096, 0x5A));
  FlushVolume(dir / "image.img");
  EXPECT_EQ(test::ReadFileBytes(dir / "image.img"), std::vector<uint8_t>(4096, 0x5A));
}

}  // namespace
}  // namespace aq
