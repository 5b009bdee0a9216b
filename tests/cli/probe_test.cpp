// quarrendel probe, run as a user runs it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace aq {
namespace {

using test::Quote;
using test::TempDir;

// Exit code and the merged standard output and error of one probe run.
struct ProbeResult {
  int exitCode;
  std::string out;
};

// Standard error is merged into out, so on success out holds only the JSON and on failure only the
// message.
ProbeResult Probe(const std::string& args) {
  ProbeResult r;
  r.exitCode = test::RunCapture(std::string(AQ_CLI_PATH) + " probe " + args + " 2>&1", r.out);
  return r;
}

TEST(ProbeCommand, ClassifiesImagesMadeByRealTools) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* make;
    const char* size;
    const char* cls;
    const char* fatType;
  } cases[] = {
      {"fat12.img", "mkfs.fat -F 12", "4M", "fat", "FAT12"},
      {"fat16.img", "mkfs.fat -F 16", "32M", "fat", "FAT16"},
      {"fat32.img", "mkfs.fat -F 32", "64M", "fat", "FAT32"},
      {"ntfs.img", "mkntfs -F -Q -q", "16M", "ntfs", nullptr},
      {"ext4.img", "mkfs.ext4 -q -F", "8M", "ext", nullptr},
      {"zero.img", "true", "1M", "other", nullptr},
  };
  // Each image is truncated to its size and then formatted. The "true" case leaves zero.img all
  // zeros, which must be classified as "other".
  for (const auto& c : cases) {
    const auto img = dir / c.name;
    // The formatting tools' own output is discarded, so only their exit status counts.
    ASSERT_EQ(test::Run(std::string("truncate -s ") + c.size + " " + Quote(img) + " && " + c.make + " " +
                        Quote(img) + " >/dev/null 2>&1"),
              0)
        << c.name;
    const auto r = Probe("--json " + Quote(img));
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["class"], c.cls) << c.name;
    EXPECT_EQ(j["bytesPerSector"], 512) << c.name;
    // totalSectors is the file size divided by 512; for example, the 4M FAT12 image gives 4194304
    // / 512 = 8192.
    EXPECT_EQ(j["totalSectors"], std::filesystem::file_size(img) / 512) << c.name;
    // fatType is checked only for the FAT cases, where one is given.
    if (c.fatType) { EXPECT_EQ(j["fatType"], c.fatType) << c.name; }
  }
  // The 1.44 MB floppy layout: 224 root entries, FAT12.
  const auto floppy = dir / "floppy.img";
  // -C creates the 1440 KiB file itself, with two FATs (-f 2) and 224 root entries (-r 224).
  ASSERT_EQ(test::Run("mkfs.fat -C -F 12 -f 2 -r 224 " + Quote(floppy) + " 1440 >/dev/null 2>&1"), 0);
  const auto j = nlohmann::json::parse(Probe("--json " + Quote(floppy)).out);
  EXPECT_EQ(j["rootEntries"], 224);
  EXPECT_EQ(j["fatType"], "FAT12");
}

TEST(ProbeCommand, BadSourcesExitOneWithAReason) {
  TempDir dir;
  // 16383 bytes is one byte short of 16 KiB, which is the size the reason must name.
  test::Run("truncate -s 16383 " + Quote(dir / "short.img"));
  struct Case {
    std::string source, reasonPart;
  } cases[] = {
      {(dir / "missing.img").string(), "no such file"},
      {(dir / "short.img").string(), "16 KiB"},
      {dir.path().string(), "folder"},
      {"disk:999999", "drive"},
  };
  // A bad source exits with 1 and says, on exactly one line, both the source as given and the
  // reason.
  for (const auto& c : cases) {
    const auto r = Probe(Quote(c.source));
    EXPECT_EQ(r.exitCode, 1) << c.source;
    EXPECT_NE(r.out.find(c.source), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.reasonPart), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  // With no source at all, probe exits with 2.
  EXPECT_EQ(Probe("").exitCode, 2);
}

}  // namespace
}  // namespace aq
