// quarrendel devices and quarrendel image, run as a user runs them, over
// image files and (as root) loop devices.
#include <gtest/gtest.h>

#include <tuple>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "device/disk_enumerator.h"
#include "support/loop_device.h"
#include "support/test_support.h"

// Declared here so posix_spawn can hand the test's own environment to the shell child, including
// any variables the CLI reads.
extern char** environ;

namespace aq {
namespace {

using test::CanUseLoopDevices;
using test::LoopDevice;
using test::Mount;
using test::Quote;
using test::TempDir;
namespace fs = std::filesystem;

// One run of the CLI: its exit code and, in out, standard output and standard error mixed
// together.
struct Result {
  int exitCode;
  std::string out;
};

// Appends args to the command line unquoted, so callers quote each path themselves; standard error
// goes into out, so refusals can be searched for there.
Result Cli(const std::string& args) {
  Result r;
  r.exitCode = test::RunCapture(std::string(AQ_CLI_PATH) + " " + args + " 2>&1", r.out);
  return r;
}

// True only when file holds exactly the sectorCount sectors of source starting at startSector, at
// 512 bytes a sector: cmp compares file from byte 0 with source from startSector*512, and the size
// check fails a file that is longer than the copy. For partition 1 that is 73728*512 = 37748736
// bytes, read from source byte 1048576.
bool SameBytes(const fs::path& file, const fs::path& source, uint64_t startSector, uint64_t sectorCount) {
  return test::Run("cmp -s -n " + std::to_string(sectorCount * 512) + " " + Quote(file) + " " + Quote(source) +
                   " 0 " + std::to_string(startSector * 512)) == 0 &&
         fs::file_size(file) == sectorCount * 512;
}

// Returns an empty path when the fixture script fails, which callers assert against. The tests
// expect a 229376-sector disk: partition 1 at 2048 for 73728 sectors, a gap from 75776 for 32768,
// partition 2 at 108544 for 65536, and a gap from 174080 for 55296.
fs::path MakeDisk(const TempDir& dir) {
  const auto disk = dir / "disk.img";
  if (test::Run(std::string(AQ_FIXTURE_DIR) + "/make-partitioned-disk.sh " + Quote(disk)) != 0) return {};
  return disk;
}

// Keeps only the JSON lines whose "device" is this disk, in the order the CLI printed them; a
// failed devices run yields no entries, and a line that is not JSON makes parse throw.
std::vector<nlohmann::json> DeviceEntries(const fs::path& disk) {
  std::string out;
  std::vector<nlohmann::json> entries;
  if (test::RunCapture(std::string(AQ_CLI_PATH) + " devices --json", out) != 0) return entries;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);
    if (j["device"] == disk.string()) entries.push_back(j);
  }
  return entries;
}

// Each case names a source and the sectors of disk.img it must match; ":N" picks partition N, a
// bare path the whole disk.
TEST(ImageCommand, CopiesPartitionsAndWholeImagesExactly) {
  TempDir dir;
  const auto disk = MakeDisk(dir);
  ASSERT_FALSE(disk.empty());
  struct Case {
    std::string source;
    uint64_t start, count;
  } cases[] = {
      {disk.string() + ":1", 2048, 73728},
      {disk.string() + ":2", 108544, 65536},
      {disk.string(), 0, 229376},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A longer image from before is replaced by one exactly as long as the copy.
    const auto out = dir / "out.img";
    // The output file is first made 200M long, so a copy that wrote into it without truncating
    // would fail SameBytes' size check.
    ASSERT_EQ(test::Run("truncate -s 200M " + Quote(out)), 0);
    const auto r = Cli("image " + Quote(c.source) + " " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(SameBytes(out, disk, c.start, c.count));
  }
}

// The records of a deleted-file scan, without the sector of their directory
// entry (absolute on the medium read), sorted.
bool ScanRecords(const std::string& source, const fs::path& dataHome, std::vector<std::string>& records,
                 std::vector<uint64_t>& entrySectors, std::string& out) {
  records.clear();
  entrySectors.clear();
  if (test::RunCapture("XDG_DATA_HOME=" + Quote(dataHome) + " " + std::string(AQ_CLI_PATH) + " scan " +
                           Quote(source) + " --mode deleted --json 2>&1",
                       out) != 0) {
    // On failure out still holds what the CLI printed, so the caller can skip or report it.
    return false;
  }
  std::istringstream lines(out);
  std::string line;
  std::vector<std::pair<std::string, uint64_t>> rows;
  while (std::getline(lines, line)) {
    // Standard error (the summary) is mixed in; records are the JSON lines.
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line);
    // A record without entrySector counts as 0; the field is taken out so records from the
    // partition view and the standalone view compare equal, as the two sectors differ by the
    // partition's offset.
    const uint64_t sector = j.value("entrySector", uint64_t{0});
    j.erase("entrySector");
    rows.emplace_back(j.dump(), sector);
  }
  // Pairs are sorted together so records[i] and entrySectors[i] still belong to the same record
  // after sorting.
  std::sort(rows.begin(), rows.end());
  for (auto& [r, sector] : rows) {
    records.push_back(r);
    entrySectors.push_back(sector);
  }
  return true;
}

