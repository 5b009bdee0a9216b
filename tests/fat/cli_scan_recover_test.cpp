// The scan and recover commands on the real FAT images, as a script would
// drive them: the JSON keys it relies on, the category folders and unique
// names of recovered files, the kept folder tree, the filters and the
// refusals.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "fat_fixture.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

std::string Sha256(const fs::path& file) {
  std::string out;
  if (test::RunCapture("sha256sum " + Quote(file), out) != 0) return {};
  return out.substr(0, out.find(' '));
}

struct CliResult {
  int exitCode = -1;
  std::vector<nlohmann::json> objects;  // the JSON lines of standard output
  std::string errors;                   // standard error
};

// Runs quarrendel with its scan logs under dataHome.
CliResult RunCli(const fs::path& dataHome, const std::string& arguments) {
  CliResult r;
  const fs::path errFile = dataHome / "stderr.txt";
  fs::create_directories(dataHome);
  std::string out;
  r.exitCode = test::RunCapture("XDG_DATA_HOME=" + Quote(dataHome) + " " + std::string(AQ_CLI_PATH) + " " +
                                    arguments + " 2>" + Quote(errFile),
                                out);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) r.objects.push_back(nlohmann::json::parse(line));
  }
  const auto err = test::ReadFileBytes(errFile);
  r.errors.assign(err.begin(), err.end());
  return r;
}

std::set<std::string> Keys(const nlohmann::json& j) {
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
  return keys;
}

// A deleted 8.3 name has lost its first byte; the rest is compared.
bool SameFoundName(const std::string& found, const std::string& original) {
  if (found == original) return true;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return found.size() == original.size() && found[0] == '!' && lower(found.substr(1)) == lower(original.substr(1));
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The deleted file of the manifest that a printed folder path, name and size
// stand for; folders on the way may be deleted too and have lost a letter.
const fattest::ManifestRow* FindRow(const std::vector<fattest::ManifestRow>& manifest, const std::string& path,
                                    const std::string& name, uint64_t size) {
  auto found = Components(path);
  found.push_back(name);
  for (const auto& row : manifest) {
    if (row.isFolder || !row.deleted || row.size != size) continue;
    const auto original = Components(row.path);
    if (original.size() != found.size()) continue;
    bool same = true;
    for (size_t i = 0; i < found.size() && same; ++i) same = SameFoundName(found[i], original[i]);
    if (same) return &row;
  }
  return nullptr;
}

// With no choice of types every found file is attempted, also a photo that a
// later file overwrote: it cannot come back whole, so it is kept as
// "name.partial" with a non-zero result and the run exits 3. Every other
// file must come back whole. Returns how many came back whole.
size_t ExpectWholeOrOverwritten(const CliResult& r, const std::vector<fattest::ManifestRow>& manifest) {
  size_t whole = 0, failed = 0;
  for (const auto& j : r.objects) {
    if (j["result"] == 0) {
      ++whole;
      continue;
    }
    ++failed;
    const std::string name = j["name"];
    const bool overwritten = std::any_of(manifest.begin(), manifest.end(), [&](const fattest::ManifestRow& row) {
      return !row.isFolder && row.overwritten && SameFoundName(name, row.Name());
    });
    EXPECT_TRUE(overwritten) << "a file that was not overwritten came back broken: " << j.dump();
    const std::string target = j["target"];
    EXPECT_TRUE(target.size() > 8 && target.compare(target.size() - 8, 8, ".partial") == 0) << j.dump();
  }
  EXPECT_EQ(r.exitCode, failed ? 3 : 0) << r.errors;
  return whole;
}

class CliImageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CliImageTest, ScanJsonCarriesEveryKeyAndTheDeletedFiles) {
  test::TempDir dir;
  const auto image = fattest::FixturePath(GetParam());
  const auto manifest = fattest::ReadManifest(GetParam());
  const auto r = RunCli(dir / "data", "scan " + Quote(image) + " --mode deleted --json");
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  const std::set<std::string> keys = {"path",     "name",     "folder",       "size",       "deleted",
                                      "contentOk", "engine",  "created",      "modified",   "accessed",
                                      "firstCluster", "entrySector"};
  size_t deletedFiles = 0;
  for (const auto& j : r.objects) {
    EXPECT_EQ(Keys(j), keys) << j.dump();
    EXPECT_EQ(j["engine"], "fast-fat");
    const std::string path = j["path"];
    EXPECT_TRUE(path.empty() || (path.front() != '/' && path.back() != '/')) << path;
    if (j["folder"] == true || j["deleted"] == false) continue;
    ++deletedFiles;
    const auto* row = FindRow(manifest, path, j["name"], j["size"]);
    ASSERT_NE(row, nullptr) << "not a deleted file of the image: " << j.dump();
    EXPECT_EQ(j["modified"], row->mtime) << row->path;
    EXPECT_EQ(j["firstCluster"], row->firstCluster) << row->path;
  }
  size_t expected = 0;
  for (const auto& row : manifest) expected += (!row.isFolder && row.deleted) ? 1 : 0;
  EXPECT_EQ(deletedFiles, expected);
}

