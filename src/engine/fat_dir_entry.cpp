#include "engine/fat_dir_entry.h"

#include <algorithm>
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
  for (size_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

bool HasInvalidShortNameChar(std::span<const uint8_t> entry) {
  if (entry.size() < 11) return true;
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
  const int second = (time & 0x1F) * 2 + static_cast<int>(milliseconds / 1000);
  milliseconds %= 1000;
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
  return FatTimeToFileTime(ByteView(entry.data(), kFatEntryBytes).le16(18), 0, 0);
}

uint64_t DecodeWriteTime(std::span<const uint8_t> entry) {
  if (entry.size() < kFatEntryBytes) return 0;
  ByteView v(entry.data(), kFatEntryBytes);
  return FatTimeToFileTime(v.le16(24), v.le16(22), 0);
}

bool LongNameAssembler::Add(std::span<const uint8_t> entry) {
  if (entry.size() < kFatEntryBytes) return false;
  if (index_ < 13) return false;
  if (index_ == kCapacity) checksum_ = entry[13];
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
    if (!names.Add(entries.subspan(off, kFatEntryBytes))) return {};
  }
  return names.Take();
}

namespace {

uint16_t NameChar(std::span<const uint8_t> e, size_t k) {
  const size_t at = kLongNameOffsets[k];
  return static_cast<uint16_t>(e[at] | (e[at + 1] << 8));
}

// Every one of the entry's 13 characters is part of the name.
bool IsFullPart(std::span<const uint8_t> e) {
  for (size_t k = 0; k < 13; ++k) {
    const uint16_t c = NameChar(e, k);
    if (c == 0 || c == 0xFFFF) return false;
  }
  return true;
}

// Whether alias byte b can stand for the long name's character c the way
// Windows and mtools make 8.3 names: letters in capitals, the characters an
// 8.3 name cannot hold as "_", others beyond ASCII as "_" or a code page
// byte.
bool AliasByteFits(uint8_t b, char16_t c) {
  if (c >= 0x80) return b == '_' || b >= 0x80;
  if (c >= 'a' && c <= 'z') return b == c - ('a' - 'A');
  if (c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']') return b == '_';
  return b == c;
}

// Leading dots and spaces are left out of an 8.3 name.
size_t FirstAliasChar(std::u16string_view name) {
  size_t i = 0;
  while (i < name.size() && (name[i] == u'.' || name[i] == u' ')) ++i;
  return i;
}

// The first byte of the 8.3 name before deletion marked it: the one byte
// that, with the other ten, gives the checksum (each first byte gives a
// different one).
int FirstByteForChecksum(std::span<const uint8_t> shortEntry, uint8_t checksum) {
  uint8_t name[11];
  std::copy(shortEntry.begin(), shortEntry.begin() + 11, name);
  for (int b = 0; b < 256; ++b) {
    name[0] = static_cast<uint8_t>(b);
    if (ShortNameChecksum(name) == checksum) return b;
  }
  return -1;
}

// The 8.3 extension is the first three characters (spaces left out) after
// the long name's last dot; blank when there is none. exact: the long name's
// extension is no longer than three characters, so that the 8.3 one is the
// same, not its start.
bool AliasExtensionFits(std::span<const uint8_t> shortEntry, std::u16string_view name, bool exact) {
  const size_t lead = FirstAliasChar(name);
  const size_t dot = name.rfind(u'.');
  std::u16string ext;
  if (dot != std::u16string_view::npos && dot >= lead) {
    for (char16_t c : name.substr(dot + 1)) {
      if (c != u' ') ext.push_back(c);
    }
  }
  if (exact && ext.size() > 3) return false;
  for (size_t k = 0; k < 3; ++k) {
    const uint8_t b = shortEntry[8 + k];
    if (k < ext.size() ? !AliasByteFits(b, ext[k]) : b != ' ') return false;
  }
  return true;
}

}  // namespace

bool HoldsNameEnd(std::span<const uint8_t> e) {
  if (e.size() < kFatEntryBytes) return false;
  if (e[0] != kFatDeletedMark) return (e[0] & 0x40) != 0;
  for (size_t k = 0; k < 13; ++k) {
    const uint16_t c = NameChar(e, k);
    if (c == 0 || c == 0xFFFF) return true;
  }
  return false;
}

LongNameOfEntry ReadLongName(std::span<const uint8_t> run, std::span<const uint8_t> shortEntry, bool startKnown,
                             bool joined) {
  using Kind = LongNameOfEntry::Kind;
  LongNameOfEntry out;
  if (shortEntry.size() < kFatEntryBytes) return out;
  const size_t n = run.size() / kFatEntryBytes;
  if (n == 0) return out;
  const auto entry = [&run](size_t k) { return run.subspan(k * kFatEntryBytes, kFatEntryBytes); };
  const bool deleted = shortEntry[0] == kFatDeletedMark;
  const uint8_t checksum = deleted ? entry(n - 1)[13] : ShortNameChecksum(shortEntry.first(11));

  // Walk back from the short entry while the entries are parts of its name,
  // gathering its characters in order.
  std::u16string text;
  size_t used = 0;
  bool end = false;
  for (size_t k = n; k-- > 0 && used < static_cast<size_t>(kMaxLongNameEntries);) {
    const auto e = entry(k);
    if (e[11] != kFatAttrLongName || e[13] != checksum || (e[0] == kFatDeletedMark) != deleted) break;
    // A live part's sequence number counts up from 1 (bits 0x20 and 0x80
    // are never set).
    if (!deleted && ((e[0] & 0xA0) != 0 || (e[0] & 0x1F) != static_cast<int>(used + 1))) break;
    const bool last = deleted ? HoldsNameEnd(e) : (e[0] & 0x40) != 0;
    // Only the part that ends the name may hold its end.
    if (!last && !IsFullPart(e)) break;
    ++used;
    for (size_t c = 0; c < 13; ++c) {
      const uint16_t ch = NameChar(e, c);
      if (ch == 0 || ch == 0xFFFF) break;
      text.push_back(static_cast<char16_t>(ch));
    }
    if (last) {
      end = true;
      break;
    }
    // A deleted name that fills its parts exactly ends with the part that
    // brings it to the 8.3 name's own extension: a part of the same checksum
    // before that one belongs to another name of the same 8.3 name.
    if (deleted && AliasExtensionFits(shortEntry, text, true)) {
      end = true;
      break;
    }
  }
  if (used == 0) return out;
  // Twenty parts without the end would be longer than any name.
  if (!end && used == static_cast<size_t>(kMaxLongNameEntries)) return out;
  // Nothing of the run lies before the parts read: the name may go on there.
  const bool open = used == n && !startKnown;

  const size_t first = FirstAliasChar(text);
  if (first == text.size()) return out;
  if (deleted) {
    const int b = FirstByteForChecksum(shortEntry, checksum);
    if (b < 0 || !AliasByteFits(static_cast<uint8_t>(b), text[first])) return out;
  }
  if (!end) {
    // A live name without its end flag is cut; a deleted one whose first
    // part is full ends there when its 8.3 extension is the first three
    // characters of a longer extension of the name.
    if (deleted && AliasExtensionFits(shortEntry, text, false)) {
      end = true;
    } else {
      if (open) out.kind = Kind::kCut;
      return out;
    }
  } else if (deleted && joined && !AliasExtensionFits(shortEntry, text, false)) {
    return out;
  }
  out.kind = Kind::kWhole;
  out.entries = static_cast<int>(used);
  out.name = Utf16ToUtf8(text);
  return out;
}

}  // namespace aq
