// Whether a block of bytes reads as FAT directory entries: the test that lets
// the carver stop at a folder's sectors and the deep scan pick them out.
// It is a pure byte test, kept here so that the signature catalogue does not
// depend on the FAT engines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq::fatdir {

// True when every 32-byte entry of the block is a plausible directory entry
// (long-name chains checked against their short entry), up to an end marker
// followed by zeros only. A block shorter than one entry passes. Reads
// nothing outside [block, block + length).
bool IsDirectoryBlock(const uint8_t* block, size_t length);

}  // namespace aq::fatdir
