// The 32-byte FAT directory entry and the long-name entries before it:
// field access, names (as UTF-8) and times (as FILETIME).
//
// Short entry: 0 name (8, space-padded; 0x00 ends the folder, 0xE5 marks a
// deleted entry), 8 extension (3), 11 attributes, 12 case flags, 13 creation
// hundredths, 14 creation time, 16 creation date, 18 access date, 20 high
// word of the first cluster (FAT32), 22 write time, 24 write date, 26 low word
// of the first cluster, 28 size. Times: hour bits 11-15, minute 5-10,
// seconds / 2 in 0-4; dates: year - 1980 bits 9-15, month 5-8, day 0-4; both
// are local time and are converted as they stand.
// Long-name entry: 0 sequence number (0x40 on the entry holding the end of
// the name, 0xE5 when deleted), UTF-16 characters at 1-10, 14-25 and 28-31,
// attributes 0x0F at 11, the short name's checksum at 13, 0 at 26-27.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace aq {

inline constexpr size_t kFatEntryBytes = 32;
inline constexpr uint8_t kFatDeletedMark = 0xE5;

enum : uint8_t {
  kFatAttrReadOnly = 0x01,
  kFatAttrHidden = 0x02,
  kFatAttrSystem = 0x04,
  kFatAttrVolumeLabel = 0x08,
  kFatAttrFolder = 0x10,
  kFatAttrArchive = 0x20,
  kFatAttrLongName = 0x0F,
};

// The fields of one short entry, decoded from its 32 bytes.
struct FatDirEntry {
  uint8_t name[11] = {};  // base name and extension as stored
  uint8_t attributes = 0;
  uint8_t createHundredths = 0;
  uint16_t createTime = 0;
  uint16_t createDate = 0;
  uint16_t accessDate = 0;
  uint16_t clusterHigh = 0;
  uint16_t writeTime = 0;
  uint16_t writeDate = 0;
  uint16_t clusterLow = 0;
  uint32_t size = 0;

  bool IsEnd() const { return name[0] == 0; }
  bool IsDeleted() const { return name[0] == kFatDeletedMark; }
  bool IsLongName() const { return attributes == kFatAttrLongName; }
  bool IsVolumeLabel() const { return attributes == kFatAttrVolumeLabel; }
  bool IsFolder() const { return !IsLongName() && (attributes & kFatAttrFolder) != 0; }
  // (high << 16) | low on FAT32; the low word alone on FAT12/16.
  uint32_t FirstCluster(bool isFat32) const {
    return isFat32 ? (uint32_t{clusterHigh} << 16) | clusterLow : clusterLow;
  }
};

// Decodes the first 32 bytes of entry; false (out untouched) when fewer remain.
bool ReadFatDirEntry(std::span<const uint8_t> entry, FatDirEntry& out);

// The 8.3 name: base name without trailing spaces, for a file "." and the
// extension (without trailing spaces) when the extension's first byte is not
// a space; a folder's extension bytes are ignored. Letters are shown lower
// case; bytes from 0x80 are code page 437. A deleted entry's first byte shows
// as "!" (a stored 0x05 stands for a first byte 0xE5). Empty for a short span.
std::string ShortName(std::span<const uint8_t> entry, bool isFolder);

// The long-name checksum of the 11 name bytes (0 for a shorter span).
uint8_t ShortNameChecksum(std::span<const uint8_t> name11);

// True when one of the 11 name bytes is below 0x20, a lower-case ASCII
// letter, or one of \ / : * ? " < > | and "." (bytes from 0x80 are allowed).
// A span shorter than 11 bytes counts as invalid.
bool HasInvalidShortNameChar(std::span<const uint8_t> entry);

// FILETIME of a FAT date and time (local, unconverted), with extra
// milliseconds; 0 when the fields name no real calendar time.
uint64_t FatTimeToFileTime(uint16_t date, uint16_t time, uint32_t milliseconds);
// Creation time with its hundredths (byte 13: 0-199, whole seconds above 99).
uint64_t DecodeCreationTime(std::span<const uint8_t> entry);
// Last-access date at 00:00:00.
uint64_t DecodeAccessDate(std::span<const uint8_t> entry);
// Last-write date and time.
uint64_t DecodeWriteTime(std::span<const uint8_t> entry);

// The longest run of long-name entries: 20 entries of 13 characters hold the
// longest name (255 characters and its terminating 0).
inline constexpr int kMaxLongNameEntries = 20;

// Collects the long-name entries met before a short entry. They come last part
// first; each is stored 13 characters before the previous one, and the name is
// read from the last-stored part up to the first 0 character. Sequence numbers
// and checksums are not compared here (adjacency is trusted).
class LongNameAssembler {
 public:
  static constexpr int kCapacity = kMaxLongNameEntries * 13;

  // Adds one long-name entry. False when it would be a 21st entry in a row:
  // no name is that long, so the entries around it are not to be trusted.
  bool Add(std::span<const uint8_t> entry);
  // Entries collected since the last Take or Reset.
  int entryCount() const { return (kCapacity - index_) / 13; }
  // Checksum byte (13) of the first entry of the run, 0 without one.
  uint8_t checksum() const { return checksum_; }
  // The collected name as UTF-8 (empty without entries); starts over.
  std::string Take();
  void Reset() {
    index_ = kCapacity;
    checksum_ = 0;
  }

 private:
  char16_t chars_[kCapacity] = {};
  int index_ = kCapacity;
  uint8_t checksum_ = 0;
};

// The name held by consecutive long-name entries in disk order (a whole
// span of 32-byte entries); empty when there are none or too many.
std::string AssembleLongName(std::span<const uint8_t> entries);

// What the long-name entries met right before a short entry say of its name.
struct LongNameOfEntry {
  enum class Kind {
    kNone,   // no long name of this entry: it is known by its 8.3 name
    kWhole,  // the whole long name
    kCut,    // the entries next to the short entry belong to it and reach back
             // to the start of the run without the part that ends the name:
             // that part lies before the run (in another sector), or is lost
  };
  Kind kind = Kind::kNone;
  int entries = 0;   // long-name entries, counted back from the short entry, that hold the name (kWhole)
  std::string name;  // kWhole only
};

// Reads the long name of shortEntry from run, the long-name entries right
// before it in disk order (a whole number of 32-byte entries, possibly
// none), walking back from the short entry. The entries of one name share
// the checksum of its 8.3 name and come last part first; the part holding
// the name's end is its first entry.
//
// A live name is checked by its checksum and sequence numbers, and its
// first entry carries the end flag. Deletion marks every entry's first
// byte, so a deleted name's checksum is taken from its entries, and the one
// first byte of the 8.3 name that gives it must be the 8.3 form of the long
// name's first character. A deleted part holding the name's end holds its
// terminating 0 or the padding after it; when the name fills its entries
// exactly, its first part is full, and the name ends with the part that
// brings it to the 8.3 name's extension (a part of the same checksum before
// that one is another name's; a name that never gets there may be the middle
// of a longer one).
//
// startKnown: the entry before run (or the piece the run begins) is known not
// to belong to this name, so a name that reaches back to run's start began
// there. joined: the run was put together from two sectors; a deleted name
// must then also show the 8.3 extension of its alias.
LongNameOfEntry ReadLongName(std::span<const uint8_t> run, std::span<const uint8_t> shortEntry, bool startKnown,
                             bool joined = false);

// Whether a deleted long-name entry can be the part that ends its name: it
// holds the terminating 0 or the padding after it. A live entry says so with
// its end flag.
bool HoldsNameEnd(std::span<const uint8_t> entry);

}  // namespace aq
