#include "signature/fat_directory_block.h"

#include <cstring>

#include "platform/byte_view.h"

namespace aq::fatdir {
namespace {

constexpr size_t kEntryBytes = 32;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kReadOnly = 0x01;
constexpr uint8_t kVolumeLabel = 0x08;
constexpr uint8_t kLongName = 0x0F;
constexpr uint8_t kFolder = 0x10;
constexpr uint8_t kArchive = 0x20;
constexpr size_t kMaxLongNameEntries = 18;

// A calendar time decoded from DOS date and time fields.
struct Stamp {
  int year, month, day, hour, minute, second, millisecond;
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Whether the stamp names a real moment (the date and time converters reject
// month 0, day 31 of a short month, second 60 and so on).
bool Converts(const Stamp& s) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (s.month < 1 || s.month > 12 || s.day < 1) return false;
  const int days = kDays[s.month - 1] + (s.month == 2 && IsLeap(s.year) ? 1 : 0);
  return s.day <= days && s.hour <= 23 && s.minute <= 59 && s.second <= 59 && s.millisecond <= 999;
}

Stamp FromDateTime(uint16_t date, uint16_t time) {
  return {1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, time >> 11, (time >> 5) & 0x3F, 2 * (time & 0x1F), 0};
}

// Creation time (time at 14, date at 16) with its hundredths byte at 13
// (0-199: the second half of the 2-second step counts as a whole second).
Stamp CreationStamp(const ByteView& e) {
  Stamp s = FromDateTime(e.le16(16), e.le16(14));
  const int milliseconds = e.u8(13) * 10;
  s.second += milliseconds / 1000;
  s.millisecond = milliseconds % 1000;
  return s;
}
Stamp AccessStamp(const ByteView& e) { return FromDateTime(e.le16(18), 0); }
Stamp WriteStamp(const ByteView& e) { return FromDateTime(e.le16(24), e.le16(22)); }

int Compare(const Stamp& a, const Stamp& b) {
  const int fa[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
  const int fb[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
  for (size_t i = 0; i < 7; ++i) {
    if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
  }
  return 0;
}

// Converts and lies from 1990-01-01 to 2050-01-01 00:00:00, both included.
bool InPlausibleRange(const Stamp& s) {
  static constexpr Stamp kEarliest{1990, 1, 1, 0, 0, 0, 0};
  static constexpr Stamp kLatest{2050, 1, 1, 0, 0, 0, 0};
  return Converts(s) && Compare(s, kEarliest) >= 0 && Compare(s, kLatest) <= 0;
}

bool HasInvalidShortNameChar(const ByteView& e) {
  for (size_t i = 0; i < 11; ++i) {
    const uint8_t c = e.u8(i);
    if (c < 0x20 || (c >= 'a' && c <= 'z')) return true;
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '.':
        return true;
      default:
        break;
    }
  }
  return false;
}

uint8_t ShortNameChecksum(const ByteView& e) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e.u8(i));
  return sum;
}

// Equal as decoded times: two stamps that do not convert are both "no time".
bool SameTime(const Stamp& a, const Stamp& b) {
  const bool ca = Converts(a);
  const bool cb = Converts(b);
  return ca == cb && (!ca || Compare(a, b) == 0);
}

bool SameStamps(const ByteView& a, const ByteView& b) {
  return SameTime(CreationStamp(a), CreationStamp(b)) && SameTime(AccessStamp(a), AccessStamp(b)) &&
         SameTime(WriteStamp(a), WriteStamp(b));
}

// A "." entry followed by a ".." entry of the same folder. Needs 64 bytes;
// an entry without a successor in the block is never the first of a pair.
bool IsDotPair(const ByteView& pair) {
  if (!pair.has(0, 2 * kEntryBytes)) return false;
  const ByteView dot = pair.sub(0, kEntryBytes);
  const ByteView dotdot = pair.sub(kEntryBytes, kEntryBytes);
  return dot.u8(0) == '.' && dot.u8(11) == kFolder && dot.le32(28) == 0 && dotdot.u8(0) == '.' &&
         dotdot.u8(1) == '.' && dotdot.u8(11) == kFolder && dotdot.le32(28) == 0 && SameStamps(dot, dotdot);
}

// e views the entry and whatever follows it in the block.
bool IsPlausibleEntry(const ByteView& e) {
  if (IsDotPair(e)) return true;
  const uint8_t f = e.u8(0);
  const uint8_t a = e.u8(11);
  const uint32_t size = e.le32(28);
  const bool folder = (a & kFolder) != 0;
  const bool clustersZero = e.le16(20) == 0 && e.le16(26) == 0;
  if (!folder && size == 0 && !clustersZero) return false;
  if (a == kVolumeLabel) {
    if (size != 0 || !clustersZero) return false;
  } else if (a != kLongName && (a & kVolumeLabel)) {
    return false;
  }
  if (folder && (a & kReadOnly)) return false;
  if (a & 0xC0) return false;
  if (a == kLongName) {
    if (f != kDeleted && (f & ~0x40) > 18) return false;
  } else {
    if (f != kDeleted && !folder) {
      if (!InPlausibleRange(CreationStamp(e)) || !InPlausibleRange(AccessStamp(e)) ||
          !InPlausibleRange(WriteStamp(e))) {
        return false;
      }
    }
    if (a != kVolumeLabel && HasInvalidShortNameChar(e)) return false;
  }
  if (f != kDeleted && folder && size != 0) return false;
  if (a == kLongName && e.le16(26) != 0) return false;
  if (a == kVolumeLabel || a == kLongName) return true;
  return (a & (kFolder | kArchive)) != 0;
}

// The checks an entry that is not a long-name entry must pass in a block.
// Short-name bytes from 0x80 are single code page 437 letters here, so they
// are not required to come in double-byte pairs.
bool ShortEntryLooksReal(const ByteView& e) {
  const uint8_t a = e.u8(11);
  if (a != kVolumeLabel && !Converts(CreationStamp(e))) return false;
  for (size_t i = 0; i < 11; ++i) {
    const uint8_t c = e.u8(i);
    if (c < 0x20 || c == '.') return false;
  }
  // Within the base name and within the extension, spaces only pad.
  const auto padded = [&e](size_t from, size_t to) {
    bool space = false;
    for (size_t i = from; i < to; ++i) {
      if (e.u8(i) == ' ') space = true;
      else if (space) return false;
    }
    return true;
  };
  return padded(0, 8) && padded(8, 11);
}

// The long-name entry at index i: the entries after it up to its short entry
// carry its checksum, and the short entry (unless deleted) matches it.
bool LongNameChainHolds(const ByteView& block, size_t i, size_t count) {
  const uint8_t checksum = block.u8(i * kEntryBytes + 13);
  for (size_t j = i + 1; j < count && j <= i + kMaxLongNameEntries; ++j) {
    const ByteView next = block.sub(j * kEntryBytes, block.size() - j * kEntryBytes);
    if (!IsPlausibleEntry(next)) return false;
    if (next.u8(11) == kLongName) {
      if (next.u8(13) != checksum) return false;
      continue;
    }
    return next.u8(0) == kDeleted || ShortNameChecksum(next) == checksum;
  }
  return true;
}

}  // namespace

bool IsDirectoryBlock(const uint8_t* block, size_t length) {
  if (!block) return length < kEntryBytes;
  const ByteView b(block, length);
  const size_t count = length / kEntryBytes;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * kEntryBytes;
    // The entry with everything after it, so the dot-pair test may look at
    // the next entry.
    const ByteView e = b.sub(at, length - at);
    if (e.u8(0) == 0x00) {
      if (i == 0) return false;
      for (size_t k = at; k < length; ++k) {
        if (block[k] != 0) return false;
      }
      return true;
    }
    if (!IsPlausibleEntry(e)) return false;
    if (std::memcmp(block + at + 1, block + at + 17, 14) == 0) return false;
    if (e.u8(11) == kLongName) {
      if (!LongNameChainHolds(b, i, count)) return false;
    } else if (!ShortEntryLooksReal(e)) {
      return false;
    }
  }
  return true;
}

}  // namespace aq::fatdir
