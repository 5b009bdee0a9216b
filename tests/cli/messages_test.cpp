// Errors a new user meets, each named with what failed and where, in the
// words of a Linux tool, and found before any long work starts.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

// Each case runs the CLI with standard error merged into standard output, then checks the exit
// code and that the expected phrase appears. Failures of the source or destination give 1, and
// unknown option values give 2.
TEST(Messages, SayWhatFailedAndWhere) {
  if (!test::HaveTool("mkfs.fat") || !test::HaveTool("sfdisk")) GTEST_SKIP() << "mkfs.fat or sfdisk missing";
  test::TempDir dir;
  // disk.img gets a partition table, fat.img is a bare volume without one, and empty.img is a
  // zero-byte file made by ": >".
  const fs::path fat = dir / "fat.img", disk = dir / "disk.img", file = dir / "a-file", empty = dir / "empty.img";
  ASSERT_EQ(test::Run("truncate -s 16M " + Quote(fat) + " && mkfs.fat -F 16 " + Quote(fat) + " >/dev/null && " +
                      "truncate -s 32M " + Quote(disk) + " && printf 'start=2048, size=20480, type=c\\n" +
                      "start=22528, size=20480, type=7\\n' | sfdisk -q " + Quote(disk) + " && : >" + Quote(empty)),
            0);
  test::WriteFileBytes(file, {'x'});
  test::WriteFileBytes(dir / "one.img", {'x'});
  // f is quoted for the shell. d stays unquoted because it is matched against the message text,
  // which names the image by its plain path.
  const std::string f = Quote(fat), d = disk.string();
  struct Case {
    std::string args;
    int exitCode;
    std::string says;
  } cases[] = {
      {"probe " + Quote(dir / "img:0"), 1, "no such file or device"},
      {"probe " + Quote(d + ":0"), 1, "'0' is not a partition number: IMAGE:N takes partition N (from 1) of " + d +
                                          ", which has 2 partitions"},
      {"probe " + Quote(d + ":-1"), 1, "is not a partition number"},
      {"probe " + Quote(d + ":3"), 1, "partition 3 does not exist in " + d + " (it has 2 partitions)"},
      {"probe " + Quote(fat.string() + ":1"), 1, "holds no partition table; give the image itself as SOURCE"},
      {"probe disk:0:0:0", 1, "a range of 0 sectors holds nothing to read"},
      {"probe disk:100000", 1, "there is no drive 100000"},
      {"recover " + f + " --mode deleted --to " + Quote(file), 1, "a-file: is a file, not a folder"},
      {"recover " + f + " --mode deleted --types garbage,../x --to " + Quote(dir / "out"), 2,
       "unknown file types 'garbage', '../x'; the known types are: 3g2"},
      {"recover " + f + " --category photos --to " + Quote(dir / "out"), 2, "unknown category 'photos'"},
      {"recover " + Quote(empty) + " --mode carve --to " + Quote(dir / "out-carve"), 1,
       "empty.img: holds no whole sector (0 bytes): nothing to carve"},
      {"scan " + Quote(dir / "one.img") + " --mode carve", 1, "holds no whole sector (1 byte)"},
  };
  // Every run uses its own XDG_DATA_HOME inside the temporary folder, so no scan log is written
  // outside it.
  for (const auto& c : cases) {
    std::string out;
    const int rc = test::RunCapture("XDG_DATA_HOME=" + Quote(dir / "data") + " " + AQ_CLI_PATH + " " + c.args + " 2>&1",
                                    out);
    EXPECT_EQ(rc, c.exitCode) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    // None of these Windows system phrases may appear in any message, whatever the case.
    for (const char* windows : {"The system cannot", "Access is denied", "The media is write protected",
                                "The parameter is incorrect"}) {
      EXPECT_EQ(out.find(windows), std::string::npos) << c.args << "\n" << out;
    }
  }
  // Nothing was made for the recoveries refused before they began.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A folder that cannot take files is reported before the scan, not as one
// failure per file after it.
TEST(Messages, UnwritableDestinationBeforeTheScan) {
  // Root is needed only so setpriv can switch to another user; as root, the permission check on
  // the destination would not stop the write.
  if (!test::IsRoot() || !test::HaveTool("mkfs.fat") || !test::HaveTool("setpriv")) {
    GTEST_SKIP() << "needs root (to run as another user), mkfs.fat and setpriv";
  }
  test::TempDir dir;
  const fs::path fat = dir / "fat.img", ro = dir / "ro";
  // Mode 755 on the temporary folder and 644 on the image let the other user reach and read them.
  // ro is created with mode 555, so that user cannot create files in it.
  ASSERT_EQ(test::Run("truncate -s 16M " + Quote(fat) + " && mkfs.fat -F 16 " + Quote(fat) + " >/dev/null && chmod 755 " +
                      Quote(dir.path()) + " && chmod 644 " + Quote(fat) + " && mkdir -m 555 " + Quote(ro)),
            0);
  std::string out;
  // Runs as uid and gid 65534 with no supplementary groups, and with a data home of its own.
  const int rc = test::RunCapture("setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_DATA_HOME=" +
                                      Quote(dir / "data-nobody") + " " + AQ_CLI_PATH + " recover --mode deleted " +
                                      Quote(fat) + " --to " + Quote(ro) + " 2>&1",
                                  out);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("ro: cannot write in the destination folder: permission denied"), std::string::npos) << out;
  // "found " only appears in a scan's summary, so its absence shows the refusal came before any
  // scanning.
  EXPECT_EQ(out.find("found "), std::string::npos) << "it scanned first: " << out;
}

}  // namespace
}  // namespace aq
