// The recovery session as a front end drives it: typed progress from the
// scanning thread, a stop asked from another thread, the resume question
// answered by the caller, and two sessions scanning two images on two
// threads at once with the same results as one after the other.
#include "session/recovery_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using test::Quote;

const test::DataHome kDataHome("aq-session-data");

// Unpacks a gzipped fixture image into the test's folder.
fs::path Unpack(const test::TempDir& dir, const std::string& fixture, const std::string& name) {
  const fs::path out = dir / name;
  const std::string cmd = "gzip -dc " + Quote(fs::path(AQ_FIXTURE_DIR) / fixture) + " > " + Quote(out);
  EXPECT_EQ(test::Run(cmd), 0) << cmd;
  return out;
}

// One line per found record: what a listing shows of it.
std::multiset<std::string> Listing(RecoverySession& s) {
  std::multiset<std::string> rows;
  const int rc = s.VisitRecords([&](const ScanRecord& r) {
    rows.insert(std::string(EngineName(r.source)) + " " + s.FolderPath(r) + "/" + r.Name() + " " +
                std::to_string(r.size) + (r.contentOk ? " ok" : " bad"));
    return 0;
  });
  EXPECT_EQ(rc, kOk);
  return rows;
}

// A whole scan in a session of its own over a scan-log folder of its own.
std::multiset<std::string> ScanAlone(const fs::path& image, ScanMode mode, const fs::path& logs) {
  RecoverySession s(logs);
  if (SessionError e = s.SetSource(image.string())) {
    ADD_FAILURE() << e.reason;
    return {};
  }
  if (SessionError e = s.Prepare(mode)) {
    ADD_FAILURE() << e.reason;
    return {};
  }
  if (SessionError e = s.Scan()) {
    ADD_FAILURE() << e.reason;
    return {};
  }
  EXPECT_FALSE(s.stopped());
  return Listing(s);
}