TEST_P(CliImageTest, RecoverNamesFilesByCategoryAndNeverOverwrites) {
  test::TempDir dir;
  const auto image = fattest::FixturePath(GetParam());
  const auto manifest = fattest::ReadManifest(GetParam());
  const std::string before = Sha256(image);
  const fs::path to = dir / "out";
  const std::string command = "recover " + Quote(image) + " --mode deleted --to " + Quote(to) + " --json";

  const auto first = RunCli(dir / "data", command);
  ASSERT_FALSE(first.objects.empty()) << first.errors;
  const size_t whole = ExpectWholeOrOverwritten(first, manifest);
  const std::set<std::string> keys = {"path", "name", "size", "target", "result"};
  const std::set<std::string> categories = {"photo", "audio", "video", "document", "archive", "others"};
  size_t exact = 0;
  for (const auto& j : first.objects) {
    EXPECT_EQ(Keys(j), keys) << j.dump();
    const fs::path target = j["target"].get<std::string>();
    EXPECT_EQ(target.parent_path().parent_path(), to) << target;
    EXPECT_EQ(categories.count(target.parent_path().filename().string()), 1u) << target;
    if (j["result"] != 0) continue;  // an overwritten photo, kept as .partial
    EXPECT_EQ(fs::file_size(target), j["size"].get<uint64_t>()) << target;
    const auto* row = FindRow(manifest, j["path"], j["name"], j["size"]);
    ASSERT_NE(row, nullptr) << j.dump();
    if (!row->overwritten) {
      EXPECT_EQ(Sha256(target), row->sha256) << row->path;
      ++exact;
    }
  }
  EXPECT_GT(exact, 0u);
  const std::string summary = "found " + std::to_string(first.objects.size()) + ", recovered " + std::to_string(whole);
  EXPECT_NE(first.errors.find(summary), std::string::npos) << first.errors;

  // The same files again: nothing is overwritten, each gets a "(1)" name.
  const auto second = RunCli(dir / "data", command);
  ExpectWholeOrOverwritten(second, manifest);
  ASSERT_EQ(second.objects.size(), first.objects.size());
  std::set<std::string> firstTargets;
  for (const auto& j : first.objects) firstTargets.insert(j["target"]);
  for (const auto& j : second.objects) {
    const fs::path target = j["target"].get<std::string>();
    EXPECT_EQ(firstTargets.count(target.string()), 0u) << target;
    EXPECT_NE(target.stem().string().find("(1)"), std::string::npos) << target;
  }
  EXPECT_EQ(Sha256(image), before) << "the source image was written";
}

INSTANTIATE_TEST_SUITE_P(Images, CliImageTest, ::testing::ValuesIn(fattest::kImageNames));

