#include "signature/byte_search.h"

#include <cstring>

namespace aq {

// glibc's memmem and memrchr compare many bytes per step; the footers and
// signatures searched for are at most a few dozen bytes, so the cost stays
// linear in the haystack.

const uint8_t* FindBytes(size_t haystackLength, const uint8_t* haystack, const uint8_t* needle, size_t needleLength) {
  if (!haystack || !needle || needleLength == 0 || haystackLength < needleLength) return nullptr;
  return static_cast<const uint8_t*>(::memmem(haystack, haystackLength, needle, needleLength));
}

const uint8_t* FindBytesLast(size_t haystackLength, const uint8_t* haystack, const uint8_t* needle,
                             size_t needleLength) {
  if (!haystack || !needle || needleLength == 0 || haystackLength < needleLength) return nullptr;
  // Candidate starts are [0, limit); each round looks at the last one whose
  // first byte matches, then moves the limit below it.
  size_t limit = haystackLength - needleLength + 1;
  while (limit > 0) {
    const void* hit = ::memrchr(haystack, needle[0], limit);
    if (!hit) return nullptr;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - haystack);
    if (std::memcmp(haystack + at + 1, needle + 1, needleLength - 1) == 0) return haystack + at;
    limit = at;
  }
  return nullptr;
}

}  // namespace aq
