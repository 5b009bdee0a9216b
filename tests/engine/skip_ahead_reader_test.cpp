// Reading an area on a failing medium: every readable sector outside the
// bad stretches arrives, the bad stretches are recorded exactly (each one
// alone between good sectors), and the reads spent on a stretch grow with
// the logarithm of its length.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/skip_ahead_reader.h"
#include "support/counting_source.h"

namespace aq {
namespace {

TEST(SkipAheadPolicy, GrowsToTheCapAndShrinksAfterGoodReads) {
  SkipAheadPolicy policy(128, 1024);
  const uint64_t grows[] = {128, 256, 512, 1024, 1024, 1024};
  for (uint64_t expected : grows) EXPECT_EQ(policy.NextSkip(), expected);
  const uint64_t shrinks[] = {512, 256, 128, 128};
  for (uint64_t expected : shrinks) {
    policy.OnGoodRead();
    EXPECT_EQ(policy.skip(), expected);
  }
  // A cap that is not a power of two of the first skip is still reached, never passed.
  SkipAheadPolicy odd(128, 1000);
  uint64_t last = 0;
  for (int i = 0; i < 8; ++i) last = odd.NextSkip();
  EXPECT_EQ(last, 1000u);
}

TEST(SkipAheadPolicy, FirstSkipAndCapFollowTheMedium) {
  struct Case {
    uint64_t sectors;
    uint32_t sectorSize;
    uint64_t first, cap;
  };
  const Case cases[] = {
      {1000, 512, 128, 32768},                                 // small: the 16 MiB floor
      {(10ull << 30) / 512, 512, 128, (10ull << 30) / 512 / 100},  // 1 % of 10 GiB
      {(1ull << 40) / 512, 512, 128, (1ull << 30) / 512},      // 1 TiB: the 1 GiB ceiling
      {(1ull << 40) / 4096, 4096, 16, (1ull << 30) / 4096},
      {0, 0, 128, 32768},                                      // nonsense sizes read as 512
  };
  for (const Case& c : cases) {
    const SkipAheadPolicy p = SkipAheadPolicy::ForMedium(c.sectors, c.sectorSize);
    EXPECT_EQ(p.firstSkip(), c.first) << c.sectors;
    EXPECT_EQ(p.cap(), c.cap) << c.sectors;
  }
}

constexpr uint64_t kSectors = 24 * 2048;  // a 24 MiB medium
constexpr uint64_t kChunk = 128;          // 64 KiB pieces, as the scans read

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // first sector, count

struct BadCase {
  const char* name;
  Ranges bad;
  bool exact;  // each stretch stands alone, so its ends are found exactly
};

const BadCase kBadCases[] = {
    {"one sector", {{5000, 1}}, true},
    {"the first sector", {{0, 1}}, true},
    {"the last sectors", {{kSectors - 10, 10}}, true},
    {"one whole piece", {{8192, 128}}, true},
    {"16 MiB", {{10000, 32768}}, true},
    {"everything after a point", {{20000, kSectors - 20000}}, true},
    {"several small ones", {{1000, 1}, {2000, 3}, {4000, 200}, {9000, 1}}, true},
    {"two close together", {{3000, 10}, {3050, 10}}, false},
};

TEST(SkipAheadReader, PassesOverBadStretchesWithFewReads) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(kSectors * 512);
    for (uint64_t s = 0; s < kSectors; ++s) std::memcpy(&bytes[s * 512], &s, sizeof s);
    auto memory = std::make_shared<MemorySectorSource>(std::move(bytes));
    for (const auto& [first, count] : c.bad) memory->AddBadRange(first, count);
    test::ReadCountingSource source(memory);

    UnreadableAreas areas;
    SkipAheadReader reader(source, 512, &areas);
    std::vector<uint8_t> buffer(kChunk * 512);
    std::vector<bool> arrived(kSectors, false);
    uint64_t at = 0, steps = 0;
    while (at < kSectors) {
      ASSERT_LT(++steps, kSectors) << "no progress at " << at;
      const AreaPiece piece = reader.Read(at, kChunk, kSectors, buffer.data());
      for (uint64_t i = 0; i < piece.arrived; ++i) {
        uint64_t stamp = 0;
        std::memcpy(&stamp, &buffer[i * 512], sizeof stamp);
        ASSERT_EQ(stamp, at + i);  // the right bytes, not a stale buffer
        arrived[at + i] = true;
      }
      at += piece.arrived + piece.unreadable;
    }
    EXPECT_EQ(at, kSectors);

    // Every sector either arrived or is recorded, never both; every bad
    // sector is recorded.
    std::vector<bool> bad(kSectors, false);
    for (const auto& [first, count] : c.bad) {
      for (uint64_t s = first; s < first + count; ++s) bad[s] = true;
    }
    uint64_t mismatches = 0;
    for (uint64_t s = 0; s < kSectors; ++s) {
      const bool recorded = areas.Overlaps(s, 1);
      if (recorded == arrived[s] || (bad[s] && !recorded)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
    if (c.exact) {
      Ranges got;
      for (const auto& a : areas.Areas()) got.emplace_back(a.firstSector, a.sectorCount);
      EXPECT_EQ(got, c.bad);
    }
    // Logarithmic: a few reads per stretch, where reading on piece by
    // piece would fail once for every 64 KiB of it.
    uint64_t bound = 0;
    for (const auto& [first, count] : c.bad) bound += 2 * std::bit_width(count) + 4;
    EXPECT_LE(source.failedReads, bound);
    EXPECT_EQ(reader.failedReads(), source.failedReads);
  }
}

// A read beyond the source's end (a volume claiming more than its image
// holds) is no medium error: passed over, nothing recorded.
TEST(SkipAheadReader, BeyondTheSourceIsNotUnreadable) {
  MemorySectorSource source(std::vector<uint8_t>(100 * 512));
  UnreadableAreas areas;
  SkipAheadReader reader(source, 512, &areas);
  std::vector<uint8_t> buffer(kChunk * 512);
  const AreaPiece piece = reader.Read(90, kChunk, 300, buffer.data());
  EXPECT_EQ(piece.arrived, 0u);
  EXPECT_EQ(piece.arrived + piece.unreadable, kChunk);
  EXPECT_EQ(areas.Count(), 0u);
  EXPECT_EQ(reader.failedReads(), 0u);
}

}  // namespace
}  // namespace aq
