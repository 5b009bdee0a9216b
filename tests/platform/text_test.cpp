/*
 * Exercises text helpers that turn on-disk names into output names. These cover UTF-16 and UTF-8
 * conversion that replaces broken sequences, CP437 short names, and bounded copies into fixed
 * fields. Also covered are single-step safe names, numbered names for collisions, mapping errno to
 * numeric codes, and file-time calendar conversion.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace aq {
namespace {

TEST(Text, Utf16RoundTripIncludingSurrogatePairs) {
  // The last character lies outside the BMP, so it takes a surrogate pair in UTF-16 and four bytes
  // in UTF-8.
  const std::u16string in = u"caf\u00e9 \u6587\u4ef6 \U0001F600";
  const std::string utf8 = Utf16ToUtf8(in);
  EXPECT_EQ(utf8, "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8ToUtf16(utf8), in);
}

TEST(Text, BrokenInputBecomesReplacementCharacters) {
  // An unpaired surrogate from a hostile long name, and invalid UTF-8 bytes.
  const std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b'};
  // The lone 0xD800 becomes U+FFFD (EF BF BD), and the characters around it survive.
  EXPECT_EQ(Utf16ToUtf8(lone), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(IsValidUtf8(Utf16ToUtf8(lone)));
  // Each bad byte yields its own U+FFFD: 0xFF never starts a sequence, and 0xC3 is cut short by
  // the end of input.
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
  // The second é would need bytes 4 and 5, but byte 5 is kept for the terminator, so only 4 bytes
  // are copied and the rest of the field is zeroed.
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
    // No case leaves a slash, so a result can never name a subfolder.
    EXPECT_EQ(safe.find('/'), std::string::npos);
  }
  const std::string longName(300, 'a');
  EXPECT_EQ(MakeSafeName(longName).size(), 255u);
  std::string longUtf8;
  for (int i = 0; i < 100; ++i) longUtf8 += "\xe6\x96\x87";  // 300 bytes of 3-byte characters
  const std::string cut = MakeSafeName(longUtf8);
  // A cut inside a 3-byte character would break the UTF-8, so only the limit and validity are
  // checked.
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(IsValidUtf8(cut));
}

TEST(Text, LongNamesKeepTheirExtension) {
  // The stem gives way, the extension stays, and no character is cut in two.
  std::string utf8Stem;
  for (int i = 0; i < 100; ++i) utf8Stem += "\xe6\x96\x87";  // 300 bytes of 3-byte characters
  std::string utf8Cut;
  for (int i = 0; i < 83; ++i) utf8Cut += "\xe6\x96\x87";
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(300, 'a') + ".jpg", std::string(251, 'a') + ".jpg"},
      {utf8Stem + ".jpeg", utf8Cut + ".jpeg"},
      {std::string(255, 'b') + ".txt", std::string(251, 'b') + ".txt"},
      {std::string(251, 'c') + ".txt", std::string(251, 'c') + ".txt"},  // 255 bytes: untouched
  };
  // 300 a's plus ".jpg" keep 255 - 4 = 251 stem bytes. For ".jpeg", 250 bytes remain, and 250 / 3
  // gives 83 whole characters (249 bytes), so the result is 254 bytes.
  for (const auto& c : cases) {
    const std::string safe = MakeSafeName(c.in);
    EXPECT_EQ(safe, c.out) << c.in.size();
    EXPECT_LE(safe.size(), 255u);
    EXPECT_TRUE(IsValidUtf8(safe));
  }
}

TEST(Text, NumberedNamesPutTheNumberBeforeTheExtensionAndFit) {
  const std::string e2 = "\xc3\xa9";  // "é", two bytes
  struct Case {
    std::string name;
    unsigned n;
    std::string tail;
    size_t limit;
    std::string out;
  } cases[] = {
      {"photo.jpg", 0, "", 255, "photo.jpg"},
      {"photo.jpg", 1, "", 255, "photo(1).jpg"},
      {"a.tar.gz", 2, "", 255, "a.tar(2).gz"},
      {"README", 1, "", 255, "README(1)"},
      {".bashrc", 1, "", 255, ".bashrc(1)"},  // a leading dot starts no extension
      {"photo.jpg", 0, ".partial", 255, "photo.jpg.partial"},
      {"photo.jpg", 3, ".partial", 255, "photo(3).jpg.partial"},
      {"abcdefghij.jpg", 12, "", 12, "abcd(12).jpg"},
      {e2 + e2 + e2 + e2 + e2 + ".txt", 1, "", 12, e2 + e2 + "(1).txt"},  // cut between characters
      {"x." + std::string(20, 'e'), 1, "", 12, "x(1)." + std::string(7, 'e')},  // the stem keeps one character
      {std::string(255, 'n'), 1, "", 255, std::string(252, 'n') + "(1)"},
      {std::string(251, 'n') + ".jpg", 1000000, ".partial", 255, std::string(234, 'n') + "(1000000).jpg.partial"},
  };
  // For "abcdefghij.jpg" with n 12 and limit 12, "(12)" and ".jpg" take 8 bytes, leaving 4 for
  // "abcd". In the last case, 255 - 9 - 4 - 8 = 234 stem bytes.
  for (const auto& c : cases) {
    const std::string out = NumberedName(c.name, c.n, c.tail, c.limit);
    EXPECT_EQ(out, c.out) << c.name << " " << c.n;
    EXPECT_LE(out.size(), c.limit);
  }
}

// Each errno maps to a fixed numeric code, and each code has fixed message text; an unknown code
// still gets a non-empty message.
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
  // The calendar path and the Unix path must agree on the same epoch constant.
  EXPECT_EQ(CalendarToFileTime(1970, 1, 1, 0, 0, 0), kFileTimeUnixEpoch);
  EXPECT_EQ(UnixToFileTime(0, 0), kFileTimeUnixEpoch);
  // 29 February of a leap year must survive the round trip rather than roll over into March.
  const CalendarTime leap = FileTimeToCalendar(CalendarToFileTime(2000, 2, 29, 23, 59, 59));
  EXPECT_EQ(leap.month, 2);
  EXPECT_EQ(leap.day, 29);
}

}  // namespace
}  // namespace aq
