// SOURCE arguments of the command line: an image file, a partition of a
// whole-disk image file (IMAGE:N), a block-device node (a partition node is
// read through its whole disk at its absolute sectors) or disk:N[:START:COUNT].
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "device/sector_source.h"

namespace aq {

struct SourceSpec {
  std::string text;            // as the user wrote it
  bool isImage = false;        // image file (read from sector 0, or from its partition's start)
  std::filesystem::path path;  // image file, or the whole-disk node
  int driveNumber = -1;        // drives: number in the drive registry
  int imagePartition = 0;      // images: the partition number of IMAGE:N, 0 for the whole file
  uint64_t startSector = 0;    // drives and image partitions: absolute start of the range
  uint64_t sectorCount = 0;    // drives: 0 = to the end of the disk; image partitions: its length
};

// Parses and checks a SOURCE; on failure returns false with a reason.
bool ResolveSourceSpec(const std::string& text, SourceSpec& out, std::string& reason);

// Opens the source's sectors for reading (the whole disk for drives).
int OpenSource(const SourceSpec& src, SectorSource& out);

// True when files written into folder (made later, if it does not exist yet)
// could land on the part of its medium the source reads.
bool FolderLiesOnSource(const SourceSpec& src, const std::filesystem::path& folder);

// Image key stored in the records of an image source (as the workflow does).
inline constexpr char16_t kFirstImageKey = 1001;



}  // namespace aq
