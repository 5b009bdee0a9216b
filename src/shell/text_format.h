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

#include "platform/text.h"

namespace aq::shell {

using aq::FormatDuration;
using aq::FormatSize;
using aq::UnitWords;


using FormatArg = std::variant<std::string, int64_t, uint64_t, char32_t>;

std::string FormatText(const std::string& format, std::initializer_list<FormatArg> args);

}  // namespace aq::shell
