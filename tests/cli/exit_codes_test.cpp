// The exit code of a recovery tells a script what happened: 0 when every
// chosen file was written whole, 3 when the run finished but some could not
// be (here a destination that fills up), 1 when the run itself failed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/loop_device.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

// One recovery run: its exit code and the JSON record it printed for each file.
struct Outcome {
  int exitCode = -1;
  std::vector<nlohmann::json> files;
};

// Standard error is thrown away; each non-empty line of standard output is parsed as one file's
// JSON record. The same data directory serves every run.
Outcome Recover(const fs::path& data, const fs::path& image, const fs::path& to) {
  Outcome r;
  std::string out;
  r.exitCode = test::RunCapture("XDG_DATA_HOME=" + Quote(data) + " " + AQ_CLI_PATH + " recover --mode deleted --json " +
                                    Quote(image) + " --to " + Quote(to) + " 2>/dev/null",
                                out);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) r.files.push_back(nlohmann::json::parse(line));
  }
  return r;
}

TEST(ExitCodes, SomeFilesNotWholeIsThreeNotFailure) {
  if (!test::IsRoot() || !test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy")) {
    GTEST_SKIP() << "needs root (a small tmpfs), mkfs.fat and mtools";
  }
  test::TempDir dir;
  const fs::path image = dir / "stick.img";
  std::string make = "truncate -s 16M " + Quote(image) + " && mkfs.fat -F 16 " + Quote(image) + " >/dev/null";
  const char* names[] = {"a.bin", "b.bin", "c.bin"};
  for (const char* name : names) {
    const fs::path file = dir / name;
    // Three 1200000-byte random files are copied onto a 16M FAT16 image, then all are deleted so
    // the deleted mode finds them.
    make += " && head -c 1200000 /dev/urandom >" + Quote(file) + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(image) +
            " " + Quote(file) + " ::/" + name;
  }
  for (const char* name : names) make += " && MTOOLS_SKIP_CHECK=1 mdel -i " + Quote(image) + " ::/" + name;
  ASSERT_EQ(test::Run(make), 0);

  const Outcome whole = Recover(dir / "data", image, dir / "roomy");
  EXPECT_EQ(whole.exitCode, 0);
  ASSERT_EQ(whole.files.size(), 3u);

  // Unmounts the tmpfs on every way out of the test, failed assertions included.
  struct Tmpfs {
    fs::path at;
    bool mounted = false;
    ~Tmpfs() {
      if (mounted) test::Run("umount " + Quote(at));
    }
  } small{dir / "small"};
  fs::create_directories(small.at);
  // A 2 MiB tmpfs holds only one of the 1.2 MB files whole, so at least one must fail, but not all
  // three.
  if (test::Run("mount -t tmpfs -o size=2m tmpfs " + Quote(small.at) + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  small.mounted = true;
  const Outcome part = Recover(dir / "data", image, small.at);
  EXPECT_EQ(part.exitCode, 3);
  ASSERT_EQ(part.files.size(), 3u);
  int failed = 0;
  for (const auto& f : part.files) failed += f["result"].get<int>() != 0;
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 2);

  // A source that does not exist fails the run itself, giving 1.
  const Outcome none = Recover(dir / "data", dir / "missing.img", dir / "roomy2");
  EXPECT_EQ(none.exitCode, 1);
}

}  // namespace
}  // namespace aq
