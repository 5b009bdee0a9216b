// Time: millisecond ticks for estimates, local time for log names, and the
// FILETIME values (100 ns since 1601-01-01) that every record carries.
#pragma once

#include <cstdint>

namespace aq {

// Monotonic milliseconds, for progress estimates.
uint64_t TickCount();

struct LocalTime {
  int year, month, day, hour, minute, second;
};
LocalTime GetLocalTime();

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

uint64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds);

// Calendar fields of a FILETIME, without time-zone conversion.
struct CalendarTime {
  int year, month, day, hour, minute, second;
  uint32_t hundredNanos;  // below the second
};
CalendarTime FileTimeToCalendar(uint64_t fileTime);
// FILETIME from calendar fields (proleptic Gregorian, no time zone).
uint64_t CalendarToFileTime(int year, int month, int day, int hour, int minute, int second);

// A FILETIME that holds this machine's local calendar time (FAT stamps, exFAT
// stamps without an offset) as UTC, by the local time zone's rules at that
// time; 0 stays 0, and so does a time the zone cannot place.
uint64_t LocalFileTimeToUtc(uint64_t localFileTime);
// Seconds and nanoseconds since 1970 of a FILETIME in UTC.
struct UnixTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};
UnixTime FileTimeToUnix(uint64_t fileTime);

}  // namespace aq
