// What the user names as the medium to read (a SOURCE of the command line):
// an image file, a partition of a whole-disk image file (IMAGE:N), a
// block-device node (a partition node is read through its whole disk at its
// absolute sectors) or disk:N[:START:COUNT]. Resolved and checked once, then
// opened once; every engine of a scan reads the one source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "device/sector_source.h"

namespace aq {

struct SourceAddress {
  std::string text;            // as the user wrote it
  bool isImage = false;        // image file (read from sector 0, or from its partition's start)
  std::filesystem::path path;  // image file, or the whole-disk node
  int driveNumber = -1;        // drives: number in the drive registry
  int imagePartition = 0;      // images: the partition number of IMAGE:N, 0 for the whole file
  uint64_t startSector = 0;    // drives and image partitions: absolute start of the range
  uint64_t sectorCount = 0;    // drives: 0 = to the end of the disk; image partitions: its length
  // The letter or key the records of this source carry, when the caller
  // numbers its sources itself (the desktop program's disk list); 0 = the default.
  char16_t key = 0;
};

// Image key stored in the records of an image source (as the workflow does).
inline constexpr char16_t kFirstImageKey = 1001;
// The letter or key an engine stores into the records of the source.
inline char16_t SourceKeyOf(const SourceAddress& address) {
  if (address.key != 0) return address.key;
  return address.isImage ? kFirstImageKey : char16_t{0};
}

// Parses and checks a SOURCE; on failure false with the reason, in the words
// the command line prints after the source's name.
[[nodiscard]] bool ResolveSourceAddress(const std::string& text, SourceAddress& out, std::string& reason);

// The sectors of an opened source that an address covers, in the source's own
// sectors.
struct SourceRange {
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;  // a drive's range to the end is counted out
  bool whole = false;        // a whole image file (see kWholeSource)
  // The count an engine is opened with.
  uint64_t EngineCount() const { return whole ? kWholeSource : sectorCount; }
};

// Opens the source's sectors for reading (the whole disk for drives), to be
// shared by every engine that reads it.
[[nodiscard]] int OpenSource(const SourceAddress& address, std::shared_ptr<SectorSource>& out, SourceRange& range);

// True when files written into folder (made later, if it does not exist yet)
// could land on the part of its medium the source reads.
bool FolderLiesOnSource(const SourceAddress& address, const std::filesystem::path& folder);

}  // namespace aq
