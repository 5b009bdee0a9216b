/*
 * Converts between steady millisecond ticks, the local clock, Unix time and FILETIME values,
 * counting days with the civil-date helpers. FileTimeToCalendar shifts a 1601-based day count onto
 * the 1970-based one the helpers use, and LocalFileTimeToUtc chains it with mktime and
 * UnixToFileTime.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>

namespace aq {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

uint64_t TickCount() {
  using namespace std::chrono;
  // steady_clock never goes back, so the difference of two ticks stays valid across wall-clock
  // changes.
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

LocalTime GetLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // struct tm counts years from 1900 and months from 0; both are shifted to calendar values.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

uint64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds) {
  const int64_t t = seconds * 10000000 + nanoseconds / 100;
  // Times before 1601-01-01 cannot be held unsigned and give 0; seconds = 0 gives exactly
  // kFileTimeUnixEpoch.
  if (t < -static_cast<int64_t>(kFileTimeUnixEpoch)) return 0;
  return kFileTimeUnixEpoch + static_cast<uint64_t>(t);
}

CalendarTime FileTimeToCalendar(uint64_t fileTime) {
  CalendarTime c{};
  const uint64_t secs = fileTime / 10000000;
  c.hundredNanos = static_cast<uint32_t>(fileTime % 10000000);
  // Example: fileTime = kFileTimeUnixEpoch gives 11644473600 s, day 134774 and remainder 0,
  // shifted below to day 0, which is 1970-01-01 00:00:00.
  const int64_t days1601 = static_cast<int64_t>(secs / 86400);
  const uint64_t rem = secs % 86400;
  // 1601-01-01 is day -134774 relative to 1970-01-01.
  CivilFromDays(days1601 - 134774, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

uint64_t CalendarToFileTime(int year, int month, int day, int hour, int minute, int second) {
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 134774;
  // A date before 1601-01-01 gives a negative day count and returns 0.
  if (days < 0) return 0;
  const uint64_t secs = static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(hour) * 3600 +
                        static_cast<uint64_t>(minute) * 60 + static_cast<uint64_t>(second);
  return secs * 10000000;
}

uint64_t LocalFileTimeToUtc(uint64_t localFileTime) {
  if (localFileTime == 0) return 0;
  const CalendarTime c = FileTimeToCalendar(localFileTime);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;  // the zone's own rule for that day
  const std::time_t t = std::mktime(&tm);
  // mktime gives -1 both on failure and for the second before 1970-01-01 UTC, which lies on a
  // local 31 December 1969 in zones at or west of UTC, so on that date -1 is kept as a time.
  if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return 0;
  return UnixToFileTime(static_cast<int64_t>(t), int64_t{c.hundredNanos} * 100);
}

UnixTime FileTimeToUnix(uint64_t fileTime) {
  const int64_t t = static_cast<int64_t>(fileTime - kFileTimeUnixEpoch);  // wraps to negative before 1970
  UnixTime u;
  u.seconds = t / 10000000;
  u.nanoseconds = (t % 10000000) * 100;
  // Division truncates toward zero, so a negative remainder is folded into the second below: one
  // tick before 1970 gives t = -1, then 0 s and -100 ns, adjusted to -1 s and 999999900 ns.
  if (u.nanoseconds < 0) {
    u.seconds -= 1;
    u.nanoseconds += 1000000000;
  }
  return u;
}

}  // namespace aq
