// The map of a rescue copy: the mapfile format of GNU ddrescue, read back
// exactly, read by ddrescuelog, and hostile maps refused with a reason.
#include "device/rescue_map.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace aq {
namespace {

using test::Quote;
using test::TempDir;

// Checks how Mark splits and merges areas, clips marks past the end, and how the counters sum the
// result.
TEST(RescueMap, MarkSplitsAndMergesAndCounts) {
  // A new map of 100 sectors starts as one kNonTried area; every later Mark cuts its area out of
  // whatever it covers.
  RescueMap map(100 * 512);
  map.Mark(10 * 512, 5 * 512, RescueStatus::kFinished);
  map.Mark(15 * 512, 5 * 512, RescueStatus::kFinished);  // merges with the one before
  map.Mark(0, 10 * 512, RescueStatus::kBadSector);
  // Areas next to each other with different statuses stay separate: sectors 30-31 and sector 32
  // remain two areas.
  map.Mark(30 * 512, 2 * 512, RescueStatus::kNonScraped);
  map.Mark(32 * 512, 1 * 512, RescueStatus::kBadSector);
  // 99 + 10 runs past the 100-sector size, so only sector 99 is marked.
  map.Mark(99 * 512, 10 * 512, RescueStatus::kNonTrimmed);  // clipped at the end
  const std::vector<RescueArea> want = {
      {0, 10 * 512, RescueStatus::kBadSector},   {10 * 512, 10 * 512, RescueStatus::kFinished},
      {20 * 512, 10 * 512, RescueStatus::kNonTried}, {30 * 512, 2 * 512, RescueStatus::kNonScraped},
      {32 * 512, 512, RescueStatus::kBadSector},  {33 * 512, 66 * 512, RescueStatus::kNonTried},
      {99 * 512, 512, RescueStatus::kNonTrimmed},
  };
  // The areas are listed in order without gaps: 10 + 10 + 10 + 2 + 1 + 66 + 1 sectors give back
  // the 100.
  EXPECT_EQ(map.Areas(), want);
  EXPECT_EQ(map.BytesWith(RescueStatus::kFinished), 10u * 512);
  // The untouched sectors are 20-29 and 33-98, which is 10 + 66 = 76.
  EXPECT_EQ(map.BytesWith(RescueStatus::kNonTried), 76u * 512);
  EXPECT_EQ(map.FailedRuns(), 3u);  // 0-9, 30-32, 99
  // Bad, non-scraped and non-trimmed bytes all count as failed: 10 + 2 + 1 + 1 = 14 sectors, while
  // sectors 30-32 form a single run.
  EXPECT_EQ(map.FailedBytes(), 14u * 512);
  // Marking the whole map with one status folds all seven areas into one.
  map.Mark(0, 100 * 512, RescueStatus::kFinished);
  EXPECT_EQ(map.AreaCount(), 1u);
  EXPECT_EQ(map.FailedRuns(), 0u);
}

TEST(RescueMap, FormatParseRoundTripAndDdrescuelogReadsIt) {
  // A size of 5 GiB puts offsets past 4 GiB, so positions must be written and parsed as 64-bit
  // numbers.
  RescueMap map(uint64_t{5} << 30);  // beyond 32 bits
  map.Mark(0, 0x117000, RescueStatus::kFinished);
  map.Mark(0x117000, 0x200, RescueStatus::kBadSector);
  map.Mark(0x117200, 0x1000, RescueStatus::kNonScraped);
  map.Mark(0x118200, 0x7E00, RescueStatus::kNonTrimmed);
  // The area at 4 GiB leaves kNonTried areas on both sides of it, and those must survive the round
  // trip as well.
  map.Mark(uint64_t{4} << 30, 0x400, RescueStatus::kFinished);
  // The status line carries the position, phase and pass, and the parsed copy must bring them
  // back.
  map.currentPos = 0x120000;
  map.currentPhase = RescuePhase::kTrimming;
  map.currentPass = 1;
  const std::string text = FormatRescueMap(map, {"Source: /dev/sdz"});
  RescueMap back;
  std::string reason;
  ASSERT_TRUE(ParseRescueMap(text, back, reason)) << reason << "\n" << text;
  EXPECT_EQ(back.Areas(), map.Areas());
  EXPECT_EQ(back.size(), map.size());
  EXPECT_EQ(back.currentPos, 0x120000u);
  EXPECT_EQ(back.currentPhase, RescuePhase::kTrimming);
  // Formatting the parsed map gives the same text byte for byte, so nothing is lost or reordered
  // in between.
  EXPECT_EQ(FormatRescueMap(back, {"Source: /dev/sdz"}), text);

  if (!test::HaveTool("ddrescuelog")) GTEST_SKIP() << "ddrescuelog (Debian gddrescue) is not installed";
  TempDir dir;
  ASSERT_EQ(SaveRescueMapAtomically(dir / "out.img.map", map, {"Source: /dev/sdz"}), 0);
  // The atomic save writes a temporary file and renames it, and must leave no .tmp file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.img.map.tmp"));
  std::string out;
  ASSERT_EQ(test::RunCapture("ddrescuelog -t " + Quote(dir / "out.img.map") + " 2>&1", out), 0) << out;
  // The rescued areas are the one from 0 and the one at 4 GiB.
  EXPECT_NE(out.find("in      2 area(s)"), std::string::npos) << out;  // rescued: 2 areas
  // ddrescuelog lists the bad sectors (-l-) exactly, in sectors of 512 bytes.
  ASSERT_EQ(test::RunCapture("ddrescuelog -l- " + Quote(dir / "out.img.map"), out), 0);
  // Only the single kBadSector area is listed: 0x117000 / 512 = 2232. The non-scraped and
  // non-trimmed areas are not listed.
  EXPECT_EQ(out, std::to_string(0x117000 / 512) + "\n");
  // And we read what ddrescuelog writes: sectors 1 and 2 bad in 4 KiB.
  ASSERT_EQ(test::Run("printf '1\\n2\\n' | ddrescuelog -b512 -s4096 -c-+ " + Quote(dir / "theirs.map")), 0);
  RescueMap theirs;
  ASSERT_EQ(LoadRescueMap(dir / "theirs.map", theirs, reason), 0) << reason;
  const std::vector<RescueArea> want = {{0, 512, RescueStatus::kFinished},
                                        {512, 1024, RescueStatus::kBadSector},
                                        {1536, 2560, RescueStatus::kFinished}};
  EXPECT_EQ(theirs.Areas(), want);
}

TEST(RescueMap, ReadsMapsOfOtherWritersAndRefusesHostileOnes) {
  // The smallest valid status line. Every area case puts it first, so a failure can only come from
  // the area lines.
  const std::string status = "0x0 + 1\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* says;  // part of the reason
  } cases[] = {
      {"ddrescue's own example, comments after blanks", "# Mapfile\n0x00120000 ? 1 # status\n#pos size\n"
       "0x00000000  0x00117000  +\n0x00117000 0x00000200 -  # one sector\n0x00117200 0x1000 /\n", true, ""},
      {"decimal, octal, no pass, CRLF", "0 ?\r\n0 512 +\r\n512 01000 -\r\n", true, ""},
      {"empty map", status, true, ""},
      {"no status line", "# only comments\n\n", false, "no status line"},
      {"unknown status", status + "0x0 0x200 x\n", false, "line 2"},
      {"unknown phase", "0 Q 1\n", false, "status line"},
      {"pass not decimal", "0 + 0x1\n", false, "pass"},
      {"size 0", status + "0 0 +\n", false, "size 0"},
      {"not starting at 0", status + "0x200 0x200 +\n", false, "does not start at 0"},
      {"gap", status + "0 0x200 +\n0x400 0x200 -\n", false, "gap"},
      {"overlap", status + "0 0x400 +\n0x200 0x200 -\n", false, "overlaps"},
      {"out of order", status + "0 0x400 +\n0x400 0x200 -\n0x0 0x200 ?\n", false, "overlaps"},
      {"number overflows", status + "0 0x10000000000000000 +\n", false, "line 2"},
      {"area beyond any file", status + "0 0x7FFFFFFFFFFFFFFF +\n0x7FFFFFFFFFFFFFFF 2 -\n", false, "beyond"},
      {"garbage number", status + "0 12ab +\n", false, "line 2"},
      {"hash inside a word", status + "0 0x200#x +\n", false, "line 2"},
      {"line too long", status + "0 0x200 +" + std::string(2000, ' ') + "\n", false, "longer than"},
      {"extra words", status + "0 0x200 + +\n", false, "line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RescueMap map;
    std::string reason;
    EXPECT_EQ(ParseRescueMap(c.text, map, reason), c.ok) << reason;
    // A case that parses has an empty says, which any reason contains.
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
  }
  // Too many areas, or lines: refused before they are all held.
  std::string many = status;
  // Statuses alternate, so neighbours never merge and the map holds exactly 300 areas of 512
  // bytes.
  for (int i = 0; i < 300; ++i) many += std::to_string(i * 512) + " 512 " + (i % 2 ? "+" : "-") + "\n";
  RescueMap map;
  std::string reason;
  // The fourth argument caps the number of areas; a cap of 300 lets exactly 300 pass.
  EXPECT_TRUE(ParseRescueMap(many, map, reason, 300)) << reason;
  EXPECT_FALSE(ParseRescueMap(many, map, reason, 200));
  EXPECT_NE(reason.find("more than 200 areas"), std::string::npos) << reason;
  // Blank lines add no areas, yet 10000 of them still pass the line limit and are refused.
  EXPECT_FALSE(ParseRescueMap(status + std::string(10000, '\n'), map, reason, 200));
  EXPECT_NE(reason.find("lines"), std::string::npos) << reason;
}

}  // namespace
}  // namespace aq
