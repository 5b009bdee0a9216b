// The rescue copy over media held in memory with unreadable and weak
// sectors: the image holds every readable byte and zeros elsewhere, the map
// lists exactly the bad sectors, failed reads stay few, and a copy stopped
// anywhere and continued from its saved map ends as an uninterrupted one.
#include "device/rescue_copy.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/errors.h"
#include "support/test_support.h"

namespace aq {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kSector = 512;

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Range {
  uint64_t first, count;
};

// A medium in memory whose weak sectors fail their first reads, counting
// the reads that fail.
class FlakySource final : public SectorSource {
 public:
  FlakySource(std::vector<uint8_t> bytes, const std::vector<Range>& bad, const std::vector<Range>& weak, int fails)
      : inner_(std::move(bytes)) {
    totalSectors = inner_.totalSectors;
    for (const Range& r : bad) inner_.AddBadRange(r.first, r.count);
    for (const Range& r : weak) {
      for (uint64_t s = r.first; s < r.first + r.count; ++s) weak_[s] = fails;
    }
  }
  bool IsOpen() const override { return true; }
  int ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& got) override {
    // A weak sector stops the read where it lies, and uses up one failure.
    for (uint64_t s = offset / kSector; s * kSector < offset + length; ++s) {
      auto it = weak_.find(s);
      if (it == weak_.end() || it->second == 0) continue;
      --it->second;
      const size_t before = static_cast<size_t>(std::max(s * kSector, offset) - offset);
      int rc = inner_.ReadBytes(offset, buffer, before, got);
      ++failedReads;
      return rc == kOk ? kErrReadFault : rc;
    }
    const int rc = inner_.ReadBytes(offset, buffer, length, got);
    if (rc != kOk) ++failedReads;
    return rc;
  }
  int MapBytes(uint64_t, size_t, MappedView&) override { return kErrReadFault; }

  int failedReads = 0;

 private:
  MemorySectorSource inner_;
  std::map<uint64_t, int> weak_;
};

struct CopyResult {
  int rc = -1;
  std::vector<uint8_t> image;
  RescueMap map;
};

// Copies the whole source into dir/out.img, its map saved to dir/out.img.map
// (continued from there when present); stopAfter > 0 stops before that read.
CopyResult Copy(SectorSource& source, const fs::path& dir, const RescueOptions& options, int stopAfter = 0) {
  CopyResult r;
  const fs::path image = dir / "out.img", mapPath = dir / "out.img.map";
  r.map = RescueMap(source.totalSectors * kSector);
  std::string reason;
  const bool continuing = fs::exists(mapPath);
  if (continuing) {
    EXPECT_EQ(LoadRescueMap(mapPath, r.map, reason), 0) << reason;
  }
  File out;
  EXPECT_EQ(out.Open(image, continuing ? OpenMode::kReadWrite : OpenMode::kCreateAlways), 0);
  RescueJob job;
  job.source = &source;
  job.image = &out;
  job.map = &r.map;
  job.mapPath = mapPath;
  int steps = 0;
  RescueHooks hooks;
  hooks.shouldStop = [&] { return stopAfter > 0 && ++steps >= stopAfter; };
  RescueFailure failure;
  r.rc = RunRescue(job, options, hooks, failure);
  out.Close();
  r.image = test::ReadFileBytes(image);
  return r;
}

// The map a copy must end with: everything rescued but the bad sectors.
std::vector<RescueArea> ExpectedAreas(uint64_t sectors, const std::vector<Range>& bad) {
  RescueMap map(sectors * kSector);
  map.Mark(0, sectors * kSector, RescueStatus::kFinished);
  for (const Range& r : bad) map.Mark(r.first * kSector, r.count * kSector, RescueStatus::kBadSector);
  return map.Areas();
}

// The source's bytes with the bad sectors as zeros, as long as the image
// has grown (a copy that ends on a bad sector leaves the file shorter; the
// caller extends it).
void ExpectImage(const std::vector<uint8_t>& image, std::vector<uint8_t> source, const std::vector<Range>& bad) {
  for (const Range& r : bad) std::fill_n(source.begin() + r.first * kSector, r.count * kSector, 0);
  source.resize(image.size());
  EXPECT_TRUE(image == source);
}

