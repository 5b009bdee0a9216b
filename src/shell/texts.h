// The texts of the "Messages" section, as the windows use them.
#pragma once

#include <QString>

#include "shell/language_table.h"
#include "shell/text_format.h"

namespace aq::shell {

inline QString Msg(const char* id) { return QString::fromStdString(LanguageTable::Instance().Message(id)); }

inline QString MsgFormat(const char* id, std::initializer_list<FormatArg> args) {
  return QString::fromStdString(FormatText(LanguageTable::Instance().Message(id), args));
}

inline UnitWords CurrentUnitWords() {
  LanguageTable& t = LanguageTable::Instance();
  UnitWords w;
  auto pick = [&](const char* id, std::string& into) {
    if (const std::string& s = t.Message(id); !s.empty()) into = s;
  };
  pick("UnitBytes", w.bytes);
  pick("UnitHour", w.hour);
  pick("UnitMin", w.min);
  pick("UnitSec", w.sec);
  return w;
}

inline QString SizeText(uint64_t bytes) {
  return QString::fromStdString(FormatSize(static_cast<int64_t>(bytes), CurrentUnitWords()));
}
inline QString DurationText(int64_t seconds) {
  return QString::fromStdString(FormatDuration(seconds, CurrentUnitWords()));
}

// "%s %s" of a prefix and a value: the progress windows' labels.
inline QString Prefixed(const char* id, const QString& value) { return Msg(id) + QLatin1Char(' ') + value; }

}  // namespace aq::shell
