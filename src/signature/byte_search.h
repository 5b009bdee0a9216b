// Exact byte searches used to find footers and signatures inside chunks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

// The first occurrence of needle in haystack, or null. Null as well for a
// null haystack or needle, an empty needle, and a haystack shorter than the
// needle.
const uint8_t* FindBytes(size_t haystackLength, const uint8_t* haystack, const uint8_t* needle, size_t needleLength);

// The last occurrence of needle in haystack, or null, under the same rules;
// used for footers expected near the end of a chunk.
const uint8_t* FindBytesLast(size_t haystackLength, const uint8_t* haystack, const uint8_t* needle,
                             size_t needleLength);

}  // namespace aq