TEST(RecoverySession, TwoSessionsOnTwoThreadsFindWhatEachFindsAlone) {
  test::TempDir dir;
  const fs::path fat = Unpack(dir, "fat/fat16.img.gz", "fat16.img");
  const fs::path ntfs = Unpack(dir, "ntfs/ntfs-basic.img.gz", "ntfs.img");
  const fs::path carving = Unpack(dir, "carving/carving.img.gz", "carving.img");
  struct Job {
    fs::path image;
    ScanMode mode;
  };
  // Deep scans carve free space; the carving image is carved whole.
  const std::vector<Job> jobs = {{fat, ScanMode::kDeep}, {ntfs, ScanMode::kDeep}, {carving, ScanMode::kCarve}};
  std::vector<std::multiset<std::string>> alone;
  for (size_t i = 0; i < jobs.size(); ++i) {
    alone.push_back(ScanAlone(jobs[i].image, jobs[i].mode, dir / ("alone" + std::to_string(i))));
    EXPECT_FALSE(alone.back().empty()) << jobs[i].image;
  }
  std::vector<std::multiset<std::string>> together(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      together[i] = ScanAlone(jobs[i].image, jobs[i].mode, dir / ("together" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(together[i], alone[i]) << jobs[i].image;
}

TEST(RecoverySession, DeepScanReportsTypedProgressAndStopsWhenAsked) {
  test::TempDir dir;
  const fs::path image = Unpack(dir, "fat/fat32.img.gz", "fat32.img");
  {
    RecoverySession s(dir / "logs");
    ASSERT_FALSE(s.SetSource(image.string()));
    ASSERT_FALSE(s.Prepare(ScanMode::kDeep));
    EXPECT_FALSE(s.prepared().storedScan);

    // The first whole run: progress goes up to 100, the read phase counts
    // sectors against the range's size, and the files found are the files
    // listed.
    std::vector<SessionProgress> seen;
    s.SetCallbacks({[&](const SessionProgress& p) { seen.push_back(p); }, {}});
    ASSERT_FALSE(s.Scan());
    ASSERT_FALSE(seen.empty());
    double last = 0;
    uint64_t total = 0, found = 0;
    for (const SessionProgress& p : seen) {
      EXPECT_EQ(p.stage, SessionStage::kDeepScanning);
      EXPECT_GE(p.percent, last - 1e-9);
      last = p.percent;
      if (p.sectorsTotal) {
        total = p.sectorsTotal;
        EXPECT_LE(p.sectorsDone, p.sectorsTotal);
      }
      found = std::max(found, p.filesFound);
      EXPECT_GE(p.elapsedSeconds, 0);
    }
    EXPECT_NEAR(last, 100.0, 1.0);
    EXPECT_GT(total, 0u);
    EXPECT_GT(found, 0u);
    EXPECT_EQ(s.Progress().stage, SessionStage::kFinished);
  }  // the session gives up its hold on the scan's folder


  // A second session of the same source finds the stored scan; the caller
  // answers no, and a stop asked from another thread ends the new scan
  // early with what it found so far.
  RecoverySession again(dir / "logs");
  ASSERT_FALSE(again.SetSource(image.string()));
  ASSERT_FALSE(again.Prepare(ScanMode::kDeep));
  EXPECT_TRUE(again.prepared().storedScan);
  again.StartAfresh();
  EXPECT_FALSE(again.prepared().storedScan);
  std::atomic<int> reports{0};
  again.SetCallbacks({[&](const SessionProgress&) { ++reports; }, {}});
  std::thread stopper([&] {
    while (reports.load() == 0) std::this_thread::yield();
    again.RequestStop();
  });
  ASSERT_FALSE(again.Scan());
  stopper.join();
  EXPECT_TRUE(again.stopped());
  EXPECT_TRUE(again.StopRequested());
  int listed = 0;
  EXPECT_EQ(again.VisitRecords([&](const ScanRecord&) { return ++listed, 0; }), kOk);
}

TEST(RecoverySession, ErrorsSayWhatFailedAndWhere) {
  test::TempDir dir;
  RecoverySession s(dir / "logs");
  const std::string missing = (dir / "missing.img").string();
  SessionError e = s.SetSource(missing);
  EXPECT_EQ(e.kind, SessionError::kFailed);
  EXPECT_EQ(e.subject, missing);
  EXPECT_EQ(e.reason, "no such file or device");

  e = s.CheckTypeChoice({{"jpg", "nosuchtype"}, {}, false});
  EXPECT_EQ(e.kind, SessionError::kUsage);
  EXPECT_NE(e.reason.find("'nosuchtype'"), std::string::npos);
  e = s.CheckTypeChoice({{}, {"pictures"}, false});
  EXPECT_EQ(e.kind, SessionError::kUsage);

  // A file where the destination folder should be.
  test::WriteFileBytes(dir / "taken", {1, 2, 3});
  e = s.PrepareDestination(dir / "taken");
  EXPECT_EQ(e.kind, SessionError::kFailed);
  EXPECT_EQ(e.subject, (dir / "taken").string());

  // A scan without a prepared engine fails instead of scanning nothing.
  EXPECT_TRUE(s.Scan());
}

// A carved file whose sectors can no longer be read: the recovery fails and
// says at which sector; a file that comes back whole names no place.
TEST(RecoverySession, AFailedRecoveryNamesTheSectorWhereItFailed) {
  test::TempDir dir;
  const fs::path image = Unpack(dir, "carving/carving.img.gz", "carving.img");
  RecoverySession s(dir / "logs");
  ASSERT_FALSE(s.SetSource(image.string()));
  ASSERT_FALSE(s.Prepare(ScanMode::kCarve));
  ASSERT_FALSE(s.Scan());
  ASSERT_FALSE(s.PrepareDestination(dir / "out"));
  std::vector<ScanRecord> found;
  ASSERT_EQ(s.ListChosen(found, nullptr), 1);
  // The last carved file of more than one sector: cutting the image after
  // its first sector leaves every earlier file whole.
  std::optional<ScanRecord> victim, whole;
  for (const ScanRecord& r : found) {
    if (r.size > 512 && (!victim || r.entrySector > victim->entrySector)) victim = r;
  }
  ASSERT_TRUE(victim);
  for (const ScanRecord& r : found) {
    if (r.entrySector + (r.size + 511) / 512 <= victim->entrySector && (!whole || r.size > whole->size)) whole = r;
  }
  ASSERT_TRUE(whole);
  fs::resize_file(image, (victim->entrySector + 1) * 512);

  const RecoveredFile failed = s.Recover(*victim, false);
  EXPECT_NE(failed.result, kOk);
  EXPECT_EQ(failed.place, "sector " + std::to_string(victim->entrySector + 1));
  const RecoveredFile done = s.Recover(*whole, false);
  EXPECT_EQ(done.result, kOk);
  EXPECT_EQ(done.place, "");
}

}  // namespace
}  // namespace aq
