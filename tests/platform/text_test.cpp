#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace aq {
namespace {

TEST(Text, Utf16RoundTripIncludingSurrogatePairs) {
  const std::u16string in = u"caf\u00e9 \u6587\u4ef6 \U0001F600";
  const std::string utf8 = Utf16ToUtf8(in);
  EXPECT_EQ(utf8, "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8ToUtf16(utf8), in);
}

TEST(Text, BrokenInputBecomesReplacementCharacters) {
  // An unpaired surrogate from a hostile long name, and invalid UTF-8 bytes.
  const std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b'};
  EXPECT_EQ(Utf16ToUtf8(lone), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(IsValidUtf8(Utf16ToUtf8(lone)));
  EXPECT_EQ(Utf8ToUtf16("\xff\xc3"), (std::u16string{0xFFFD, 0xFFFD}));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));  // overlong "/"
}

TEST(Text, Cp437ShortNameBytes) {
  EXPECT_EQ(Cp437ToUtf8("\x81" "BER"), "\xc3\xbc" "BER");  // 0x81 is u-umlaut
  EXPECT_EQ(Cp437ToUtf8("PLAIN.TXT"), "PLAIN.TXT");
}

TEST(Text, CopyToFieldCutsAtCharacterBoundary) {
  char field[6];
  std::memset(field, 'x', sizeof field);
  CopyToField("ab\xc3\xa9\xc3\xa9", field, sizeof field);  // "abéé" is 6 bytes, 5 fit
  EXPECT_EQ(FieldText(field, sizeof field), "ab\xc3\xa9");
  EXPECT_EQ(field[4], '\0');
  EXPECT_EQ(field[5], '\0');
}

TEST(Text, MakeSafeNameNeverYieldsAPathStep) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a\\b", "a_b"},
      {std::string("nul\0in", 6), "nul_in"},
      {"tab\there", "tab_here"},
      {"\xff" "bad", "\xef\xbf\xbd" "bad"},
  };
  for (const auto& c : cases) {
    const std::string safe = MakeSafeName(c.in);
    EXPECT_EQ(safe, c.out) << c.in;
    EXPECT_EQ(safe.find('/'), std::string::npos);
  }
  const std::string longName(300, 'a');
  EXPECT_EQ(MakeSafeName(longName).size(), 255u);
  std::string longUtf8;
  for (int i = 0; i < 100; ++i) longUtf8 += "\xe6\x96\x87";  // 300 bytes of 3-byte characters
  const std::string cut = MakeSafeName(longUtf8);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(IsValidUtf8(cut));
}

TEST(Errors, ErrnoMapsOntoSystemCodes) {
  struct Case {
    int err, code;
  } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {ENOMEM, 8}, {EINVAL, 87}, {ENOSPC, 112}, {EEXIST, 183},
               {EIO, 1117}};
  for (const auto& c : cases) EXPECT_EQ(ErrnoToError(c.err), c.code) << c.err;
  EXPECT_EQ(ErrorMessage(2), "The system cannot find the file specified.");
  EXPECT_EQ(ErrorMessage(30), "The system cannot read from the specified device.");
  EXPECT_FALSE(ErrorMessage(123456).empty());
}

TEST(Clock, FileTimeCalendarRoundTrip) {
  // 2026-12-09 18:05:30, and the Unix epoch.
  const uint64_t ft = CalendarToFileTime(2026, 12, 9, 18, 5, 30);
  const CalendarTime c = FileTimeToCalendar(ft);
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 9);
  EXPECT_EQ(c.hour, 18);
  EXPECT_EQ(c.minute, 5);
  EXPECT_EQ(c.second, 30);
  EXPECT_EQ(CalendarToFileTime(1970, 1, 1, 0, 0, 0), kFileTimeUnixEpoch);
  EXPECT_EQ(UnixToFileTime(0, 0), kFileTimeUnixEpoch);
  const CalendarTime leap = FileTimeToCalendar(CalendarToFileTime(2000, 2, 29, 23, 59, 59));
  EXPECT_EQ(leap.month, 2);
  EXPECT_EQ(leap.day, 29);
}

}  // namespace
}  // namespace aq
