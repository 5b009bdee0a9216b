#include "engine/fat_entry_checks.h"

#include <algorithm>
#include <cstring>

#include "engine/fat_dir_entry.h"
#include "platform/clock.h"

namespace aq {
namespace {

// A live file's dates must be well formed (month, day, hour, minute and
// second in range: random bytes rarely are, three times over); every year the
// field can hold is a real one. A camera without a clock writes 1980-01-01,
// the first day the field encodes, and its photos are what people come for.
const uint64_t kEarliest = CalendarToFileTime(1980, 1, 1, 0, 0, 0);
const uint64_t kLatest = CalendarToFileTime(2107, 12, 31, 23, 59, 59) + 9999999;

bool InRange(uint64_t t) { return t != 0 && t >= kEarliest && t <= kLatest; }

bool IsAllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The checks a short (not long-name) entry must pass inside a directory block
// beyond IsPlausibleEntry.
bool IsWellFormedShortEntry(std::span<const uint8_t> e, const FatDirEntry& d) {
  // Single bytes from 0x80 are code page 437 letters ("CAF\x90" is "CAFÉ"), so
  // they are not required to come in pairs.
  if (!d.IsVolumeLabel() && DecodeCreationTime(e) == 0) return false;
  for (size_t i = 0; i < 11; ++i) {
    if (e[i] < 0x20 || e[i] == '.') return false;
  }
  // Names are space-padded: nothing but spaces after the first space, within
  // the base name and within the extension. A volume label is free text of
  // 11 characters ("NO NAME", "AQ FAT16") and may hold spaces anywhere.
  if (d.IsVolumeLabel()) return true;
  auto padded = [&](size_t from, size_t len) {
    bool space = false;
    for (size_t i = from; i < from + len; ++i) {
      if (e[i] == ' ') {
        space = true;
      } else if (space) {
        return false;
      }
    }
    return true;
  };
  return padded(0, 8) && padded(8, 3);
}

}  // namespace

bool IsDotPair(std::span<const uint8_t> e) {
  if (e.size() < 2 * kFatEntryBytes) return false;
  FatDirEntry dot;
  FatDirEntry dotdot;
  ReadFatDirEntry(e, dot);
  ReadFatDirEntry(e.subspan(kFatEntryBytes), dotdot);
  if (e[0] != '.' || dot.attributes != kFatAttrFolder || dot.size != 0) return false;
  if (e[32] != '.' || e[33] != '.' || dotdot.attributes != kFatAttrFolder || dotdot.size != 0) return false;
  return dot.createTime == dotdot.createTime && dot.createDate == dotdot.createDate &&
         dot.accessDate == dotdot.accessDate && dot.writeTime == dotdot.writeTime &&
         dot.writeDate == dotdot.writeDate;
}

bool IsPlausibleEntry(std::span<const uint8_t> e) {
  FatDirEntry d;
  if (!ReadFatDirEntry(e, d)) return false;
  if (IsDotPair(e)) return true;
  const uint8_t a = d.attributes;
  const bool longName = a == kFatAttrLongName;
  const bool folder = (a & kFatAttrFolder) != 0;

  if (!folder && d.size == 0 && (d.clusterHigh != 0 || d.clusterLow != 0)) return false;
  if (a == kFatAttrVolumeLabel) {
    if (d.size != 0 || d.clusterHigh != 0 || d.clusterLow != 0) return false;
  } else if (!longName && (a & kFatAttrVolumeLabel) != 0) {
    return false;
  }
  if (folder && (a & kFatAttrReadOnly) != 0) return false;
  if ((a & 0xC0) != 0) return false;

  if (longName) {
    if (!d.IsDeleted() && (e[0] & ~0x40) > kMaxLongNameEntries) return false;
    return e[26] == 0 && e[27] == 0;
  }
  if (!d.IsDeleted() && !folder) {
    if (!InRange(DecodeCreationTime(e)) || !InRange(DecodeAccessDate(e)) || !InRange(DecodeWriteTime(e))) {
      return false;
    }
  }
  if (a != kFatAttrVolumeLabel && HasInvalidShortNameChar(e)) return false;
  if (!d.IsDeleted() && folder && d.size != 0) return false;
  if (a == kFatAttrVolumeLabel) return true;
  return (a & (kFatAttrFolder | kFatAttrArchive)) != 0;
}

bool IsDirectoryBlock(std::span<const uint8_t> block) {
  const size_t n = block.size() / kFatEntryBytes;
  for (size_t i = 0; i < n; ++i) {
    const auto e = block.subspan(i * kFatEntryBytes);
    if (e[0] == 0) return i != 0 && IsAllZero(e);
    if (!IsPlausibleEntry(e)) return false;
    if (std::memcmp(e.data() + 1, e.data() + 17, 14) == 0) return false;
    FatDirEntry d;
    ReadFatDirEntry(e, d);
    if (d.IsLongName()) {
      // The run's entries share one checksum, which must be that of the live
      // short entry that ends the run.
      const uint8_t sum = e[13];
      for (size_t j = i + 1; j < n && j <= i + kMaxLongNameEntries; ++j) {
        const auto f = block.subspan(j * kFatEntryBytes);
        if (!IsPlausibleEntry(f)) return false;
        if (f[11] == kFatAttrLongName) {
          if (f[13] != sum) return false;
          continue;
        }
        if (f[0] != kFatDeletedMark && ShortNameChecksum(f.first(11)) != sum) return false;
        break;
      }
    } else if (!IsWellFormedShortEntry(e, d)) {
      return false;
    }
  }
  return true;
}

}  // namespace aq
