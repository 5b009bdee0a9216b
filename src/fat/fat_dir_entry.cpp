/*
 * Decodes raw 32-byte FAT directory entries: their fields, short names, name checksums, short-name
 * validity and date and time stamps. Short names are lowered through code page 437 and converted
 * to UTF-8. Date and time words become file times, with 0 for any impossible date or time.
 * LongNameAssembler gathers long-name parts in the order they are read; Take joins them and resets
 * it for the next name.
 */
#include "fat/fat_dir_entry.h"

#include <string_view>

#include "platform/byte_view.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace aq {
namespace {

// Code page 437 capitals and their small letters, so that a short name such
// as "CAFÉ" reads "café" the way "README" reads "readme".
uint8_t Cp437Lower(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + ('a' - 'A'));
  switch (c) {
    case 0x80: return 0x87;  // Ç
    case 0x8E: return 0x84;  // Ä
    case 0x8F: return 0x86;  // Å
    case 0x90: return 0x82;  // É
    case 0x92: return 0x91;  // Æ
    case 0x99: return 0x94;  // Ö
    case 0x9A: return 0x81;  // Ü
    case 0xA5: return 0xA4;  // Ñ
    default: return c;
  }
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs month in 1..12; FatTimeToFileTime checks the month before calling.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The 13 UTF-16 positions of a long-name entry.
constexpr size_t kLongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

}  // namespace

bool ReadFatDirEntry(std::span<const uint8_t> entry, FatDirEntry& out) {
  if (entry.size() < kFatEntryBytes) return false;
  ByteView v(entry.data(), kFatEntryBytes);
  FatDirEntry e;
  for (size_t i = 0; i < 11; ++i) e.name[i] = v.u8(i);
  e.attributes = v.u8(11);
  e.createHundredths = v.u8(13);
  e.createTime = v.le16(14);
  e.createDate = v.le16(16);
  e.accessDate = v.le16(18);
  e.clusterHigh = v.le16(20);
  e.writeTime = v.le16(22);
  e.writeDate = v.le16(24);
  e.clusterLow = v.le16(26);
  e.size = v.le32(28);
  out = e;
  return true;
}

// "README  TXT" gives "readme.txt". For a folder the extension bytes are never added.
std::string ShortName(std::span<const uint8_t> entry, bool isFolder) {
  if (entry.size() < 11) return {};
  auto trimmed = [&](size_t from, size_t len) {
    while (len > 0 && entry[from + len - 1] == ' ') --len;
    return len;
  };
  std::string raw;
  const size_t baseLen = trimmed(0, 8);
  for (size_t i = 0; i < baseLen; ++i) raw.push_back(static_cast<char>(entry[i]));
  if (!isFolder && entry[8] != ' ') {
    raw.push_back('.');
    const size_t extLen = trimmed(8, 3);
    for (size_t i = 0; i < extLen; ++i) raw.push_back(static_cast<char>(entry[8 + i]));
  }
  bool deleted = false;
  if (!raw.empty()) {
    // A deleted entry keeps its first byte dropped and shows "!" in its place.
    if (static_cast<uint8_t>(raw[0]) == kFatDeletedMark) {
      deleted = true;
    } else if (raw[0] == 0x05) {
      raw[0] = static_cast<char>(kFatDeletedMark);
    }
  }
  for (char& c : raw) c = static_cast<char>(Cp437Lower(static_cast<uint8_t>(c)));
  if (deleted) return "!" + Cp437ToUtf8(std::string_view(raw).substr(1));
  return Cp437ToUtf8(raw);
}

uint8_t ShortNameChecksum(std::span<const uint8_t> name11) {
  if (name11.size() < 11) return 0;
  uint8_t sum = 0;
  // Each step rotates the sum right by one bit, then adds the next name byte, wrapping at 256.
  for (size_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

bool HasInvalidShortNameChar(std::span<const uint8_t> entry) {
  if (entry.size() < 11) return true;
  // '.' is forbidden, so the "." and ".." entries test as invalid. Trailing spaces pass.
  static constexpr std::string_view kForbidden = "\\/:*?\"<>|.";
  for (size_t i = 0; i < 11; ++i) {
    const uint8_t c = entry[i];
    if (c < 0x20 || (c >= 'a' && c <= 'z')) return true;
    if (kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

uint64_t FatTimeToFileTime(uint16_t date, uint16_t time, uint32_t milliseconds) {
  const int year = 1980 + (date >> 9);
  const int month = (date >> 5) & 0x0F;
  const int day = date & 0x1F;
  const int hour = time >> 11;
  const int minute = (time >> 5) & 0x3F;
  // Whole seconds in the milliseconds carry into the seconds. For example, time field 29 with 1500
  // ms gives 58 + 1 = 59 s and 500 ms. Field 30 gives 60 s, which is rejected.
  const int second = (time & 0x1F) * 2 + static_cast<int>(milliseconds / 1000);
  milliseconds %= 1000;
  // The month is tested first, so DaysInMonth never indexes outside its table. An all-zero date
  // has month 0 and gives 0.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return 0;
  if (hour > 23 || minute > 59 || second > 59) return 0;
  return CalendarToFileTime(year, month, day, hour, minute, second) + uint64_t{milliseconds} * 10000;
}

uint64_t DecodeCreationTime(std::span<const uint8_t> entry) {
  if (entry.size() < kFatEntryBytes) return 0;
  ByteView v(entry.data(), kFatEntryBytes);
  // Hundredths 0-199: the second half of the 2-second step counts as a whole second.
  return FatTimeToFileTime(v.le16(16), v.le16(14), uint32_t{v.u8(13)} * 10);
}

uint64_t DecodeAccessDate(std::span<const uint8_t> entry) {
  if (entry.size() < kFatEntryBytes) return 0;
  // Only a date is stored, so the time is midnight.
  return FatTimeToFileTime(ByteView(entry.data(), kFatEntryBytes).le16(18), 0, 0);
}

uint64_t DecodeWriteTime(std::span<const uint8_t> entry) {
  if (entry.size() < kFatEntryBytes) return 0;
  ByteView v(entry.data(), kFatEntryBytes);
  return FatTimeToFileTime(v.le16(24), v.le16(22), 0);
}

bool LongNameAssembler::Add(std::span<const uint8_t> entry) {
  if (entry.size() < kFatEntryBytes) return false;
  // Fewer than 13 free slots remain: the name has more parts than fit, and the part is refused.
  if (index_ < 13) return false;
  // The checksum is kept from the first part added, while the buffer is still empty.
  if (index_ == kCapacity) checksum_ = entry[13];
  // Each part is written just below the one before it. Parts added in the order they are read
  // therefore end up with the last one read at the front of the name.
  index_ -= 13;
  for (size_t i = 0; i < 13; ++i) {
    const size_t at = kLongNameOffsets[i];
    chars_[index_ + static_cast<int>(i)] = static_cast<char16_t>(entry[at] | (entry[at + 1] << 8));
  }
  return true;
}

std::string LongNameAssembler::Take() {
  int end = index_;
  while (end < kCapacity && chars_[end] != 0) ++end;
  std::string name = Utf16ToUtf8(std::u16string_view(chars_ + index_, static_cast<size_t>(end - index_)));
  Reset();
  return name;
}

std::string AssembleLongName(std::span<const uint8_t> entries) {
  LongNameAssembler names;
  for (size_t off = 0; off + kFatEntryBytes <= entries.size(); off += kFatEntryBytes) {
    // Any refused part makes the whole name empty.
    if (!names.Add(entries.subspan(off, kFatEntryBytes))) return {};
  }
  return names.Take();
}

}  // namespace aq
