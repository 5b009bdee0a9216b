/*
 * FormatText walks the format once, copying plain characters and replacing each recognised
 * conversion with the next argument as Show renders it, so the argument's own type, not the
 * conversion letter, decides the output.
 */
#include "shell/text_format.h"

#include <cstdio>
#include <vector>

namespace aq::shell {
namespace {

// Code points from 0x110000 up append nothing.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Show(const FormatArg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg)) return *s;
  if (const auto* i = std::get_if<int64_t>(&arg)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&arg)) return std::to_string(*u);
  std::string out;
  AppendUtf8(out, std::get<char32_t>(arg));
  return out;
}

bool IsConversion(char c) { return c == 's' || c == 'd' || c == 'u' || c == 'c' || c == 'i' || c == 'S'; }

}  // namespace

// Arguments are used in order; a conversion past the last one still advances the count and shows
// nothing, and unused arguments are dropped. Example: "%I64u files" skips I, 6 and 4, meets u, and
// shows the first argument.
std::string FormatText(const std::string& format, std::initializer_list<FormatArg> args) {
  const std::vector<FormatArg> list(args);
  size_t next = 0;
  std::string out;
  out.reserve(format.size() + 16);
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Flags, width, precision and size prefixes (l, ll, h, I64) are skipped:
    // the argument decides how it is shown.
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0123456789.lhIL").find(format[j]) != std::string_view::npos) ++j;
    if (j < format.size() && IsConversion(format[j])) {
      if (next < list.size()) out += Show(list[next]);
      ++next;
      i = j;
    } else {
      // Only the % is emitted here; the skipped flag characters and the unknown letter are then
      // copied by the next rounds, so "%5x" comes out unchanged, and a lone % at the end stays.
      out += '%';  // not a conversion we know: shown as written
    }
  }
  return out;
}

}  // namespace aq::shell
