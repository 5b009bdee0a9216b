// The list of stretches a scan could not read: merged, sorted, with a total
// that never double-counts and never overflows, bounded in size on a medium
// that fails everywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "engine/unreadable_areas.h"

namespace aq {
namespace {

using Added = std::vector<std::pair<uint64_t, uint64_t>>;  // first sector, count

struct MergeCase {
  const char* name;
  Added added;
  Added expected;
};

const MergeCase kMergeCases[] = {
    {"nothing", {}, {}},
    {"empty areas are ignored", {{10, 0}, {0, 0}}, {}},
    {"sorted whatever the order", {{50, 5}, {10, 5}, {30, 5}}, {{10, 5}, {30, 5}, {50, 5}}},
    {"touching areas join", {{10, 5}, {15, 5}}, {{10, 10}}},
    {"touching from below", {{15, 5}, {10, 5}}, {{10, 10}}},
    {"overlap counts once", {{10, 10}, {15, 10}}, {{10, 15}}},
    {"inside another", {{10, 100}, {20, 5}}, {{10, 100}}},
    {"bridging several", {{10, 5}, {20, 5}, {30, 5}, {12, 20}}, {{10, 25}}},
    {"the same twice", {{7, 3}, {7, 3}}, {{7, 3}}},
    {"a gap of one sector stays", {{10, 5}, {16, 5}}, {{10, 5}, {16, 5}}},
    {"a count past the last sector number is cut", {{UINT64_MAX - 4, UINT64_MAX}}, {{UINT64_MAX - 4, 4}}},
    {"the last sector number joins", {{UINT64_MAX - 8, 4}, {UINT64_MAX - 4, 100}}, {{UINT64_MAX - 8, 8}}},
};

TEST(UnreadableAreas, MergedSortedWithTotals) {
  for (const MergeCase& c : kMergeCases) {
    SCOPED_TRACE(c.name);
    UnreadableAreas areas(4096);
    for (const auto& [first, count] : c.added) areas.Add(first, count);
    Added got;
    uint64_t total = 0;
    for (const auto& a : areas.Areas()) got.emplace_back(a.firstSector, a.sectorCount);
    for (const auto& [first, count] : c.expected) total += count;
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(areas.Count(), c.expected.size());
    EXPECT_EQ(areas.TotalSectors(), total);
    EXPECT_EQ(areas.TotalBytes(), total * 4096);
  }
}

TEST(UnreadableAreas, OverlapsAndHostileSizes) {
  UnreadableAreas areas;
  areas.Add(100, 10);
  struct Probe {
    uint64_t first, count;
    bool overlaps;
  };
  const Probe probes[] = {{0, 100, false},           {0, 101, true},   {109, 1, true},       {110, 5, false},
                          {105, 0, false},           {50, UINT64_MAX, true}, {UINT64_MAX, UINT64_MAX, false},
                          {99, 2, true}};
  for (const Probe& p : probes) EXPECT_EQ(areas.Overlaps(p.first, p.count), p.overlaps) << p.first << "+" << p.count;

  // The whole sector space unreadable: the byte total saturates.
  areas.Add(0, UINT64_MAX);
  EXPECT_EQ(areas.Count(), 1u);
  EXPECT_EQ(areas.TotalSectors(), UINT64_MAX);
  EXPECT_EQ(areas.TotalBytes(), UINT64_MAX);

  areas.Reset(512);
  EXPECT_EQ(areas.Count(), 0u);
  EXPECT_EQ(areas.TotalBytes(), 0u);
}

// A medium failing at every other sector: the list stays bounded, and what
// it drops is only the gaps between areas, which then count as unreadable.
TEST(UnreadableAreas, BoundedOnAMediumFailingEverywhere) {
  UnreadableAreas areas;
  const uint64_t n = UnreadableAreas::kMaxAreas + 1000;
  for (uint64_t i = 0; i < n; ++i) areas.Add(i * 2, 1);
  EXPECT_LE(areas.Count(), UnreadableAreas::kMaxAreas);
  EXPECT_GE(areas.TotalSectors(), n);
  EXPECT_LE(areas.TotalSectors(), 2 * n);
  for (uint64_t i = 0; i < n; i += 997) EXPECT_TRUE(areas.Overlaps(i * 2, 1)) << i;
  const auto list = areas.Areas();
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_GT(list[i].firstSector, list[i - 1].firstSector + list[i - 1].sectorCount);
  }
}

// Filled by the scanning thread while another reads the figures.
TEST(UnreadableAreas, FilledOnOneThreadReadOnAnother) {
  UnreadableAreas areas;
  std::thread writer([&] {
    for (uint64_t i = 0; i < 20000; ++i) areas.Add(i * 3, 2);
  });
  uint64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t now = areas.TotalSectors();
    EXPECT_GE(now, last);
    last = now;
    (void)areas.Areas();
  }
  writer.join();
  EXPECT_EQ(areas.TotalSectors(), 40000u);
  EXPECT_EQ(areas.Count(), 20000u);
}

}  // namespace
}  // namespace aq