TEST(ScanCommand, PartitionOfAnImageScansLikeThePartitionAlone) {
  TempDir dir;
  const auto disk = MakeDisk(dir);
  ASSERT_FALSE(disk.empty());
  const auto alone = dir / "p1.img";
  // Cuts partition 1 (sectors 2048 to 75775) into a file of its own, to compare with scanning
  // disk.img:1.
  ASSERT_EQ(test::Run("dd if=" + Quote(disk) + " of=" + Quote(alone) + " bs=512 skip=2048 count=73728 status=none"),
            0);
  std::vector<std::string> aloneRecords, rangeRecords;
  std::vector<uint64_t> aloneSectors, rangeSectors;
  std::string out;
  if (!ScanRecords(alone.string(), dir / "data", aloneRecords, aloneSectors, out)) {
    // Only the CLI's own "no FAT or NTFS file system" answer skips the test; any other failure
    // fails it.
    if (out.find("no FAT or NTFS file system") != std::string::npos) {
      GTEST_SKIP() << "no engine scans this FAT32 volume yet: " << out;
    }
    FAIL() << out;
  }
  ASSERT_TRUE(ScanRecords(disk.string() + ":1", dir / "data", rangeRecords, rangeSectors, out)) << out;
  EXPECT_EQ(rangeRecords, aloneRecords);
  ASSERT_EQ(rangeSectors.size(), aloneSectors.size());
  for (size_t i = 0; i < rangeSectors.size(); ++i) {
    // A zero sector means the record had none. Otherwise the range view counts from the start of
    // the disk, so an entry at sector 32 of the partition file must show as 2080.
    if (aloneSectors[i] != 0) {
      EXPECT_EQ(rangeSectors[i], aloneSectors[i] + 2048);
    }
  }
  bool deletedNotes = false;
  for (const auto& r : aloneRecords) {
    const auto j = nlohmann::json::parse(r);
    // A deleted short name has lost its first character; short names are
    // shown in lower case.
    if (j["deleted"] == true && j["name"].get<std::string>().find("otes.txt") != std::string::npos) {
      deletedNotes = true;
    }
  }
  EXPECT_TRUE(deletedNotes) << "the deleted NOTES.TXT was not found";
}

TEST(ImageCommand, NamedFilesWinOverPartitionNumbers) {
  TempDir dir;
  const auto disk = MakeDisk(dir);
  ASSERT_FALSE(disk.empty());
  // A file whose own name ends in ":1" is that file, not partition 1.
  const auto odd = dir / "disk.img:1";
  // The odd file holds only the first 2048 sectors of the disk, so a match of those 2048 sectors
  // from sector 0 proves the file itself was copied and not partition 1, which starts at 2048 and
  // runs 73728 sectors.
  ASSERT_EQ(test::Run("head -c 1048576 " + Quote(disk) + " > " + Quote(odd)), 0);
  ASSERT_EQ(Cli("image " + Quote(odd) + " " + Quote(dir / "a.img")).exitCode, 0);
  EXPECT_TRUE(SameBytes(dir / "a.img", disk, 0, 2048));
  // A plain ":2" on a real file name still picks partition 2.
  ASSERT_EQ(Cli("image " + Quote(disk.string() + ":2") + " " + Quote(dir / "b.img")).exitCode, 0);
  EXPECT_TRUE(SameBytes(dir / "b.img", disk, 108544, 65536));
}

