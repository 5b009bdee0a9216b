// Plausibility tests that decide whether 32 bytes, or a whole block, read as
// real FAT directory entries. The folder walk skips entries that fail them;
// the formatted and deep scans use them to recognise directory sectors found
// anywhere on a medium.
#pragma once

#include <cstdint>
#include <span>

namespace aq {

// True when the first 32 bytes of entry look like a real directory entry
// (a "." and ".." pair always does). The bytes after the entry, when the span
// holds them, are read for the pair test; a span shorter than 32 bytes fails.
bool IsPlausibleEntry(std::span<const uint8_t> entry);

// True when the first 64 bytes hold the "." and ".." entries of one folder:
// both folders of size 0 named "." and "..", with equal creation time,
// access date and write time.
bool IsDotPair(std::span<const uint8_t> entries);

// True when a whole block (sector or cluster) reads as directory entries:
// every entry up to the first free one is plausible and well formed, long
// names carry one checksum that matches their short entry, and everything
// after the first free entry is zero. A block shorter than one entry passes.
bool IsDirectoryBlock(std::span<const uint8_t> block);

}  // namespace aq
