// printf-style texts from the language files, filled in safely. A language
// file is data a person edits (or an attacker plants): its formats are
// never handed to printf. Each conversion (%s %d %u %c %I64u %lld %llu, with
// flags and widths ignored) takes the next argument and shows it as what it
// is; a conversion without an argument shows nothing, "%%" is one "%", and
// anything else is copied as it stands.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

namespace aq::shell {

using FormatArg = std::variant<std::string, int64_t, uint64_t, char32_t>;

std::string FormatText(const std::string& format, std::initializer_list<FormatArg> args);

// The shared size and duration texts: "1.50 GB", "2 Min 5 Sec", ... The
// words come from the current language.
struct UnitWords {
  std::string bytes = "Bytes", hour = "Hour", min = "Min", sec = "Sec";
};
std::string FormatSize(int64_t bytes, const UnitWords& words = {});
std::string FormatDuration(int64_t seconds, const UnitWords& words = {});

}  // namespace aq::shell
