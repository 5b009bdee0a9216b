/*
 * Checks FindBytes and FindBytesLast against a table of haystacks and needles, turning each
 * returned pointer into an offset within the haystack, and checks that a null haystack or needle
 * gives null from both.
 */
#include "signature/byte_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace aq {
namespace {

struct SearchCase {
  const char* name;
  std::string haystack;
  std::string needle;
  long first;  // offset of the first occurrence, -1 for none
  long last;   // offset of the last occurrence, -1 for none
};

// Matches may overlap: in "aaaaa" the last "aaa" starts at 2, not 3; an empty needle finds
// nothing, and a needle cut short at the haystack's end is not a hit.
const SearchCase kCases[] = {
    {"middle", "xx%%EOFyy", "%%EOF", 2, 2},
    {"at the very start", "%%EOF......", "%%EOF", 0, 0},
    {"at the very end", "..........%%EOF", "%%EOF", 10, 10},
    {"two occurrences", "PK\x05\x06..PK\x05\x06.", std::string("PK\x05\x06", 4), 0, 6},
    {"overlapping", "aaaaa", "aaa", 0, 2},
    {"absent", "trailer<<>>", "%%EOF", -1, -1},
    {"needle longer than haystack", "%%EO", "%%EOF", -1, -1},
    {"equal lengths", "%%EOF", "%%EOF", 0, 0},
    {"empty needle", "abc", "", -1, -1},
    {"empty haystack", "", "a", -1, -1},
    {"one byte", "abcabc", "c", 2, 5},
    {"zeros inside", std::string("\0\x07\x0B\0\x07\x0B", 6), std::string("\0\x07\x0B", 3), 0, 3},
    {"near miss at the end", "xxIENDxxIEN", "IEND", 2, 2},
};

TEST(ByteSearch, FirstAndLastOccurrence) {
  for (const SearchCase& c : kCases) {
    // An exact-size heap copy, so that a read past the end shows under ASan.
    const std::vector<uint8_t> hay(c.haystack.begin(), c.haystack.end());
    const auto* n = reinterpret_cast<const uint8_t*>(c.needle.data());
    // A null result becomes -1, as in the table; any other result becomes the pointer's distance
    // from the copy's start.
    const auto offset = [&hay](const uint8_t* hit) { return hit ? static_cast<long>(hit - hay.data()) : -1L; };
    EXPECT_EQ(offset(FindBytes(hay.size(), hay.data(), n, c.needle.size())), c.first) << c.name;
    EXPECT_EQ(offset(FindBytesLast(hay.size(), hay.data(), n, c.needle.size())), c.last) << c.name;
  }
}

// Each call passes a nonzero length, so only the null pointer decides the result.
TEST(ByteSearch, NullBuffersFindNothing) {
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(FindBytes(3, nullptr, bytes, 1), nullptr);
  EXPECT_EQ(FindBytes(3, bytes, nullptr, 1), nullptr);
  EXPECT_EQ(FindBytesLast(3, nullptr, bytes, 1), nullptr);
  EXPECT_EQ(FindBytesLast(3, bytes, nullptr, 1), nullptr);
}

}  // namespace
}  // namespace aq