TEST(RescueCopy, RescuesEverythingReadableAndListsExactlyTheBadSectors) {
  constexpr uint64_t kSectors = 16384;  // 8 MiB
  const auto bytes = RandomBytes(kSectors * kSector, 7);
  std::vector<Range> many;
  for (uint64_t s = 37; s < 9000; s += 611) many.push_back({s, 1 + s % 5});
  struct Case {
    const char* name;
    std::vector<Range> bad;
  } cases[] = {
      {"healthy", {}},
      {"one bad area", {{4096, 64}}},
      {"many small areas", many},
      {"the first sector", {{0, 1}}},
      {"the last sector", {{kSectors - 1, 1}}},
      {"an area across piece boundaries", {{2040, 20}}},
      {"an area larger than the skips (3 MiB)", {{6000, 6144}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FlakySource source(bytes, c.bad, {}, 0);
    RescueOptions options;
    options.retries = 1;
    const CopyResult r = Copy(source, dir.path(), options);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.map.Areas(), ExpectedAreas(kSectors, c.bad));
    EXPECT_EQ(r.map.currentPhase, RescuePhase::kFinished);
    ExpectImage(r.image, bytes, c.bad);
    // The saved map says the same.
    RescueMap saved;
    std::string reason;
    ASSERT_EQ(LoadRescueMap(dir / "out.img.map", saved, reason), 0) << reason;
    EXPECT_EQ(saved.Areas(), r.map.Areas());
    // Each bad sector is read alone twice (scraped, retried); the large
    // reads fail a few times per area and about once per 32 KiB of it (the
    // skips of a medium this small are short, and what they passed over is
    // read again), never once per sector.
    uint64_t bound = 0;
    for (const Range& b : c.bad) bound += 2 * b.count + b.count * kSector / 32768 + 12;
    EXPECT_LE(static_cast<uint64_t>(source.failedReads), bound);
  }
}

TEST(RescueCopy, RetryPassesRescueWeakSectors) {
  constexpr uint64_t kSectors = 4096;
  const auto bytes = RandomBytes(kSectors * kSector, 11);
  const std::vector<Range> bad = {{1000, 8}};
  const std::vector<Range> weak = {{500, 4}, {1008, 2}, {3000, 1}};
  // Each weak sector fails more reads than the copy, trimming and scraping
  // give it, so only retry passes can rescue it.
  constexpr int kFails = 4;
  struct Case {
    int retries;
    bool rescued;
  } cases[] = {{0, false}, {1, false}, {kFails, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("retries " + std::to_string(c.retries));
    TempDir dir;
    FlakySource source(bytes, bad, weak, kFails);
    RescueOptions options;
    options.retries = c.retries;
    const CopyResult r = Copy(source, dir.path(), options);
    ASSERT_EQ(r.rc, 0);
    std::vector<Range> unreadable = bad;
    if (!c.rescued) unreadable.insert(unreadable.end(), weak.begin(), weak.end());
    EXPECT_EQ(r.map.Areas(), ExpectedAreas(kSectors, unreadable));
    ExpectImage(r.image, bytes, unreadable);
  }
}

TEST(RescueCopy, StoppedAnywhereAndContinuedEqualsUninterrupted) {
  constexpr uint64_t kSectors = 16384;
  const auto bytes = RandomBytes(kSectors * kSector, 13);
  const std::vector<Range> bad = {{0, 2}, {2047, 3}, {5000, 300}, {9000, 1}, {kSectors - 4, 4}};
  RescueOptions options;
  options.retries = 2;
  TempDir whole;
  FlakySource wholeSource(bytes, bad, {}, 0);
  const CopyResult want = Copy(wholeSource, whole.path(), options);
  ASSERT_EQ(want.rc, 0);
  ASSERT_EQ(want.map.Areas(), ExpectedAreas(kSectors, bad));
  // Stops in the copying pass, in the trimming, the scraping and the retries.
  for (int stopAfter : {1, 3, 9, 20, 40, 200, 400, 700, 950}) {
    SCOPED_TRACE("stopped before read " + std::to_string(stopAfter));
    TempDir dir;
    FlakySource source(bytes, bad, {}, 0);
    const CopyResult first = Copy(source, dir.path(), options, stopAfter);
    ASSERT_EQ(first.rc, kCancelCode);
    const CopyResult second = Copy(source, dir.path(), options);
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.map.Areas(), want.map.Areas());
    EXPECT_TRUE(second.image == want.image);
    // A continued copy never reads a rescued area again: the failed reads
    // of both runs are no more than the uninterrupted run's and the retry
    // passes of a stop inside the retries.
    EXPECT_LE(source.failedReads, wholeSource.failedReads + 2 * 310);
  }
}

TEST(RescueCopy, ImagesWithAMapReadAsTheMediumDid) {
  TempDir dir;
  const auto bytes = RandomBytes(64 * kSector, 17);
  test::WriteFileBytes(dir / "img", bytes);
  RescueMap map(64 * kSector);
  map.Mark(0, 64 * kSector, RescueStatus::kFinished);
  map.Mark(10 * kSector, 2 * kSector, RescueStatus::kBadSector);
  map.Mark(40 * kSector, 8 * kSector, RescueStatus::kNonTried);
  map.Mark(48 * kSector, 1 * kSector, RescueStatus::kNonScraped);
  ASSERT_EQ(SaveRescueMapAtomically(dir / "img.map", map), 0);
  std::shared_ptr<SectorSource> src;
  ASSERT_EQ(OpenSharedImage(dir / "img", src), 0);
  const std::vector<UnreadableArea> want = {{10 * kSector, 2 * kSector}, {40 * kSector, 9 * kSector}};
  EXPECT_EQ(src->UnreadableAreas(), want);
  std::vector<uint8_t> buf(64 * kSector);
  struct Case {
    uint64_t start, count;
    int rc, sectorsRead;
  } cases[] = {{0, 10, kOk, 10}, {0, 12, kErrReadFault, 10}, {11, 1, kErrReadFault, 0},
               {12, 28, kOk, 28}, {30, 30, kErrReadFault, 10}, {49, 15, kOk, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    int got = -1;
    EXPECT_EQ(ReadSectors(static_cast<int>(c.count), *src, buf.data(), c.start, 512, got), c.rc);
    EXPECT_EQ(got, c.sectorsRead);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got * kSector, bytes.begin() + c.start * kSector));
    MappedView view;
    EXPECT_EQ(MapSectors(*src, c.start, c.count, 512, view) == kOk, c.rc == kOk);
  }
  // A map that does not parse: the image reads as it is, and the reason is told.
  test::WriteFileBytes(dir / "img.map", {'x', '\n'});
  std::string problem;
  EXPECT_TRUE(ImageMapAreas(dir / "img", problem).empty());
  EXPECT_NE(problem.find("img.map"), std::string::npos) << problem;
  ASSERT_EQ(OpenSharedImage(dir / "img", src), 0);
  int got = 0;
  EXPECT_EQ(ReadSectors(64, *src, buf.data(), 0, 512, got), kOk);
  EXPECT_EQ(got, 64);
}

}  // namespace
}  // namespace aq
