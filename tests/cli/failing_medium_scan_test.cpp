// quarrendel scan of a failing medium (tests/fixtures/faulty_medium.py: a
// 64 MiB stretch of sectors that fail slowly, as on a dying card): the deep
// scan passes over the stretch with a few failed reads, lists the files on
// both sides of it, says how much could not be read and that imaging the
// medium first is the safer way, and exits with 3, also when the finished
// scan is continued. A healthy medium says nothing of the kind and exits with 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "support/faulty_medium.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

struct CommandRun {
  int exitCode = -1;
  std::string out, err;
};

CommandRun ScanCommand(const fs::path& data, const fs::path& medium, const char* mode) {
  CommandRun r;
  const fs::path err = data / "stderr.txt";
  fs::create_directories(data);
  r.exitCode = test::RunCapture("XDG_DATA_HOME=" + Quote(data) + " " + AQ_CLI_PATH + " scan --mode " + mode + " " +
                                    Quote(medium) + " 2>" + Quote(err),
                                r.out);
  std::ifstream in(err);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FailingMediumScan, DeepScanPassesOverABadStretchAndSaysSo) {
  if (!test::CanUseFuse()) GTEST_SKIP() << "needs root, /dev/fuse, fusermount and python3-fusepy";
  test::TempDir dir;
  // 80 MiB: the carving image at the start and again at 76 MiB, zeros
  // between; sectors from 4 MiB to 68 MiB fail, 50 ms each.
  const fs::path image = dir / "card.img";
  const std::string carving = std::string(AQ_FIXTURE_DIR) + "/carving/carving.img.gz";
  ASSERT_EQ(test::Run("truncate -s 80M " + Quote(image) + " && gzip -dc " + Quote(carving) + " | dd of=" +
                      Quote(image) + " conv=notrunc status=none && gzip -dc " + Quote(carving) + " | dd of=" +
                      Quote(image) + " bs=1M seek=76 conv=notrunc status=none"),
            0);
  const uint64_t badFirst = 8192, badCount = 131072;
  const fs::path log = dir / "failures.log";
  test::FaultyMedium medium(image, dir / "mnt", {{badFirst, badCount}}, {}, 50, log);
  ASSERT_TRUE(medium.ok());

  for (const char* mode : {"deep", "carve"}) {
    SCOPED_TRACE(mode);
    std::ofstream(log, std::ios::trunc).close();  // the server keeps it open, appending
    const CommandRun failing = ScanCommand(dir / (std::string("data-") + mode), medium.medium(), mode);
    EXPECT_EQ(failing.exitCode, 3) << failing.err;
    EXPECT_NE(failing.err.find("1 area of 67108864 bytes (64.0 MiB) could not be read"), std::string::npos)
        << failing.err;
    EXPECT_NE(failing.err.find("quarrendel image " + medium.medium().string() + " OUT.img"), std::string::npos)
        << failing.err;
    // The files on both sides of the stretch: the carving image holds more
    // than 30 known files.
    EXPECT_GE(Count(failing.out, "carved"), 60u) << failing.out;
    // Piece by piece the scan would fail once per 64 KiB: 1024 times.
    std::ifstream in(log);
    const size_t failedReads = static_cast<size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    EXPECT_GE(failedReads, 1u);
    EXPECT_LE(failedReads, 60u);
  }

  // Scanning again continues the finished deep scan, which reads nothing
  // new: the areas its first run could not read are still reported.
  const CommandRun again = ScanCommand(dir / "data-deep", medium.medium(), "deep");
  EXPECT_NE(again.err.find("continuing the earlier deep scan"), std::string::npos) << again.err;
  EXPECT_EQ(again.exitCode, 3) << again.err;
  EXPECT_NE(again.err.find("1 area of 67108864 bytes (64.0 MiB) could not be read"), std::string::npos) << again.err;

  const CommandRun healthy = ScanCommand(dir / "data-healthy", image, "deep");
  EXPECT_EQ(healthy.exitCode, 0) << healthy.err;
  EXPECT_EQ(healthy.err.find("could not be read"), std::string::npos) << healthy.err;
}

}  // namespace
}  // namespace aq
