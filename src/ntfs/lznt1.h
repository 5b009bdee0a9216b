// LZNT1, the compression NTFS applies to the compression units of a
// compressed attribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/byte_view.h"

namespace aq {

// Uncompressed bytes each chunk stands for.
inline constexpr size_t kLznt1ChunkBytes = 4096;

// Decompresses a sequence of LZNT1 chunks into out (normally one compression
// unit, 16 clusters). Chunk k fills out[4096 k, 4096 (k + 1)); a chunk that
// yields fewer bytes, and everything after the last chunk (a 0 header or the
// end of the input), reads as zeros. 13 (invalid data) when a chunk reaches
// past the input, a back-reference points before the chunk's start, or a
// chunk yields more than 4096 bytes; out is then unspecified.
[[nodiscard]] int DecompressLznt1(ByteView in, std::span<uint8_t> out);

}  // namespace aq
