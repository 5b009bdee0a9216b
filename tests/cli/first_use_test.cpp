// What a new user meets first: the version, a mistyped command, the help of
// every command that takes a SOURCE.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace aq {
namespace {

TEST(FirstUse, AnswersPlainly) {
  struct Case {
    const char* args;
    int exitCode;
    const char* says;
  } cases[] = {
      {"--version", 0, "quarrendel 0."},
      {"bogus", 2, "unknown command 'bogus'"},
      {"probe --help", 0, "IMAGE:N"},
      {"scan --help", 0, "IMAGE:N"},
      {"recover --help", 0, "IMAGE:N"},
      {"image --help", 0, "IMAGE:N"},
  };
  for (const auto& c : cases) {
    std::string out;
    const int rc = test::RunCapture(std::string(AQ_CLI_PATH) + " " + c.args + " 2>&1", out);
    EXPECT_EQ(rc, c.exitCode) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
}

}  // namespace
}  // namespace aq
