// What recover copies: with no choice of types every found file, also a
// picture whose content does not look like a picture; with a choice such
// pictures are left out, counted in the summary, and included on request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

TEST(RecoverChoice, NothingFoundIsLeftOutSilently) {
  if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy") || !test::HaveTool("convert")) {
    GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick missing";
  }
  test::TempDir dir;
  const fs::path image = dir / "card.img";
  test::WriteFileBytes(dir / "odd.jpg", std::vector<uint8_t>(3000, 'z'));  // a "picture" that is none
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  ASSERT_EQ(test::Run("convert -size 32x32 xc:blue " + Quote(dir / "real.jpg") + " && truncate -s 16M " +
                      Quote(image) + " && mkfs.fat -F 16 " + Quote(image) + " >/dev/null && " + m + "mcopy -i " +
                      Quote(image) + " " + Quote(dir / "real.jpg") + " " + Quote(dir / "odd.jpg") + " ::/ && " + m +
                      "mdel -i " + Quote(image) + " ::/real.jpg ::/odd.jpg"),
            0);
  struct Case {
    const char* options;
    std::set<size_t> sizes;  // of the recovered files
    bool saysLeftOut;
  };
  const size_t real = fs::file_size(dir / "real.jpg");
  const Case cases[] = {
      {"", {real, 3000}, false},
      {"--types jpg", {real}, true},
      {"--category photo", {real}, true},
      {"--types jpg --include-unverified", {real, 3000}, false},
  };
  int run = 0;
  for (const auto& c : cases) {
    const fs::path to = dir / ("out" + std::to_string(run++));
    std::string out;
    const int rc = test::RunCapture("XDG_DATA_HOME=" + Quote(dir / "data") + " " + AQ_CLI_PATH +
                                        " recover --mode deleted --json " + c.options + " " + Quote(image) + " --to " +
                                        Quote(to) + " 2>" + Quote(dir / "err.txt"),
                                    out);
    const auto err = test::ReadFileBytes(dir / "err.txt");
    const std::string errors(err.begin(), err.end());
    EXPECT_EQ(rc, 0) << c.options << ": " << errors;
    std::set<size_t> sizes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line);
      EXPECT_EQ(j["result"], 0) << line;
      sizes.insert(fs::file_size(j["target"].get<std::string>()));
    }
    EXPECT_EQ(sizes, c.sizes) << c.options;
    EXPECT_EQ(errors.find("left out 1 picture ") != std::string::npos, c.saysLeftOut) << c.options << ": " << errors;
  }
}

}  // namespace
}  // namespace aq