TEST(CliRecover, TreeKeepsFoldersAndFiltersChooseFiles) {
  test::TempDir dir;
  const auto image = fattest::FixturePath("fat32");
  const auto manifest = fattest::ReadManifest("fat32");
  struct Case {
    const char* options;
    const char* onlyExtension;  // every recovered name ends so; "" for any
    bool tree;
  } cases[] = {
      {"--types jpg", ".jpg", false},
      {"--category document", "", false},
      {"--tree", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path to = dir / ("out" + std::to_string(n++));
    const auto r = RunCli(dir / "data", "recover " + Quote(image) + " --mode deleted --to " + Quote(to) + " --json " +
                                             c.options);
    ASSERT_FALSE(r.objects.empty()) << c.options << ": " << r.errors;
    ExpectWholeOrOverwritten(r, manifest);
    for (const auto& j : r.objects) {
      const std::string name = j["name"], path = j["path"];
      const fs::path target = j["target"].get<std::string>();
      if (*c.onlyExtension) {
        EXPECT_TRUE(name.size() > 4 && name.compare(name.size() - 4, 4, c.onlyExtension) == 0) << name;
      }
      if (std::string(c.options) == "--category document") {
        EXPECT_EQ(target.parent_path().filename(), "document") << target;
      }
      if (c.tree) {
        fs::path want = path.empty() ? to / name : to / path / name;
        if (j["result"] != 0) want += ".partial";
        EXPECT_EQ(target, want);
      }
    }
  }
}

// Links, files and dangling links already in the destination folder are
// never followed: the files that would have gone through them go to the
// next free folder name, and nothing appears outside the folder.
TEST(CliRecover, WhatTheDestinationAlreadyHoldsNeverLeadsOutOfIt) {
  test::TempDir dir;
  const auto image = fattest::FixturePath("fat16");
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* options;
    std::vector<std::string> planted;  // first-level names that are not folders
  } cases[] = {
      {"", {"photo", "document", "archive"}},
      {"--tree", {"Trash", "Documents"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path to = dir / ("out" + std::to_string(n++));
    fs::create_directories(to);
    fs::create_symlink(elsewhere, to / c.planted[0]);                 // a link out
    fs::create_symlink(elsewhere / "made-there", to / c.planted[1]);  // a dangling link out
    if (c.planted.size() > 2) test::WriteFileBytes(to / c.planted[2], {'k'});  // a file
    const auto r = RunCli(dir / "data", "recover " + Quote(image) + " --mode deleted --to " + Quote(to) + " --json " +
                                             c.options);
    ASSERT_FALSE(r.objects.empty()) << c.options << ": " << r.errors;
    ExpectWholeOrOverwritten(r, fattest::ReadManifest("fat16"));
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.options << ": something was written outside the destination";
    std::set<std::string> firstSteps;
    for (const auto& j : r.objects) {
      const fs::path target = j["target"].get<std::string>();
      if (j["result"] == 0) { EXPECT_EQ(fs::file_size(target), j["size"].get<uint64_t>()) << target; }
      const fs::path below = fs::relative(target, to);
      ASSERT_FALSE(below.empty() || *below.begin() == "..") << target;
      firstSteps.insert(below.begin()->string());
      for (fs::path p = below.parent_path(); !p.empty(); p = p.parent_path()) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(to / p))) << target;
      }
    }
    for (const auto& name : c.planted) {
      EXPECT_EQ(firstSteps.count(name), 0u) << name;
      EXPECT_EQ(firstSteps.count(name + "(1)"), 1u) << name << " had files to take, under a free name";
    }
  }
}

// A run killed midway has printed, flushed, a line for every file it left
// under its name, and no file is left under its name half written. The file
// size limit kills the run with SIGXFSZ at the first file larger than it.
TEST(CliRecover, AKilledRunHasPrintedEveryFileItLeftWhole) {
  if (!test::HaveTool("prlimit")) GTEST_SKIP() << "needs prlimit";
  test::TempDir dir;
  const auto image = fattest::FixturePath("fat16");
  const fs::path to = dir / "out", out = dir / "out.jsonl", data = dir / "data";
  fs::create_directories(data);
  // Larger than the scan log, smaller than the largest deleted photos.
  const uint64_t limit = 12000;
  const int status = test::Run("XDG_DATA_HOME=" + Quote(data) + " prlimit --fsize=" + std::to_string(limit) + " " +
                               std::string(AQ_CLI_PATH) + " recover " + Quote(image) + " --mode deleted --to " +
                               Quote(to) + " --json >" + Quote(out) + " 2>/dev/null");
  ASSERT_NE(status, 0) << "the run was expected to be killed by the size limit";
  std::set<std::string> printed;
  const auto text = test::ReadFileBytes(out);
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    const std::string target = j["target"];
    // Whole, or an overwritten photo kept as .partial.
    EXPECT_TRUE(j["result"] == 0 || target.rfind(".partial") == target.size() - 8) << line;
    printed.insert(target);
  }
  std::set<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    if (e.is_regular_file() && e.path().filename().string().rfind(".aq-", 0) != 0) onDisk.insert(e.path().string());
  }
  EXPECT_FALSE(printed.empty());
  EXPECT_EQ(onDisk, printed);
  for (const auto& f : onDisk) EXPECT_LE(fs::file_size(f), limit) << f;
}

