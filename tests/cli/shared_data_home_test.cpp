// Several quarrendel scans at once with one data home, as a user who starts
// a second scan in another terminal (or a script that scans every card of a
// reader in parallel) has them: every scan lists all it found, each writes
// into a folder of its own, and the resume index stays whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "engine/scan_resume_index.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;
using test::TempDir;

fs::path ScanLogOf(const fs::path& home) { return home / "Ashlock Quarrendel Pro" / "ScanLog"; }

// The listing's lines, sorted: the order of equal names may differ between runs.
std::vector<std::string> SortedLines(const fs::path& file) {
  const auto bytes = test::ReadFileBytes(file);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Outcome {
  int exitCode = -1;
  std::vector<std::string> listing;
  std::string errors;
};

// Starts one `quarrendel scan` per source at the same moment, all with one
// data home, and waits for all of them.
std::vector<Outcome> ScanAtOnce(const fs::path& home, const std::vector<fs::path>& sources, const std::string& mode,
                                const fs::path& work) {
  std::string script;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string n = std::to_string(i);
    script += "(XDG_DATA_HOME=" + Quote(home) + " " + AQ_CLI_PATH + " scan " + Quote(sources[i]) + " --mode " + mode +
              " >" + Quote(work / ("out" + n)) + " 2>" + Quote(work / ("err" + n)) + "; echo $? >" +
              Quote(work / ("rc" + n)) + ") &\n";
  }
  script += "wait\n";
  const fs::path file = work / "scan-at-once.sh";
  test::WriteFileBytes(file, std::vector<uint8_t>(script.begin(), script.end()));
  EXPECT_EQ(test::Run("sh " + Quote(file)), 0);
  std::vector<Outcome> out(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string n = std::to_string(i);
    const auto rc = test::ReadFileBytes(work / ("rc" + n));
    out[i].exitCode = rc.empty() ? -1 : std::stoi(std::string(rc.begin(), rc.end()));
    out[i].listing = SortedLines(work / ("out" + n));
    const auto err = test::ReadFileBytes(work / ("err" + n));
    out[i].errors.assign(err.begin(), err.end());
  }
  return out;
}

// The numbered scan-log folders of a data home.
std::set<std::string> NumberedFolders(const fs::path& home) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(ScanLogOf(home), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      out.insert(name);
    }
  }
  return out;
}

// The index loads, each of its records points at an existing folder, and a
// source has one record at most.
void ExpectIntactIndex(const fs::path& home) {
  ScanResumeIndex index(ScanLogOf(home));
  ASSERT_EQ(index.Load(), kOk) << "the resume index is missing or unreadable";
  std::set<std::tuple<int, std::u16string, uint64_t, uint64_t>> sources;
  for (const ResumeRecord& r : index.records()) {
    const fs::path folder = Utf16ToUtf8(r.logFolder);
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_TRUE(sources.insert({r.driveNumber, r.imagePath, r.firstSector, r.sectorCount}).second)
        << "two records of " << Utf16ToUtf8(r.imagePath);
  }
}

// A FAT16 volume whose two folders held a few hundred files, most of them
// deleted, and the ntfs-basic fixture: sources the deleted and the deep scan
// both find much in.
class SharedDataHome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path fat = *dir_ / "fat.img";
    const fs::path files = *dir_ / "files";
    std::string script = "set -e; truncate -s 16M " + Quote(fat) + "; mkfs.fat -F 16 " + Quote(fat) +
                         " >/dev/null; mkdir -p " + Quote(files / "photos") + " " + Quote(files / "notes") +
                         "; for i in $(seq 1 180); do head -c $((i * 37 + 100)) /dev/urandom > " +
                         Quote(files / "photos") + "/p$i.bin; echo note $i > " + Quote(files / "notes") +
                         "/n$i.txt; done; export MTOOLS_SKIP_CHECK=1; mcopy -s -i " + Quote(fat) + " " +
                         Quote(files / "photos") + " " + Quote(files / "notes") + " ::/; mdel -i " + Quote(fat) +
                         " '::/photos/p1*' '::/notes/*'";
    if (test::Run("sh -c " + Quote(script)) != 0) return;
    fs::copy_file(fat, *dir_ / "fat-copy.img");
    if (test::Run("gzip -dc " + Quote(fs::path(AQ_SOURCE_DIR) / "tests/fixtures/ntfs/ntfs-basic.img.gz") + " >" +
                  Quote(*dir_ / "ntfs.img")) != 0) {
      return;
    }
    made_ = true;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "mkfs.fat and mtools could not build the test volume";
  }

  static fs::path Source(char which) {
    return *dir_ / (which == 'F' ? "fat.img" : which == 'C' ? "fat-copy.img" : "ntfs.img");
  }

  // What a scan alone in its own data home lists.
  static const std::vector<std::string>& Alone(char which, const std::string& mode) {
    static std::map<std::pair<char, std::string>, std::vector<std::string>> cache;
    auto it = cache.find({which, mode});
    if (it != cache.end()) return it->second;
    TempDir work;
    const auto out = ScanAtOnce(work / "home", {Source(which)}, mode, work.path());
    EXPECT_EQ(out[0].exitCode, 0) << out[0].errors;
    EXPECT_GT(out[0].listing.size(), 10u);
    return cache[{which, mode}] = out[0].listing;
  }

  static TempDir* dir_;
  static bool made_;
};

