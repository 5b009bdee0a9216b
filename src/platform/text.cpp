/*
 * Converts text between the forms the program meets: UTF-8 and UTF-16 in both directions, code
 * page 437 labels to UTF-8, fixed-size fields, and names fit for a file system. DecodeUtf8 and
 * AppendUtf8 are shared by the conversions. MakeSafeName relies on NumberedName, which relies on
 * CutAtCharacter, to shorten names at character boundaries. FormatSize and FormatDuration build
 * display text from unit words the caller gives.
 */
#include "platform/text.h"

#include <cstdio>

#include <algorithm>
#include <cstring>

namespace aq {
namespace {

// Expects a code point no larger than U+10FFFF; each caller here passes a decoded value, a UTF-16
// result or U+FFFD.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 character at in[i]; returns its length (0 when invalid).
size_t DecodeUtf8(std::string_view in, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  uint8_t c = b(i);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (in.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // kMin is indexed by length and rejects overlong forms: C0 80 decodes to 0, below the 0x80 a
  // two-byte form needs.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Code page 437, 0x80..0xFF.
const char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

}  // namespace

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and both units are consumed.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // An unpaired surrogate cannot be written as UTF-8 and becomes U+FFFD.
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp;
    size_t len = DecodeUtf8(in, i, cp);
    // An invalid byte becomes U+FFFD and only that one byte is consumed, so decoding picks up at
    // the next byte.
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    // Code points above U+FFFF split into a pair: 0x1F600 - 0x10000 = 0xF600 gives 0xD800 + 0x3D =
    // D83D and 0xDC00 + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Cp437ToUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    uint8_t c = static_cast<uint8_t>(ch);
    // Bytes below 0x80 are ASCII; the rest index the table at c - 0x80.
    AppendUtf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
  }
  return out;
}

bool IsValidUtf8(std::string_view in) {
  for (size_t i = 0; i < in.size();) {
    uint32_t cp;
    size_t len = DecodeUtf8(in, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void CopyToField(std::string_view text, char* field, size_t capacity) {
  if (capacity == 0) return;
  // At most capacity - 1 bytes are copied, leaving room for a terminator. With capacity 3 and "aé"
  // (61 C3 A9), n starts at 2, text[2] is a continuation byte, so n drops to 1 and only "a" is
  // copied.
  size_t n = std::min(text.size(), capacity - 1);
  // Step back over continuation bytes so that no character is cut in two.
  if (n < text.size()) {
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text.data(), n);
  // The rest of the field, at least one byte, is zero-filled, so the field always ends in a
  // terminator.
  std::memset(field + n, 0, capacity - n);
}

// Stops at the first NUL or at capacity, so a field filled without a terminator is still read
// within its bounds.
std::string FieldText(const char* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != '\0') ++n;
  return std::string(field, n);
}

std::string AsciiLower(std::string_view in) {
  std::string out(in);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string MakeSafeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Re-encode so that invalid bytes become U+FFFD and nothing else slips by.
  for (size_t i = 0; i < name.size();) {
    uint32_t cp;
    size_t len = DecodeUtf8(name, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    // Control characters, DEL and both slashes become '_', so the name stays a single path
    // component.
    if (cp < 0x20 || cp == 0x7F || cp == '/' || cp == '\\') cp = '_';
    AppendUtf8(out, cp);
    i += len;
  }
  if (out.empty()) out = "_";
  // A name of only dots would mean the folder or its parent, so "." becomes "_" and ".." becomes
  // "__".
  if (out == "." || out == "..") out = std::string(out.size(), '_');
  // A long name loses letters of its stem, never its extension: the file
  // still opens with the right program and lands in the right category.
  if (out.size() > 255) out = NumberedName(out, 0);
  return out;
}

std::string_view CutAtCharacter(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t n = maxBytes;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string NumberedName(std::string_view name, unsigned n, std::string_view tail, size_t limit) {
  size_t dot = name.rfind('.');
  // A dot only at index 0, as in ".profile", is no extension; the whole name is the base.
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string_view base = name.substr(0, dot), ext = name.substr(dot);
  const std::string number = n ? "(" + std::to_string(n) + ")" : std::string();
  const size_t fixed = number.size() + tail.size();
  // Too long for limit: for "report.pdf", n 2, empty tail and limit 10, the length is 6 + 4 + 3 =
  // 13. room is 7, which leaves 3 for the base, giving "rep(2).pdf".
  if (base.size() + ext.size() + fixed > limit) {
    // The first character of the base always stays, so that the name never
    // becomes its bare extension.
    size_t first = base.empty() ? 0 : 1;
    while (first < base.size() && (static_cast<uint8_t>(base[first]) & 0xC0) == 0x80) ++first;
    const size_t room = limit > fixed ? limit - fixed : 0;
    if (room >= ext.size() + first) {
      base = CutAtCharacter(base, room - ext.size());
    } else {
      base = base.substr(0, first);
      // When even the first character and the extension do not fit, the base keeps only its first
      // character and the extension is cut.
      ext = CutAtCharacter(ext, room > first ? room - first : 0);
    }
  }
  std::string out;
  out.reserve(base.size() + fixed + ext.size());
  out.append(base).append(number).append(ext).append(tail);
  if (out.size() > limit) out = std::string(CutAtCharacter(out, limit));  // only for a limit below "(n)" + tail
  // A name left empty or made only of dots is replaced by the same number of underscores, at least
  // one.
  if (out.empty() || out == "." || out == "..") out = std::string(std::max<size_t>(out.size(), 1), '_');
  return out;
}

std::string FormatSize(int64_t bytes, const UnitWords& words) {
  char buf[64];
  const double b = static_cast<double>(bytes);
  // Units are powers of 1024: 1536 bytes give "1.50 KB". Values under 1024, negatives included,
  // print as whole bytes with the caller's word.
  if (bytes >= (int64_t{1} << 40)) {
    std::snprintf(buf, sizeof buf, "%.2f TB", b / static_cast<double>(int64_t{1} << 40));
  } else if (bytes >= (int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.2f GB", b / static_cast<double>(int64_t{1} << 30));
  } else if (bytes >= (int64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.2f MB", b / static_cast<double>(int64_t{1} << 20));
  } else if (bytes >= 1024) {
    std::snprintf(buf, sizeof buf, "%.2f KB", b / 1024.0);
  } else {
    return std::to_string(bytes) + " " + words.bytes;
  }
  return buf;
}

std::string FormatDuration(int64_t seconds, const UnitWords& w) {
  auto n = [](int64_t v) { return std::to_string(v); };
  // Above 3599 seconds the seconds are dropped: 3725 gives 1 hour and 2 minutes, while 75 gives 1
  // minute and 15 seconds.
  if (seconds > 3599) return n(seconds / 3600) + " " + w.hour + " " + n(seconds % 3600 / 60) + " " + w.min;
  if (seconds > 59) return n(seconds / 60) + " " + w.min + " " + n(seconds % 60) + " " + w.sec;
  return n(seconds) + " " + w.sec;
}

}  // namespace aq
