// The text listing of scan, as a person reads it in a terminal: a header
// line, carved copies called carved, counts in words, and names from the
// medium that cannot drive the terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

// What one scan run left behind: its exit code, its standard output split into lines without their
// newlines, and all of its standard error as one string.
struct Listing {
  int exitCode = -1;
  std::vector<std::string> lines;  // standard output
  std::string errors;
};

// Runs the scan with XDG_DATA_HOME pointed at dir/data, so its logs stay inside the temporary
// folder. Standard error goes to err.txt and is read back after the run, so lines holds the
// listing alone and errors holds the summary and any messages.
Listing Scan(const fs::path& dir, const std::string& args) {
  Listing l;
  std::string out;
  l.exitCode = test::RunCapture("XDG_DATA_HOME=" + Quote(dir / "data") + " " + AQ_CLI_PATH + " scan " + args + " 2>" +
                                    Quote(dir / "err.txt"),
                                out);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) l.lines.push_back(line);
  const auto err = test::ReadFileBytes(dir / "err.txt");
  l.errors.assign(err.begin(), err.end());
  return l;
}

// Skips unless all three tools are present, since both halves of the test build their images with
// them.
TEST(TextListing, ReadableAndSafeForTheTerminal) {
  if (!test::HaveTool("mkfs.fat") || !test::HaveTool("mcopy") || !test::HaveTool("convert")) {
    GTEST_SKIP() << "mkfs.fat, mtools or ImageMagick missing";
  }
  test::TempDir dir;
  // A deleted file whose long name holds a ^A and an ESC: the name's own
  // characters are changed in place, which keeps the long name's checksum.
  const fs::path fat = dir / "fat.img";
  test::WriteFileBytes(dir / "x.txt", {'h', 'i', '\n'});
  const std::string m = "MTOOLS_SKIP_CHECK=1 ";
  // Builds a 16 MiB FAT16 volume, copies x.txt onto it under the long name ctlXYred.txt, then
  // deletes it, so the directory entry stays on disk as a deleted one. MTOOLS_SKIP_CHECK is set on
  // each mtools command.
  ASSERT_EQ(test::Run("truncate -s 16M " + Quote(fat) + " && mkfs.fat -F 16 " + Quote(fat) + " >/dev/null && " + m +
                      "mcopy -i " + Quote(fat) + " " + Quote(dir / "x.txt") + " ::/ctlXYred.txt && " + m + "mdel -i " +
                      Quote(fat) + " ::/ctlXYred.txt"),
            0);
  auto bytes = test::ReadFileBytes(fat);
  // The long name is stored as UTF-16LE, so each ASCII letter is followed by a zero byte. The
  // explicit length 10 keeps those zeros, which a constructor from a C string would cut at the
  // first one.
  const std::string utf16("c\0t\0l\0X\0Y\0", 10);
  const auto at = std::search(bytes.begin(), bytes.end(), utf16.begin(), utf16.end());
  ASSERT_NE(at, bytes.end());
  // From the start of "ctlXY", at[6] is the low byte of X and at[8] the low byte of Y. The name
  // becomes c, t, l, ^A, ESC, red.txt, and only the long name's own characters change.
  at[6] = 0x01;
  at[8] = 0x1B;
  test::WriteFileBytes(fat, bytes);

  const Listing deleted = Scan(dir.path(), "--mode deleted " + Quote(fat));
  ASSERT_EQ(deleted.exitCode, 0) << deleted.errors;
  // One header line plus exactly one entry for the deleted file.
  ASSERT_EQ(deleted.lines.size(), 2u);
  EXPECT_EQ(deleted.lines[0], "kind    state    check size\tmodified\tpath");
  EXPECT_EQ(deleted.lines[1].rfind("file    deleted  ", 0), 0u) << deleted.lines[1];
  // The control characters must come out as \x escapes in lowercase hex, after the tab that opens
  // the path column.
  EXPECT_NE(deleted.lines[1].find("\tctl\\x01\\x1bred.txt"), std::string::npos) << deleted.lines[1];
  for (const auto& line : deleted.lines) {
    // No byte below 0x09 may reach the terminal, so a raw ^A or ESC fails here. The tab is 0x09
    // and passes, because it separates the columns. Bytes of 0x80 and above also pass, because of
    // the unsigned cast.
    for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x09) << line;
  }
  // The count in words is written to standard error, not into the listing.
  EXPECT_NE(deleted.errors.find("found 1 file and 0 folders"), std::string::npos) << deleted.errors;

  // A carved photo is neither deleted nor live.
  const fs::path raw = dir / "raw.img";
  // Writes a 64x64 red JPEG at byte 100 × 512 = 51200 of a zero-filled 1 MiB file. conv=notrunc
  // keeps the 1 MiB size. With no file system around it, only carving can find the picture.
  ASSERT_EQ(test::Run("convert -size 64x64 xc:red " + Quote(dir / "red.jpg") + " && truncate -s 1M " + Quote(raw) +
                      " && dd if=" + Quote(dir / "red.jpg") + " of=" + Quote(raw) +
                      " bs=512 seek=100 conv=notrunc status=none"),
            0);
  const Listing carved = Scan(dir.path(), "--mode carve " + Quote(raw));
  ASSERT_EQ(carved.exitCode, 0) << carved.errors;
  ASSERT_EQ(carved.lines.size(), 2u);
  EXPECT_EQ(carved.lines[1].rfind("file    carved   ", 0), 0u) << carved.lines[1];
  EXPECT_NE(carved.errors.find("found 1 file and 0 folders"), std::string::npos) << carved.errors;
}

// An ext4 volume scanned in deleted mode is not an error: the exit code is 0 and the listing is
// empty. Standard error names the modes that do read the volume and never says "not supported".
TEST(TextListing, ExtVolumeInDeletedModeSaysWhatReadsIt) {
  if (!test::HaveTool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 missing";
  test::TempDir dir;
  const fs::path ext = dir / "ext4.img";
  ASSERT_EQ(test::Run("truncate -s 8M " + Quote(ext) + " && mkfs.ext4 -q -F " + Quote(ext)), 0);
  const Listing l = Scan(dir.path(), "--mode deleted " + Quote(ext));
  EXPECT_EQ(l.exitCode, 0) << l.errors;
  EXPECT_TRUE(l.lines.empty());
  EXPECT_NE(l.errors.find("--mode deep or --mode carve"), std::string::npos) << l.errors;
  EXPECT_EQ(l.errors.find("not supported"), std::string::npos) << l.errors;
}

}  // namespace
}  // namespace aq