TempDir* SharedDataHome::dir_ = nullptr;
bool SharedDataHome::made_ = false;

TEST_F(SharedDataHome, ScansAtOnceListEverythingAndKeepTheIndexWhole) {
  const struct {
    const char* sources;  // F: the FAT volume, C: a copy of it, N: NTFS
    const char* mode;
  } cases[] = {
      {"FC", "deep"},         {"FF", "deep"},         {"FFF", "deleted"},    {"FCN", "deep"},
      {"FFFFFFFFFF", "deep"}, {"FCNFCNFCNF", "deleted"}, {"NNNNNCCCCC", "deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sources) + " " + c.mode);
    TempDir work;
    const fs::path home = work / "home";
    std::vector<fs::path> sources;
    for (const char* s = c.sources; *s; ++s) sources.push_back(Source(*s));

    // Twice with the same data home: the second time the deep scans find
    // the first round's scans of their sources and continue them, one
    // process per stored scan, the others afresh.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const auto out = ScanAtOnce(home, sources, c.mode, work.path());
      for (size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(out[i].exitCode, 0) << "scan " << i << ": " << out[i].errors;
        EXPECT_EQ(out[i].listing, Alone(c.sources[i], c.mode))
            << "scan " << i << " of " << sources[i] << " lists " << out[i].listing.size() << " lines\n"
            << out[i].errors;
      }
      if (round == 1) {
        // No two running scans share a folder. A quick scan always makes a
        // new one; a deep scan that starts after another process finished
        // the same source continues that finished scan, as any later scan
        // of the source does, so it may make none.
        const size_t folders = NumberedFolders(home).size();
        if (std::string(c.mode) == "deleted") {
          EXPECT_EQ(folders, sources.size());
        } else {
          const std::set<char> distinct(c.sources, c.sources + sources.size());
          EXPECT_GE(folders, distinct.size());
          EXPECT_LE(folders, sources.size());
        }
      }
      ExpectIntactIndex(home);
    }
  }
}

// --fresh starts afresh in a folder of its own: it never takes the number of
// an earlier scan's folder, whose logs stay.
TEST_F(SharedDataHome, FreshScansGetNewFolders) {
  TempDir work;
  const fs::path home = work / "home";
  const struct {
    const char* mode;
    bool fresh;
  } steps[] = {{"deleted", false}, {"deep", false}, {"deep", true}, {"carve", false}, {"deep", true}};
  size_t expected = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.mode) + (s.fresh ? " --fresh" : ""));
    std::string out;
    const int rc = test::RunCapture("XDG_DATA_HOME=" + Quote(home) + " " + AQ_CLI_PATH + " scan " +
                                        Quote(Source('F')) + " --mode " + s.mode + (s.fresh ? " --fresh" : "") +
                                        " 2>/dev/null",
                                    out);
    ASSERT_EQ(rc, 0);
    ++expected;
    EXPECT_EQ(NumberedFolders(home).size(), expected);
    for (const std::string& n : NumberedFolders(home)) {
      EXPECT_FALSE(fs::is_empty(ScanLogOf(home) / n)) << "folder " << n << " lost its logs";
    }
  }
  ExpectIntactIndex(home);
}

}  // namespace
}  // namespace aq