// Without --mode the deep scan runs: the fast engine's deleted files plus
// what the free space holds. Scanning the same image again continues the
// stored scan instead of starting over; --fresh starts over.
TEST(CliScan, DeepScanIsTheDefaultAndContinuesAStoredScan) {
  test::TempDir dir;
  const auto image = fattest::FixturePath("fat16");
  const auto first = RunCli(dir / "data", "scan " + Quote(image) + " --json");
  ASSERT_EQ(first.exitCode, 0) << first.errors;
  std::multiset<std::string> engines, records;
  for (const auto& j : first.objects) {
    engines.insert(j["engine"].get<std::string>());
    records.insert(j.dump());
  }
  EXPECT_GT(engines.count("fast-fat"), 0u);
  EXPECT_GT(engines.count("signature"), 0u) << "nothing carved from the free space";
  EXPECT_EQ(first.errors.find("continuing"), std::string::npos);

  const auto again = RunCli(dir / "data", "scan " + Quote(image) + " --json");
  ASSERT_EQ(again.exitCode, 0) << again.errors;
  EXPECT_NE(again.errors.find("continuing"), std::string::npos) << again.errors;
  std::multiset<std::string> againRecords;
  for (const auto& j : again.objects) againRecords.insert(j.dump());
  EXPECT_EQ(againRecords, records) << "a finished scan reloads its findings, no more and no less";

  const auto fresh = RunCli(dir / "data", "scan " + Quote(image) + " --json --fresh");
  ASSERT_EQ(fresh.exitCode, 0) << fresh.errors;
  EXPECT_EQ(fresh.errors.find("continuing"), std::string::npos);
  EXPECT_EQ(fresh.objects.size(), first.objects.size());

  const fs::path to = dir / "out";
  const auto recovered = RunCli(dir / "data", "recover " + Quote(image) + " --to " + Quote(to) + " --json");
  ASSERT_FALSE(recovered.objects.empty()) << recovered.errors;
  ExpectWholeOrOverwritten(recovered, fattest::ReadManifest("fat16"));
  for (const auto& j : recovered.objects) {
    EXPECT_EQ(fs::path(j["target"].get<std::string>()).parent_path().parent_path(), to) << j.dump();
  }
}

TEST(CliRecover, BadRequestsAreRefusedWithAReason) {
  test::TempDir dir;
  const auto image = fattest::FixturePath("fat12");
  struct Case {
    std::string arguments;
    int exitCode;
  } cases[] = {
      {"recover " + Quote(image) + " --mode deleted", 2},                                      // no --to
      {"scan " + Quote(dir / "missing.img") + " --mode deleted", 1},                           // no such source
      {"recover " + Quote(image) + " --mode deleted --to " + Quote(image), 1},                 // onto the source
      {"scan " + Quote(image) + " --mode sideways", 2},                                        // unknown mode
      {"recover " + Quote(image) + " --mode deleted --category pictures --to " + Quote(dir / "o"), 2},
  };
  for (const auto& c : cases) {
    const auto r = RunCli(dir / "data", c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.errors;
    EXPECT_FALSE(r.errors.empty()) << c.arguments;
    EXPECT_TRUE(r.objects.empty()) << c.arguments;
  }
}

}  // namespace
}  // namespace aq
