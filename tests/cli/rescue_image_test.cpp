// quarrendel image over a failing medium, as a user runs it: a FUSE file
// system that serves an image with unreadable and weak sectors, read as a
// file and (through a loop device, past the system's cache) as a block
// device. And scans of an image whose map lists unreadable areas.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "device/rescue_map.h"
#include "support/faulty_medium.h"
#include "support/loop_device.h"
#include "support/test_support.h"

// The test's own environment, handed to posix_spawn so the child shell runs with it.
extern char** environ;

namespace aq {
namespace {

using test::FaultyMedium;
using test::Quote;
using test::TempDir;
namespace fs = std::filesystem;

// All ranges are counted in sectors and multiplied by this to get byte offsets and lengths.
constexpr uint64_t kSector = 512;

struct Result {
  int exitCode;
  std::string out;
};

// Runs the CLI with the given arguments and standard error merged into out.
Result Cli(const std::string& args) {
  Result r;
  r.exitCode = test::RunCapture(std::string(AQ_CLI_PATH) + " " + args + " 2>&1", r.out);
  return r;
}

// Fills sectors × 512 bytes from mt19937 seeded with seed, keeping the low byte of each draw, so
// one seed always gives the same content. The bytes are returned for later comparison.
std::vector<uint8_t> WriteRandomImage(const fs::path& path, uint64_t sectors, unsigned seed) {
  std::vector<uint8_t> v(sectors * kSector);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  test::WriteFileBytes(path, v);
  return v;
}

// A map that fails to load fails the expectation with the loader's reason, and the areas of
// whatever the map holds are still returned.
std::vector<RescueArea> AreasOf(const fs::path& mapPath) {
  RescueMap map;
  std::string reason;
  EXPECT_EQ(LoadRescueMap(mapPath, map, reason), 0) << reason;
  return map.Areas();
}

// Builds the map a correct rescue leaves: the whole size marked finished, then each bad range
// marked as bad sectors. Both sides of the comparison therefore go through RescueMap. For example,
// the range {3000, 40} becomes bytes 1536000 to 1556479.
std::vector<RescueArea> ExpectedAreas(uint64_t sectors, const std::vector<FaultyMedium::Range>& bad) {
  RescueMap map(sectors * kSector);
  map.Mark(0, sectors * kSector, RescueStatus::kFinished);
  for (const auto& r : bad) map.Mark(r.firstSector * kSector, r.sectorCount * kSector, RescueStatus::kBadSector);
  return map.Areas();
}

// The image a rescue must give: the source with the bad sectors as zeros.
bool ImageIs(const fs::path& image, std::vector<uint8_t> source, const std::vector<FaultyMedium::Range>& bad) {
  // source is taken by value, so zeroing the bad ranges here leaves the caller's bytes unchanged.
  for (const auto& r : bad) std::fill_n(source.begin() + r.firstSector * kSector, r.sectorCount * kSector, 0);
  return test::ReadFileBytes(image) == source;
}

// false serves the image as the FUSE file itself; true goes through a loop device over that file.
class RescueImage : public ::testing::TestWithParam<bool> {
 protected:
  // The failing medium as the copy reads it: the FUSE file, or a loop device over it.
  bool OverLoopDevice() const { return GetParam(); }
};

TEST_P(RescueImage, RescuesEveryReadableSectorAndListsTheBadOnes) {
  // Skips unless FUSE is usable and, for the loop case, loop devices are too.
  if (!test::CanUseFuse()) GTEST_SKIP() << "needs root, /dev/fuse, fusermount and python3-fusepy";
  if (OverLoopDevice() && !test::CanUseLoopDevices()) GTEST_SKIP() << "needs loop devices";
  // 8192 × 512 bytes = 4 MiB.
  constexpr uint64_t kSectors = 8192;  // 4 MiB
  TempDir dir;
  const auto bytes = WriteRandomImage(dir / "src.img", kSectors, 3);
  using R = FaultyMedium::Range;
  std::vector<R> many;
  // Starting at 50 in steps of 997 gives eight ranges below 8000, at sectors 50, 1047, 2044, 3041,
  // 4038, 5035, 6032 and 7029. Their lengths are 1 + s % 3, so 3, 1, 2, 3, 1, 2, 3 and 1 sectors.
  for (uint64_t s = 50; s < 8000; s += 997) many.push_back({s, 1 + s % 3, 1});
  // Weak sectors fail more reads than the copy gives them before its retries.
  constexpr int kFails = 8;
  struct Case {
    const char* name;
    std::vector<R> bad, weak;
    int retries;
    std::vector<R> unreadable;
  } cases[] = {
      {"one bad area", {{3000, 40, 1}}, {}, 1, {{3000, 40, 1}}},
      {"many small areas", many, {}, 1, many},
      {"the first sector", {{0, 1, 1}}, {}, 1, {{0, 1, 1}}},
      {"the last sector", {{kSectors - 1, 1, 1}}, {}, 1, {{kSectors - 1, 1, 1}}},
      {"weak sectors without retries", {{6000, 8, 1}}, {{1000, 3, kFails}}, 0, {{1000, 3, 1}, {6000, 8, 1}}},
      {"weak sectors retried", {{6000, 8, 1}}, {{1000, 3, kFails}}, kFails, {{6000, 8, 1}}},
  };
  // Each case mounts a new medium at dir/mnt. loop is declared after medium, so the loop device is
  // detached before the medium goes away at the end of the iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyMedium medium(dir / "src.img", dir / "mnt", c.bad, c.weak);
    ASSERT_TRUE(medium.ok());
    std::unique_ptr<test::LoopDevice> loop;
    fs::path source = medium.medium();
    if (OverLoopDevice()) {
      loop = std::make_unique<test::LoopDevice>(medium.medium());
      ASSERT_TRUE(loop->ok());
      source = loop->node();
    }
    const fs::path out = dir / "out.img";
    // --fresh makes each case ignore the out.img.map that the previous case left behind.
    const auto r = Cli("image " + Quote(source) + " " + Quote(out) + " --fresh --retries " + std::to_string(c.retries));
    // The tests expect 3 whenever an area stays unreadable, and 0 for a whole copy.
    EXPECT_EQ(r.exitCode, 3) << r.out;
    const size_t areas = c.unreadable.size();
    // The summary counts the areas, with the singular form for one area.
    EXPECT_NE(r.out.find(std::to_string(areas) + (areas == 1 ? " unreadable area " : " unreadable areas ")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("out.img.map lists them"), std::string::npos) << r.out;
    // Both the map's areas and the image's bytes must match what the unreadable ranges imply.
    EXPECT_EQ(AreasOf(dir / "out.img.map"), ExpectedAreas(kSectors, c.unreadable));
    EXPECT_TRUE(ImageIs(out, bytes, c.unreadable));
  }
}

// Names each instance after its parameter: File or LoopDevice.
INSTANTIATE_TEST_SUITE_P(FileAndBlockDevice, RescueImage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LoopDevice" : "File"; });

// Starts quarrendel image in the background; its pid.
pid_t StartImage(const fs::path& source, const fs::path& out, const fs::path& log) {
  // exec replaces the shell with the CLI, so the pid posix_spawn returns belongs to the CLI and
  // the signal reaches it rather than sh.
  const std::string cmd = "exec " + std::string(AQ_CLI_PATH) + " image " + Quote(source) + " " + Quote(out) + " >" +
                          Quote(log) + " 2>&1";
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = 0;
  // Returns -1 if the spawn fails, which the caller's ASSERT_GT rejects.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

// Returns the exit status of a normal exit and -1 otherwise, matching the -1 the SIGKILL case
// expects. killed tells whether a signal ended the process.
int WaitExit(pid_t pid, bool& killed) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  killed = WIFSIGNALED(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FileText(const fs::path& p) {
  const auto b = test::ReadFileBytes(p);
  return std::string(b.begin(), b.end());
}

// A copy stopped with Ctrl-C, and one killed outright after its map was
// saved on the way, each continued by the same command: both end with the
// image and the map of a copy that was never interrupted.
TEST(RescueImageCommand, StoppedOrKilledThenContinuedEqualsUninterrupted) {
  if (!test::CanUseFuse()) GTEST_SKIP() << "needs root, /dev/fuse, fusermount and python3-fusepy";
  constexpr uint64_t kSectors = 16384;  // 8 MiB
  TempDir dir;
  const auto bytes = WriteRandomImage(dir / "src.img", kSectors, 5);
  using R = FaultyMedium::Range;
  // Every failing read takes 40 ms: the copy takes about 12 s.
  const std::vector<R> bad = {{10, 2, 1}, {4000, 120, 1}, {9000, 30, 1}, {kSectors - 3, 3, 1}};
  // Every failing read is delayed by 40 ms, which keeps the copy running long enough to interrupt.
  FaultyMedium medium(dir / "src.img", dir / "mnt", bad, {}, 40);
  ASSERT_TRUE(medium.ok());

  // An uninterrupted copy made first: its image and map are the reference that both interrupted
  // runs must end with.
  const auto whole = Cli("image " + Quote(medium.medium()) + " " + Quote(dir / "whole.img"));
  ASSERT_EQ(whole.exitCode, 3) << whole.out;
  const auto want = AreasOf(dir / "whole.img.map");
  ASSERT_EQ(want, ExpectedAreas(kSectors, bad));
  ASSERT_TRUE(ImageIs(dir / "whole.img", bytes, bad));

  struct Case {
    const char* name;
    int signal;
    int waitMs;      // before the signal
    int exitCode;    // of the interrupted run (-1: killed)
  } cases[] = {
      {"Ctrl-C", SIGINT, 2500, 130},
      {"kill -9 after the first periodic save", SIGKILL, 7000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / (std::string(c.signal == SIGINT ? "int" : "kill") + ".img");
    const pid_t pid = StartImage(medium.medium(), out, dir / "log.txt");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
    ASSERT_EQ(::kill(pid, c.signal), 0);
    bool killed = false;
    EXPECT_EQ(WaitExit(pid, killed), c.exitCode) << FileText(dir / "log.txt");
    EXPECT_EQ(killed, c.signal == SIGKILL);
    if (c.signal == SIGINT) {
      EXPECT_NE(FileText(dir / "log.txt").find("running the same command again continues"), std::string::npos)
          << FileText(dir / "log.txt");
    }
    // The map on disk, as the interrupted run left it, records progress.
    const auto left = AreasOf(RescueMapPathOf(out));
    ASSERT_FALSE(left.empty());
    EXPECT_NE(left, want);
    // Progress means either more than one area, or a single area that is no longer marked not
    // tried.
    EXPECT_TRUE(left.size() > 1 || left[0].status != RescueStatus::kNonTried);

    // The same command without --fresh must continue from the map and end byte for byte equal to
    // whole.img.
    const auto again = Cli("image " + Quote(medium.medium()) + " " + Quote(out));
    EXPECT_EQ(again.exitCode, 3) << again.out;
    EXPECT_NE(again.out.find("continuing the copy"), std::string::npos) << again.out;
    EXPECT_EQ(AreasOf(RescueMapPathOf(out)), want);
    EXPECT_EQ(test::ReadFileBytes(out), test::ReadFileBytes(dir / "whole.img"));
  }
}

// 64 sectors is 32768 bytes. out is prefilled with that many zero bytes, so only the map decides
// whether the copy fits.
TEST(RescueImageCommand, MapsThatDoNotFitAreRefusedUnlessFresh) {
  TempDir dir;
  WriteRandomImage(dir / "src.img", 64, 9);
  const fs::path out = dir / "out.img";
  test::WriteFileBytes(out, std::vector<uint8_t>(64 * kSector));
  struct Case {
    const char* name;
    std::string map;
    const char* says;
  } cases[] = {
      {"another size", "0 ? 1\n0 0x1000 ?\n", "records a copy of 4096 bytes, but this copy is of 32768 bytes"},
      {"not a map", "hello\n", "not a map a copy can continue"},
      {"rescued areas beyond the image", "0 ? 1\n0 0x8000 +\n", "missing or shorter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only for the last case, out shrinks to 3 bytes, shorter than the 0x8000 bytes the map claims
    // as rescued. It stays 3 bytes for the --fresh run below.
    if (std::string(c.name) == "rescued areas beyond the image") test::WriteFileBytes(out, {1, 2, 3});
    test::WriteFileBytes(dir / "out.img.map", std::vector<uint8_t>(c.map.begin(), c.map.end()));
    const auto r = Cli("image " + Quote(dir / "src.img") + " " + Quote(out));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--fresh"), std::string::npos) << r.out;
  }
  // --fresh overrides the refusal. The source has no bad sectors, so the exit code is 0 and the
  // copy equals the source.
  const auto fresh = Cli("image " + Quote(dir / "src.img") + " " + Quote(out) + " --fresh");
  EXPECT_EQ(fresh.exitCode, 0) << fresh.out;
  EXPECT_EQ(test::ReadFileBytes(out), test::ReadFileBytes(dir / "src.img"));
  EXPECT_FALSE(fs::exists(dir / "out.img.map"));  // a whole image needs none
  // 101 retries is refused as a usage error with exit code 2.
  const auto badRetries = Cli("image " + Quote(dir / "src.img") + " " + Quote(out) + " --retries 101");
  EXPECT_EQ(badRetries.exitCode, 2) << badRetries.out;
}

// A deleted file of a FAT volume whose image lists one of its sectors as
// unreadable is recovered as name.partial with a failing result, never whole.
TEST(RescueImageCommand, RecoveryFromAnImageWithBadAreasKeepsPartialFiles) {
  // Skips unless mkfs.fat and the mtools commands used below are present.
  if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy") || !test::HaveTool("mdel")) {
    GTEST_SKIP() << "needs mkfs.fat and mtools";
  }
  TempDir dir;
  const fs::path image = dir / "fat.img";
  // 16384 random bytes, which is 32 sectors, seeded so the file's content is known exactly.
  std::vector<uint8_t> content(16384);
  std::mt19937 rng(21);
  for (auto& b : content) b = static_cast<uint8_t>(rng());
  test::WriteFileBytes(dir / "photo.bin", content);
  // -C creates a 2048 KiB image with one sector per cluster (-s 1). The file is copied and then
  // deleted, so its data stays in place on the volume.
  ASSERT_EQ(test::Run("mkfs.fat -C -s 1 " + Quote(image) + " 2048 >/dev/null && mcopy -i " + Quote(image) + " " +
                      Quote(dir / "photo.bin") + " ::PHOTO.BIN && mdel -i " + Quote(image) + " ::PHOTO.BIN"),
            0);
  const auto bytes = test::ReadFileBytes(image);
  // The file's first 512 bytes locate where its data starts in the image; random content makes a
  // false match unlikely.
  const auto at = std::search(bytes.begin(), bytes.end(), content.begin(), content.begin() + 512);
  ASSERT_NE(at, bytes.end());
  const uint64_t fileStart = static_cast<uint64_t>(at - bytes.begin());
  // The file must start on a sector boundary for the bad-sector offset below to fall inside it.
  ASSERT_EQ(fileStart % kSector, 0u);

  enum MapKind { kNone, kBadSector, kBroken };
  struct Case {
    const char* name;
    MapKind map;
    int exitCode;
    const char* tail;
  } cases[] = {{"no map", kNone, 0, ".bin"},
               {"a map that does not parse: a warning, the image read as it is", kBroken, 0, ".bin"},
               {"a sector of the file unreadable", kBadSector, 3, ".partial"}};
  // The map files are never removed between cases, so "no map" must come first. The broken map is
  // then overwritten by the bad-sector one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a map listing a bad sector changes the recovery. A broken map is read past with a
    // warning.
    const bool withMap = c.map == kBadSector;
    if (c.map == kBadSector) {
      RescueMap map(bytes.size());
      map.Mark(0, bytes.size(), RescueStatus::kFinished);
      // Marks one sector as unreadable at byte 8192 of the file, which is its 17th sector. At most
      // the first 8192 bytes can be kept.
      map.Mark(fileStart + 8192, kSector, RescueStatus::kBadSector);
      ASSERT_EQ(SaveRescueMapAtomically(RescueMapPathOf(image), map), 0);
    } else if (c.map == kBroken) {
      test::WriteFileBytes(RescueMapPathOf(image), {'0', ' ', '?', '\n', 'x', '\n'});
    }
    // The enum value numbers the folder (to-0, to-1, to-2), so each case recovers into its own
    // destination.
    const fs::path to = dir / ("to-" + std::to_string(c.map));
    std::string out;
    const int rc = test::RunCapture("XDG_DATA_HOME=" + Quote(dir / "data") + " " + AQ_CLI_PATH + " recover " +
                                        Quote(image) + " --mode deleted --json --to " + Quote(to) + " 2>" +
                                        Quote(dir / "err.txt"),
                                    out);
    EXPECT_EQ(rc, c.exitCode) << out;
    const auto err = test::ReadFileBytes(dir / "err.txt");
    EXPECT_EQ(std::string(err.begin(), err.end()).find("warning: " + RescueMapPathOf(image).string() + ": line 2") !=
                  std::string::npos,
              c.map == kBroken)
        << std::string(err.begin(), err.end());
    std::istringstream lines(out);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
      // Only lines that start with '{' are parsed as JSON.
      if (line.empty() || line[0] != '{') continue;
      const auto j = nlohmann::json::parse(line);
      // The deleted file is picked out by its size of 16384 bytes, and any other entry is ignored.
      if (j["size"] != content.size()) continue;
      ++found;
      const std::string target = j["target"];
      EXPECT_TRUE(target.ends_with(c.tail)) << j.dump();
      // The result is non-zero only when the map lists the bad sector.
      EXPECT_EQ(j["result"] != 0, withMap) << j.dump();
      const auto written = test::ReadFileBytes(target);
      if (!withMap) {
        EXPECT_TRUE(written == content);
      }
      // What was kept before the unreadable sector is the file's own.
      if (withMap) {
        // The partial file holds at most the 8192 bytes before the unreadable sector, and those
        // must match the start of the content.
        EXPECT_LE(written.size(), 8192u);
        EXPECT_TRUE(std::equal(written.begin(), written.end(), content.begin()));
      }
    }
    EXPECT_EQ(found, 1) << out;
  }
}

}  // namespace
}  // namespace aq
