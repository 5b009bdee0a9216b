#include <gtest/gtest.h>

#include "platform/terminal_text.h"

namespace aq {
namespace {

TEST(TerminalText, ControlCharactersAreShownNotObeyed) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"holiday.jpg", "holiday.jpg"},
      {"Café ünd 写真.png", "Café ünd 写真.png"},
      {"ctl\x01\x1b[31mred", "ctl\\x01\\x1b[31mred"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},        // the one-character CSI
      {"broken \xff\xc3", "broken \\xff\\xc3"},      // not UTF-8
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},  // an overlong "/"
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendForTerminal(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace aq
