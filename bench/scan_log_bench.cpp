// Scan log throughput: appends a million records the way a deep scan does,
// then lists them by type from the page cache, as the result browser does.
//
//   scan_log_bench [FOLDER] [RECORDS]
//
// FOLDER (default: a new folder under /tmp, removed afterwards) receives the
// log; RECORDS defaults to 1000000.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/scan_log_store.h"
#include "engine/scan_record.h"
#include "engine/scan_record_layout.h"

namespace {

using Clock = std::chrono::steady_clock;

// steady_clock never goes backwards, so wall-clock changes during a run cannot distort the
// timings.
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Names as a scan of a camera card or a user's disk finds them.
const char* const kStems[] = {"IMG_", "DSC", "Report ", "track", "VID_", "notes", "backup-", "setup", "P10", "data"};
// The list includes an empty extension, for names without one, and the two-part ".tar.gz".
const char* const kExtensions[] = {".jpg", ".JPG", ".png", ".CR2", ".docx", ".pdf", ".txt", ".xlsx", ".mp3",
                                   ".wav", ".MP4", ".mov", ".avi", ".zip", ".tar.gz", ".dll", ".exe", ".xyz",
                                   ".ini", ".log", "", ".jpeg", ".html", ".psd", ".7z", ".mkv", ".m4a", ".sys"};

void Report(const char* what, uint64_t records, uint64_t bytes, double seconds) {
  // Rates are per second of the step. For example, 1000000 records in 2 s prints 500000 records/s,
  // and MB/s divides bytes by seconds and by 1e6.
  std::printf("%-28s %9llu records  %7.3f s  %12.0f records/s  %8.1f MB/s\n", what,
              static_cast<unsigned long long>(records), seconds, records / seconds, bytes / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path folder;
  bool removeFolder = false;
  // An empty first argument also falls back to a temporary folder, so RECORDS can be given without
  // naming a FOLDER.
  if (argc > 1 && argv[1][0] != '\0') {
    folder = argv[1];
  } else {
    std::string tmpl = "/tmp/aq-scan-log-bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    folder = tmpl;
    removeFolder = true;
  }
  const uint64_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  // The whole log's size is the byte figure for every step, including the listings that read it
  // back.
  const uint64_t fileBytes = total * aq::kStoredRecordBytes;
  int rc = 0;
  {
    aq::ScanLogStore store;
    if (int err = store.OpenIn(folder, aq::FormatLogBaseName("File_Type_", 2048, 2026, 12, 9, 18, 5))) {
      std::fprintf(stderr, "open failed: %d\n", err);
      return 1;
    }

    // Append: one folder record per 500 files, files filed under the last folder.
    auto start = Clock::now();
    const size_t nStems = std::size(kStems), nExt = std::size(kExtensions);
    // The first record (i = 0) raises this counter, so the first folder gets id 3.
    int folderId = 2;
    char name[64];
    for (uint64_t i = 0; i < total; ++i) {
      aq::ScanRecord* r = store.AppendRecord();
      // The record's own index is read before it is filled, because AddRelation files it by that
      // index.
      const int index = r->recordIndex;
      r->driveLetter = 'E';
      r->source = aq::kSourceFileType;
      r->clusterBytes = 32768;
      r->size = 4096 + (i * 7919) % 9000000;
      r->entrySector = 2048 + i * 8;
      r->volumeStartSector = 2048;
      // Records at i = 0, 500, 1000 and so on are folders. A million records therefore hold 2000
      // folders and 998000 files.
      if (i % 500 == 0) {
        ++folderId;
        std::snprintf(name, sizeof name, "Folder%d", folderId);
        r->isFolder = 1;
        r->id = folderId;
        r->contentOk = 1;
        r->SetName(name);
        store.AddRelation(0, index, folderId, name);
      } else {
        // The extension changes every three records. For example, i = 1 gives "DSC000001.jpg".
        std::snprintf(name, sizeof name, "%s%06llu%s", kStems[i % nStems], static_cast<unsigned long long>(i),
                      kExtensions[(i / 3) % nExt]);
        // Every seventeenth file (i = 17, 34, ...) is marked as content that does not open.
        r->contentOk = (i % 17) != 0;  // some pictures that do not open
        r->SetName(name);
        store.AddRelation(aq::MakeRelationKey(1, static_cast<uint32_t>(folderId)), index, 0, nullptr);
      }
    }
    rc = store.Flush();
    // The time is printed before the flush result is checked, so a failed flush still shows its
    // time.
    Report("append + flush", total, fileBytes, Seconds(start));
    if (rc) {
      std::fprintf(stderr, "flush failed: %d\n", rc);
      return 1;
    }

    // Patterns are joined with '|', which adds the "other" group to the audio list.
    const std::string audioAndOther = std::string(aq::AudioTypeList) + "|*.other";
    const struct {
      const char* label;
      const char* patterns;
    } lists[] = {
        {"list images", aq::ImageTypeList},
        {"list documents", aq::DocumentTypeList},
        {"list other", "*.other"},
        {"list audio + other", audioAndOther.c_str()},
    };
    std::vector<aq::ScanRecord> out;
    // Each list runs three rounds so that repeated listings of the same log can be compared.
    for (int round = 0; round < 3; ++round) {
      for (const auto& l : lists) {
        out.clear();
        // This asks to free the vector's capacity, so each listing grows its output from empty and
        // the growth is timed.
        out.shrink_to_fit();
        start = Clock::now();
        if (store.ListByPatterns(l.patterns, out) != 1) {
          std::fprintf(stderr, "listing failed\n");
          return 1;
        }
        const double s = Seconds(start);
        char label[64];
        std::snprintf(label, sizeof label, "%s (%zu found)", l.label, out.size());
        // The rates use the whole record count and log size rather than the number found, since
        // each listing goes through the full log.
        Report(label, total, fileBytes, s);
      }
    }
  }
  if (removeFolder) fs::remove_all(folder);
  return 0;
}
