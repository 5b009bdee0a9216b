// Recovered files carry the times their records hold, on every file system:
// FAT stamps are local time (converted by the local zone), NTFS and exFAT
// ones UTC; carved files have none and keep the time of the recovery. The
// times are checked against what the tools wrote into the fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/clock.h"
#include "platform/errors.h"
#include "session/recovery_session.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const test::DataHome kDataHome("aq-times-data");

fs::path Unpack(const test::TempDir& dir, const std::string& fixture) {
  const fs::path out = dir / fs::path(fixture).filename().replace_extension("");
  EXPECT_EQ(test::Run("gzip -dc " + Quote(fs::path(AQ_FIXTURE_DIR) / fixture) + " > " + Quote(out)), 0);
  return out;
}

// The zone the process converts local times by, for one test.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

struct Written {
  ScanRecord record;
  RecoveredFile file;
  struct stat st;
};

// Scans image in mode and recovers every found file with its folders.
std::vector<Written> RecoverEverything(const test::TempDir& dir, const fs::path& image, ScanMode mode,
                                       bool keepTimes = true) {
  RecoverySession s(dir / "logs");
  std::vector<Written> out;
  EXPECT_FALSE(s.SetSource(image.string()));
  EXPECT_FALSE(s.Prepare(mode));
  EXPECT_FALSE(s.Scan());
  EXPECT_FALSE(s.PrepareDestination(dir / "out"));
  s.SetKeepTimes(keepTimes);
  std::vector<ScanRecord> chosen;
  (void)s.ListChosen(chosen, nullptr);
  for (const ScanRecord& r : chosen) {
    Written w{r, s.Recover(r, true), {}};
    if (w.file.result == kOk && ::stat(w.file.target.c_str(), &w.st) == 0) out.push_back(w);
  }
  s.FinishRecovery();
  return out;
}

// "YYYY-MM-DDTHH:MM:SS" as seconds since 1970, taken as UTC.
int64_t Seconds(const std::string& iso) {
  std::tm tm{};
  std::istringstream in(iso);
  char sep;
  in >> tm.tm_year >> sep >> tm.tm_mon >> sep >> tm.tm_mday >> sep >> tm.tm_hour >> sep >> tm.tm_min >> sep >>
      tm.tm_sec;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&tm));
}

TEST(RecordedTimes, FatStampsAreLocalTimeOfTheZoneTheyAreRecoveredIn) {
  // mtools wrote the stamps as local time with TZ=UTC; the manifest keeps
  // them. Recovered at UTC+5 ("EST5" is five hours behind), a stamp names
  // five hours later in UTC.
  std::map<std::string, std::string> mtimeByName;  // deleted, whole files
  {
    std::ifstream manifest(fs::path(AQ_FIXTURE_DIR) / "fat/fat16.manifest.tsv");
    std::string line;
    while (std::getline(manifest, line)) {
      std::vector<std::string> f;
      std::istringstream parts(line);
      for (std::string part; std::getline(parts, part, '\t');) f.push_back(part);
      if (f.size() >= 9 && f[0] == "file" && f[4] == "yes" && f[5] == "no") {
        mtimeByName[fs::path(f[1]).filename().string()] = f[8];
      }
    }
  }
  ASSERT_FALSE(mtimeByName.empty());
  for (const auto& [zone, shift] : {std::pair<const char*, int64_t>{"UTC0", 0}, {"EST5", 5 * 3600}}) {
    Zone z(zone);
    test::TempDir dir;
    size_t checked = 0;
    for (const Written& w : RecoverEverything(dir, Unpack(dir, "fat/fat16.img.gz"), ScanMode::kDeleted)) {
      const auto it = mtimeByName.find(w.record.Name());
      if (it == mtimeByName.end()) continue;
      EXPECT_EQ(w.st.st_mtim.tv_sec, Seconds(it->second) + shift) << zone << " " << it->first;
      ++checked;
    }
    EXPECT_GE(checked, 3u) << zone;
  }
}

TEST(RecordedTimes, NtfsStampsAreUtcAsTheRecordsHoldThem) {
  // The modification times ntfs-3g wrote (read back by The Sleuth Kit into
  // the fixture's .fntimes: record, created, modified, accessed).
  std::map<uint32_t, uint64_t> modifiedByRecord;
  {
    std::ifstream in(fs::path(AQ_FIXTURE_DIR) / "ntfs/ntfs-basic.fntimes");
    uint32_t record = 0;
    uint64_t created = 0, modified = 0, accessed = 0;
    while (in >> record >> created >> modified >> accessed) modifiedByRecord[record] = modified;
  }
  test::TempDir dir;
  size_t checked = 0;
  for (const Written& w : RecoverEverything(dir, Unpack(dir, "ntfs/ntfs-basic.img.gz"), ScanMode::kDeleted)) {
    const UnixTime t = FileTimeToUnix(w.record.modified);
    EXPECT_EQ(w.st.st_mtim.tv_sec, t.seconds) << w.record.Name();
    EXPECT_EQ(w.st.st_mtim.tv_nsec, t.nanoseconds) << w.record.Name();
    const auto written = modifiedByRecord.find(RecordNumberOnMedium(w.record));
    if (written == modifiedByRecord.end()) continue;
    // Within the second the tool took to write the file.
    const int64_t tool = FileTimeToUnix(written->second).seconds;
    EXPECT_LE(std::llabs(static_cast<long long>(w.st.st_mtim.tv_sec - tool)), 1) << w.record.Name();
    ++checked;
  }
  EXPECT_GE(checked, 3u);
}

TEST(RecordedTimes, CarvedFilesAndNoTimesKeepTheTimeOfTheRecovery) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) - 1;
  {
    test::TempDir dir;
    const auto carved = RecoverEverything(dir, Unpack(dir, "carving/carving.img.gz"), ScanMode::kCarve);
    ASSERT_FALSE(carved.empty());
    for (const Written& w : carved) EXPECT_GE(w.st.st_mtim.tv_sec, before) << w.record.Name();
  }
  test::TempDir dir;
  const auto kept = RecoverEverything(dir, Unpack(dir, "fat/fat16.img.gz"), ScanMode::kDeleted, false);
  ASSERT_FALSE(kept.empty());
  for (const Written& w : kept) EXPECT_GE(w.st.st_mtim.tv_sec, before) << w.record.Name();
}

}  // namespace
}  // namespace aq
