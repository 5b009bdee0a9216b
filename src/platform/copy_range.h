// In-kernel copy of a byte range from one open file to another, so that a
// copy between two files need not pass every byte through user memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace aq {

// Copies up to count bytes from `from` at fromOffset to `to` at toOffset
// (copy_file_range); neither file position moves. 0 with copied = bytes
// copied (fewer than count at the end of the source, which the caller reads
// through its own path to learn why). 50 (not supported) when the kernel
// cannot copy between these two handles (block devices, pipes, different
// file-system kinds on older kernels); any other value is the mapped error.
[[nodiscard]] int CopyFileRange(File& from, uint64_t fromOffset, File& to, uint64_t toOffset, size_t count, size_t& copied);

}  // namespace aq
