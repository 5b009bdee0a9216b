/*
 * Makes text from a medium fit for a terminal. AppendForTerminal walks the text with SequenceAt
 * and writes control characters and malformed bytes through AppendEscape as visible escapes. All
 * other characters are copied unchanged.
 */
#include "platform/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace aq {
namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char buf[12];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4) and its
// code point; 0 when the bytes there are not one.
size_t SequenceAt(std::string_view text, size_t i, uint32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b = byte(i);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Sequences cut off by the end, overlong forms, surrogates and values above U+10FFFF all give 0,
  // so callers only see well-formed characters.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void AppendForTerminal(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = SequenceAt(text, i, cp);
    // A malformed byte is escaped alone and decoding resumes at the next byte, so one bad byte
    // does not swallow the text after it.
    if (len == 0) {
      AppendEscape(out, "\\x%02x", static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      AppendEscape(out, "\\x%02x", cp);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      AppendEscape(out, "\\u%04x", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

}  // namespace aq
