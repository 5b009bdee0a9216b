// A FAT32 volume of 32 MiB or less, as mkfs.fat makes it for a small card: its
// sector count may sit in the 16-bit field and it has fewer clusters than the
// FAT16 limit. Neither mtools nor a mount can write files to it here, so the
// deleted file is put in by hand: one root entry and one cluster of data.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

void PutLe(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(SmallFat32, IsReadByTheFatEnginesWhateverItsSectorCountField) {
  if (!test::HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat missing";
  for (const char* size : {"16M", "32M"}) {
    SCOPED_TRACE(size);
    test::TempDir dir;
    const fs::path img = dir / "card.img";
    ASSERT_EQ(test::Run("truncate -s " + std::string(size) + " " + Quote(img) + " && mkfs.fat -F 32 " + Quote(img) +
                        " >/dev/null 2>&1"),
              0);
    auto bytes = test::ReadFileBytes(img);
    ASSERT_EQ(Le(bytes, 22, 2), 0u);  // FAT32 layout: no 16-bit FAT size
    const uint32_t bps = Le(bytes, 11, 2), spc = bytes[13], reserved = Le(bytes, 14, 2), fats = bytes[16];
    const uint32_t fatSize = Le(bytes, 36, 4), rootCluster = Le(bytes, 44, 4);
    ASSERT_EQ(rootCluster, 2u);
    const size_t dataStart = (reserved + size_t{fats} * fatSize) * bps;
    const size_t clusterBytes = size_t{spc} * bps;

    // The deleted file: its data in cluster 3, its entry first in the root.
    std::string text;
    while (text.size() + 40 < clusterBytes) text += "a photo the card's owner deleted by hand\n";
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(dataStart + clusterBytes));
    const size_t entry = dataStart;
    const char name[] = "\xE5OST    TXT";
    std::copy(name, name + 11, bytes.begin() + static_cast<std::ptrdiff_t>(entry));
    bytes[entry + 11] = 0x20;
    for (size_t at : {14u, 22u}) PutLe(bytes, entry + at, 0x6000, 2);         // 12:00:00
    for (size_t at : {16u, 18u, 24u}) PutLe(bytes, entry + at, 0x58A1, 2);    // 2024-05-01
    PutLe(bytes, entry + 26, 3, 2);
    PutLe(bytes, entry + 28, static_cast<uint32_t>(text.size()), 4);
    test::WriteFileBytes(img, bytes);

    const std::string cli = "XDG_DATA_HOME=" + Quote(dir / "data") + " " + AQ_CLI_PATH;
    std::string out;
    ASSERT_EQ(test::RunCapture(cli + " probe --json " + Quote(img) + " 2>&1", out), 0) << out;
    const auto probe = nlohmann::json::parse(out);
    EXPECT_EQ(probe["class"], "fat");
    EXPECT_EQ(probe["fatType"], "FAT32");

    ASSERT_EQ(test::RunCapture(cli + " scan --mode deleted --json " + Quote(img) + " 2>&1", out), 0) << out;
    const auto found = nlohmann::json::parse(out.substr(0, out.find('\n')));
    EXPECT_EQ(found["engine"], "fast-fat");
    EXPECT_EQ(found["size"], text.size());
    EXPECT_TRUE(found["deleted"].get<bool>());

    const fs::path to = dir / "out";
    ASSERT_EQ(test::RunCapture(cli + " recover --mode deleted --tree --to " + Quote(to) + " " + Quote(img) +
                                   " 2>&1",
                               out),
              0)
        << out;
    const auto back = test::ReadFileBytes(to / found["name"].get<std::string>());
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
  }
}

}  // namespace
}  // namespace aq
