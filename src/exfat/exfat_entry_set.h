// exFAT directory entry sets: a file entry (0x85, 0x05 once deleted), its
// stream extension (0xC0 / 0x40) and its name entries (0xC1 / 0x41), checked
// by the set checksum before anything in them is believed. Decoding works on
// bytes already read; times come out as FILETIME in UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/byte_view.h"

namespace aq {

inline constexpr size_t kExfatEntryBytes = 32;
inline constexpr uint8_t kExfatFileEntry = 0x85;
inline constexpr uint8_t kExfatStreamEntry = 0xC0;
inline constexpr uint8_t kExfatNameEntry = 0xC1;
inline constexpr uint8_t kExfatBitmapEntry = 0x81;
inline constexpr uint8_t kExfatInUse = 0x80;
inline constexpr uint16_t kExfatAttrFolder = 0x10;
// A name has at most 255 characters, 15 per name entry.
inline constexpr uint32_t kExfatMaxNameChars = 255;
inline constexpr uint32_t kExfatNameCharsPerEntry = 15;
// The largest folder exFAT allows (256 MiB).
inline constexpr uint64_t kExfatMaxFolderBytes = uint64_t{256} << 20;

// Stream extension flags (byte 1).
inline constexpr uint8_t kExfatNoFatChain = 0x02;

struct ExfatEntrySet {
  bool deleted = false;          // every entry has its in-use bit clear
  uint32_t entryCount = 0;       // entries of the set: 1 + secondary count
  uint16_t attributes = 0;       // file entry byte 4
  uint64_t created = 0;          // FILETIME, UTC (0 when the stamp is no date)
  uint64_t modified = 0;
  uint64_t accessed = 0;
  uint8_t streamFlags = 0;       // stream byte 1
  uint64_t validBytes = 0;       // stream byte 8: bytes written; the rest reads as zeros
  uint32_t firstCluster = 0;     // stream byte 20
  uint64_t dataBytes = 0;        // stream byte 24
  std::string name;              // UTF-8

  bool IsFolder() const { return (attributes & kExfatAttrFolder) != 0; }
  bool NoFatChain() const { return (streamFlags & kExfatNoFatChain) != 0; }
};

enum class ExfatSetParse {
  kOk,
  kNotASet,    // the entry at the offset is no file entry
  kTruncated,  // the set runs past the bytes given (read more and try again)
  kBad,        // a file entry whose set is damaged: counts, types, name length or checksum
};

// The set checksum of entryCount entries at the start of set, with the
// in-use bit of every entry's type taken as set (a deleted set keeps the
// checksum it had while it was live). set must hold entryCount x 32 bytes.
uint16_t ExfatSetChecksum(const ByteView& set, uint32_t entryCount);

// Decodes the entry set whose file entry lies at offset of area.
ExfatSetParse ParseExfatEntrySet(const ByteView& area, size_t offset, ExfatEntrySet& out);

// FILETIME (UTC) of an exFAT time stamp: the FAT date and time in its high
// and low halves, hundredths 0..199 over the two-second step, and the UTC
// offset byte (bit 7: valid; bits 0..6: signed quarter hours). A stamp
// without a valid offset is local time on the machine that wrote it, taken
// as this machine's. 0 when the stamp is no date.
uint64_t ExfatTimeToFileTime(uint32_t stamp, uint8_t hundredths, uint8_t utcOffset);

}  // namespace aq