TEST(ImageCommand, RefusalsAndErrorsSayWhy) {
  TempDir dir;
  const auto disk = MakeDisk(dir);
  ASSERT_FALSE(disk.empty());
  // A copy of the disk cut short in its second partition.
  const auto cut = dir / "cut.img";
  // 64M is 131072 sectors, inside partition 2 (108544 to 174079): 22528 of its sectors lie before
  // the cut and 43008 after it, the count the second case expects in the message.
  ASSERT_EQ(test::Run("cp " + Quote(disk) + " " + Quote(cut) + " && truncate -s 64M " + Quote(cut)), 0);
  struct Case {
    std::string args;
    int exitCode;
    std::string says;
    fs::path out;
    uint64_t outBytes;  // UINT64_MAX: no file made
  } cases[] = {
      {Quote(disk) + " " + Quote(disk), 1, "onto the disk or partition it copies", disk, 229376ull * 512},
      // What lies beyond the cut cannot be read: zeros, listed in the map.
      {Quote(cut.string() + ":2") + " " + Quote(dir / "p2.img"), 3, "1 unreadable area (43008 sectors",
       dir / "p2.img", 65536ull * 512},
      {Quote(disk.string() + ":3") + " " + Quote(dir / "p3.img"), 1, "partition 3 does not exist", dir / "p3.img", UINT64_MAX},
      {Quote(disk.string() + ":2") + " " + Quote(dir / "missing" / "x.img"), 1, "x.img", dir / "missing/x.img",
       UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = Cli("image " + c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // Refusals before any copying leave no output file; the first case instead checks that the
    // refused disk kept its full 229376 sectors.
    if (c.outBytes == UINT64_MAX) {
      EXPECT_FALSE(fs::exists(c.out));
    } else {
      ASSERT_TRUE(fs::exists(c.out));
      EXPECT_EQ(fs::file_size(c.out), c.outBytes);
    }
  }
  // The cut copy's partition holds what was there up to the cut, and zeros after it.
  EXPECT_EQ(test::Run("cmp -s -n " + std::to_string((131072 - 108544) * 512) + " " + Quote(dir / "p2.img") + " " +
                      Quote(disk) + " 0 " + std::to_string(108544 * 512)),
            0);
  // The rest of p2.img, 43008 sectors starting 22528 sectors in, must equal as many bytes of
  // /dev/zero.
  EXPECT_EQ(test::Run("cmp -s -n " + std::to_string((108544 + 65536 - 131072) * 512) + " " + Quote(dir / "p2.img") +
                      " /dev/zero " + std::to_string((131072 - 108544) * 512) + " 0"),
            0);
}

TEST(ProbeCommand, ListsThePartitionsOfWholeDiskImages) {
  TempDir dir;
  const auto disk = MakeDisk(dir);
  ASSERT_FALSE(disk.empty());
  // A FAT volume whose label holds an OEM code-page byte (0x90, "É"), in
  // the boot sector and the root folder, inside a partitioned image.
  const auto vol = dir / "oem.img";
  const auto oem = dir / "oem-disk.img";
  // Puts the byte 0x90 (octal 220) at each of two offsets of the 1024 KiB volume, then places the
  // volume as a type-6 MBR partition of 2048 sectors at sector 2048 of an 8M disk; the label
  // "CAFÉ" expected below shows which character it replaces.
  ASSERT_EQ(test::Run("mkfs.fat -C -n CAFE " + Quote(vol) + " 1024 >/dev/null && for off in 46 2563; do printf '\\220' "
                      "| dd of=" + Quote(vol) + " bs=1 seek=$off conv=notrunc status=none; done && truncate -s 8M " +
                      Quote(oem) + " && echo 'start=2048, size=2048, type=6' | sfdisk -q " + Quote(oem) +
                      " && dd if=" + Quote(vol) + " of=" + Quote(oem) + " bs=512 seek=2048 conv=notrunc status=none"),
            0);
  struct Case {
    fs::path image;
    std::vector<std::tuple<int, std::string, std::string, uint64_t, uint64_t>> parts;  // number, fs, label, start, length
  } cases[] = {
      {disk,
       {{1, "FAT32", "AQFAT32", 2048, 73728},
        {-1, "", "", 75776, 32768},
        {2, "NTFS", "AQNTFS", 108544, 65536},
        {-1, "", "", 174080, 55296}}},
      {oem, {{1, "FAT", "CAF\u00c9", 2048, 2048}}},
  };
  // Entries come in disk order, gaps included, marked with partition -1 and no file system or
  // label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.string());
    const auto r = Cli("probe --json " + Quote(c.image));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j.contains("partitions")) << r.out;
    ASSERT_EQ(j["partitions"].size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const auto& [number, fileSystem, label, start, length] = c.parts[i];
      const auto& p = j["partitions"][i];
      EXPECT_EQ(p["partition"], number);
      EXPECT_EQ(p["fileSystem"], fileSystem);
      EXPECT_EQ(p["label"], label);
      EXPECT_EQ(p["start"], start);
      EXPECT_EQ(p["length"], length);
    }
  }
  // A partition named as IMAGE:N probes as the volume it holds.
  const auto r = Cli("probe --json " + Quote(disk.string() + ":2"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["class"], "ntfs");
  // The partition probes with its start and size within the disk image, not from zero.
  EXPECT_EQ(j["startSector"], 108544);
  EXPECT_EQ(j["totalSectors"], 65536);
}

TEST(ImageCommand, CtrlCStopsAndKeepsThePartialImage) {
  TempDir dir;
  const auto big = dir / "big.img";
  // A sparse 16G source keeps the copy running long enough to be interrupted mid-way.
  ASSERT_EQ(test::Run("truncate -s 16G " + Quote(big)), 0);
  const auto out = dir / "out.img";
  // With exec the shell is replaced by the CLI, so pid is the CLI itself: SIGINT reaches it
  // directly and waitpid sees its own exit status.
  const std::string cmd = "exec " + std::string(AQ_CLI_PATH) + " image " + Quote(big) + " " + Quote(out) + " 2>" +
                          Quote(dir / "err.txt");
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Wait until the copy is under way (the stop handler is in place before
  // the image file is made), then press Ctrl-C.
  std::error_code ec;
  // Waits at most 6000 times 10 ms (60 s) for the image file to exist and hold data; the
  // error_code overloads keep the loop from throwing while the file is not there yet.
  for (int i = 0; i < 6000 && !(fs::exists(out, ec) && fs::file_size(out, ec) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The CLI must exit on its own rather than die of the signal, with 130 (128 plus SIGINT's number
  // 2).
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const uint64_t kept = fs::file_size(out);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, fs::file_size(big));
  // The kept image must end on a 64 KiB boundary and be shorter than the source.
  EXPECT_EQ(kept % 65536, 0u);
  const auto err = test::ReadFileBytes(dir / "err.txt");
  EXPECT_NE(std::string(err.begin(), err.end()).find("stopped"), std::string::npos);
}

TEST(DevicesCommand, LoopDiskListedWithItsPartitionsAndGapsThenGone) {
  if (!CanUseLoopDevices()) GTEST_SKIP() << "needs root and /dev/loop-control to attach loop devices";
  TempDir dir;
  const auto disk = MakeDisk(dir);
  ASSERT_FALSE(disk.empty());
  // With true the test expects partition nodes of the loop device to appear, checked on the next
  // lines.
  LoopDevice loop(disk, true);
  ASSERT_TRUE(loop.ok());
  ASSERT_TRUE(fs::exists(loop.Part(2))) << "the partitions of " << loop.node() << " did not appear";

  const auto entries = DeviceEntries(loop.node());
  struct Want {
    int partition, type;
    const char *fileSystem, *label;
    uint64_t start, length;
  } want[] = {
      {1, 11, "FAT32", "AQFAT32", 2048, 73728},
      {-1, 0, "", "", 75776, 32768},
      {2, 7, "NTFS", "AQNTFS", 108544, 65536},
      {-1, 0, "", "", 174080, 55296},
  };
  // Two partitions and two gaps, in disk order.
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& j = entries[i];
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(j["partition"], want[i].partition);
    // Partitions carry their MBR type byte (11 for FAT32, 7 for NTFS); gaps carry 0.
    EXPECT_EQ(j["type"], want[i].type);
    EXPECT_EQ(j["fileSystem"], want[i].fileSystem);
    EXPECT_EQ(j["label"], want[i].label);
    EXPECT_EQ(j["start"], want[i].start);
    EXPECT_EQ(j["length"], want[i].length);
    EXPECT_EQ(j["removable"], false);
    EXPECT_EQ(j["mountPoint"], "");
    // Not mounted: full size, nothing free.
    const uint64_t bytes = want[i].length * 512;
    EXPECT_EQ(j["totalBytes"], bytes);
    // Unmounted partitions count all their bytes as used and none free, with spaceKnown false;
    // gaps count all bytes as free. Partition 1: totalBytes and usedBytes 73728*512 = 37748736,
    // freeBytes 0.
    EXPECT_EQ(j["freeBytes"], want[i].partition > 0 ? 0 : bytes);
    EXPECT_EQ(j["usedBytes"], want[i].partition > 0 ? bytes : 0);
    EXPECT_EQ(j["spaceKnown"], want[i].partition < 0) << "an unmounted volume's free space is unknown, not 0";
    if (want[i].partition > 0) {
      EXPECT_EQ(j["node"], loop.Part(want[i].partition).string());
    }
  }

  // Images of a partition node and of the whole loop disk match the file.
  ASSERT_EQ(test::Run("truncate -s 200M " + Quote(dir / "p1.img")), 0);
  // The copy lands in a file first made 200M long, so the size check in SameBytes also checks
  // truncation.
  ASSERT_EQ(Cli("image " + Quote(loop.Part(1)) + " " + Quote(dir / "p1.img")).exitCode, 0);
  EXPECT_TRUE(SameBytes(dir / "p1.img", disk, 2048, 73728));
  ASSERT_EQ(Cli("image " + Quote(loop.node()) + " " + Quote(dir / "whole.img")).exitCode, 0);
  EXPECT_TRUE(SameBytes(dir / "whole.img", disk, 0, 229376));

  // Detached: every entry of the loop disk is reported gone.
  DiskEnumerator enumerator;
  // The test expects 1 from each enumerator call.
  ASSERT_EQ(enumerator.EnumerateDisks(), 1);
  std::vector<PartitionEntry> before, removed;
  // The snapshot taken before detaching is what FindRemovedEntries compares the current disks
  // with.
  EXPECT_EQ(enumerator.CollectEntries(before), 1);
  const fs::path node = loop.node();
  loop.Detach();
  EXPECT_EQ(enumerator.FindRemovedEntries(before, removed), 1);
  std::vector<uint64_t> goneStarts;
  for (const auto& r : removed) {
    if (r.diskNode == node) goneStarts.push_back(r.start);
  }
  // All four starts, both partitions and both gaps, must be reported removed for this disk.
  EXPECT_EQ(goneStarts, (std::vector<uint64_t>{2048, 75776, 108544, 174080}));
  // Once detached, no listed disk may still name the loop node.
  for (const auto& [number, list] : enumerator.disks()) {
    for (const auto& e : list) EXPECT_NE(e.diskNode, node);
  }
}

TEST(ImageCommand, DestinationOnTheSourceOrTooSmallIsRefused) {
  if (!CanUseLoopDevices()) GTEST_SKIP() << "needs root and /dev/loop-control to attach and mount loop devices";
  TempDir dir;
  const auto disk = MakeDisk(dir);
  ASSERT_FALSE(disk.empty());
  // A 24 MiB disk: a 16 MiB ext4 partition at 2048, mounted, and 7 MiB after it.
  const auto small = dir / "small.img";
  // 24M is 49152 sectors; the partition takes 2048 to 34815 and leaves 34816 to 49151 (14336
  // sectors, 7 MiB) after it.
  ASSERT_EQ(test::Run("truncate -s 24M " + Quote(small) + " && echo 'start=2048, size=32768, type=83' | sfdisk -q " +
                      Quote(small)),
            0);
  LoopDevice loop(small, true);
  ASSERT_TRUE(loop.ok());
  ASSERT_TRUE(fs::exists(loop.Part(1)));
  ASSERT_EQ(test::Run("mkfs.ext4 -q -F " + Quote(loop.Part(1))), 0);
  fs::create_directory(dir / "mnt");
  Mount mount(loop.Part(1), dir / "mnt");
  if (!mount.ok()) GTEST_SKIP() << "ext4 cannot be mounted here";

  // Listed with its mount point and the mounted file system's own sizes.
  const auto entries = DeviceEntries(loop.node());
  ASSERT_GE(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e["mountPoint"], (dir / "mnt").string());
  EXPECT_EQ(e["fileSystem"], "EXT4");
  EXPECT_EQ(e["type"], 0x83);
  EXPECT_GT(e["freeBytes"].get<uint64_t>(), 0u);
  // Sizes come from the mounted file system, so the total falls below the partition's raw 16 MiB.
  EXPECT_LT(e["totalBytes"].get<uint64_t>(), 32768u * 512);
  EXPECT_EQ(e["usedBytes"].get<uint64_t>(), e["totalBytes"].get<uint64_t>() - e["freeBytes"].get<uint64_t>());
  // A source "disk:N" names the loop disk by its number; "disk:N:START:COUNT" names a stretch of
  // it.
  const std::string diskN = "disk:" + std::to_string(e["disk"].get<int>());

  struct Case {
    std::string source;
    int exitCode;
    const char* says;
  } cases[] = {
      {loop.Part(1).string(), 1, "onto the disk or partition it copies"},
      {loop.node().string(), 1, "onto the disk or partition it copies"},
      {diskN + ":34000:100", 1, "onto the disk or partition it copies"},
      {disk.string() + ":1", 1, "not enough free space"},
      // The stretch after the partition may be copied onto it.
      {diskN + ":34816:100", 0, "100 sectors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto r = Cli("image " + Quote(c.source) + " " + Quote(dir / "mnt/copy.img"));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // The destination file exists only when the copy succeeded.
    EXPECT_EQ(fs::exists(dir / "mnt/copy.img"), c.exitCode == 0);
  }
}

// A GPT disk: its partitions carry no type byte, and one holds ext4, one
// nothing a probe knows. Both are listed with their real place and size, as
// partitions (never as gaps), and the text listing has a header and calls the
// unmounted volume's free space unknown.
TEST(DevicesCommand, EveryPartitionOfAGptDiskIsListed) {
  if (!CanUseLoopDevices() || !test::HaveTool("sfdisk") || !test::HaveTool("mkfs.ext4")) {
    GTEST_SKIP() << "needs root, loop devices, sfdisk and mkfs.ext4";
  }
  TempDir dir;
  const fs::path disk = dir / "gpt.img";
  // Two GPT partitions of 40960 sectors, at 2048 and at 43008, ending before sector 83968.
  ASSERT_EQ(test::Run("truncate -s 64M " + Quote(disk) + " && printf 'label: gpt\\nstart=2048, size=40960\\n" +
                      "start=43008, size=40960\\n' | sfdisk -q " + Quote(disk) + " >/dev/null 2>&1"),
            0);
  LoopDevice loop(disk, true);
  ASSERT_TRUE(loop.ok());
  ASSERT_TRUE(fs::exists(loop.Part(2))) << "the partitions of " << loop.node() << " did not appear";
  ASSERT_EQ(test::Run("mkfs.ext4 -q -F -L AQEXT " + Quote(loop.Part(1)) + " >/dev/null 2>&1"), 0);

  const auto entries = DeviceEntries(loop.node());
  std::vector<std::tuple<int, std::string, std::string, uint64_t, uint64_t>> got;
  for (const auto& j : entries) {
    // Only entries with partition numbers above zero are partitions; gaps carry negative numbers.
    if (j["partition"].get<int>() > 0) {
      got.emplace_back(j["partition"], j["fileSystem"], j["label"], j["start"], j["length"]);
    }
  }
  const std::vector<std::tuple<int, std::string, std::string, uint64_t, uint64_t>> want = {
      {1, "EXT4", "AQEXT", 2048, 40960}, {2, "", "", 43008, 40960}};
  EXPECT_EQ(got, want);
  for (const auto& j : entries) {
    if (j["partition"].get<int>() >= 0) continue;
    // A gap only where no partition lies.
    const uint64_t start = j["start"], end = start + j["length"].get<uint64_t>();
    // Any gap must end before the first partition or begin after the second one's end at 83968.
    EXPECT_TRUE(end <= 2048 || start >= 83968) << j.dump();
  }
  std::string text;
  ASSERT_EQ(test::RunCapture(std::string(AQ_CLI_PATH) + " devices", text), 0);
  // The text listing must start with its header line.
  EXPECT_EQ(text.rfind("  #  device", 0), 0u) << text;
  const size_t row = text.find(loop.Part(1).string());
  ASSERT_NE(row, std::string::npos) << text;
  // The line of the listing that names partition 1's node.
  const std::string line = text.substr(row, text.find('\n', row) - row);
  EXPECT_NE(line.find("used and free unknown"), std::string::npos) << line;
}

}  // namespace
}  // namespace aq
