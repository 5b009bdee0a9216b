// The recovery workflow both front ends drive: one source, one scan (quick
// scan of the deleted files, deep scan, or carving), the listing of what it
// found, and the recovery of the chosen files into category folders or the
// found folder tree. A front end only parses what the user asked for, calls
// these steps in order and shows their results:
//
//   RecoverySession s;
//   s.SetSource("card.img")          resolve and check the source
//   s.CheckTypeChoice(choice)        (recovery) what is asked for is known
//   s.PrepareDestination("out")      (recovery) a folder we may write into
//   s.Prepare(ScanMode::kDeep)       build the engine; a stored deep scan?
//   s.StartAfresh()                  (optional) the answer "no" to continuing it
//   s.Scan()                         run it; progress through the callback
//   s.VisitRecords(...) / s.ListChosen(...)
//   s.Recover(record, ...)           one chosen file at a time
//
// Threads. A session belongs to the thread that made it, except that while
// Scan or Recover runs on a worker thread, any other thread may call
// Progress(), FilesFound(), RequestStop() and StopRequested(). The progress
// callback is called on the worker thread; it must not touch a window. The
// listing calls (VisitRecords, ListChosen, FolderPath) come after Scan has
// returned, on any one thread at a time.
//
// Two sessions share nothing: each has its own engines, carving context and
// resume index, so two of them may scan two sources on two threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/source_address.h"
#include "engine/file_recovery_parse.h"
#include "engine/file_type_filter.h"
#include "engine/scan_record.h"
#include "engine/unreadable_areas.h"
#include "platform/file.h"

namespace aq {

class CProfessionalRecovery;
class ScanResumeIndex;

enum class ScanMode {
  kDeleted,  // the deleted files of an intact FAT, exFAT or NTFS volume (or an ext one, without names)
  kDeep,     // deleted files, then every free sector: old folder trees and files by their headers
  kCarve,    // files by their headers in every sector, no file system read
};

enum class SessionStage { kIdle, kScanning, kDeepScanning, kCarving, kRecovering, kFinished };

// One progress report. sectorsDone/sectorsTotal/filesFound are 0 when the
// running engine does not count them (the quick scans).
struct SessionProgress {
  SessionStage stage = SessionStage::kIdle;
  double percent = 0;  // 0..100
  uint64_t sectorsDone = 0;
  uint64_t sectorsTotal = 0;
  uint64_t filesFound = 0;
  double elapsedSeconds = 0;
  int secondsLeft = -1;  // -1 while unknown
};

// What failed and where, in the user's words. A front end shows
// "<subject>: <reason>", or the reason alone when the subject is empty.
struct SessionError {
  enum Kind { kNone, kFailed, kUsage };
  Kind kind = kNone;
  int code = 0;         // the platform error behind it, when there is one
  std::string subject;  // the source or folder as the user wrote it
  std::string reason;

  explicit operator bool() const { return kind != kNone; }
};

// A failure of kind kFailed.
SessionError SessionFailure(std::string subject, std::string reason, int code = 0);

// The files a recovery is asked for: extensions, categories ("photo",
// "audio", "video", "document", "archive", "other"), and whether pictures
// whose content does not look like their type come too. Nothing chosen:
// every found file.
struct TypeChoice {
  std::vector<std::string> types;
  std::vector<std::string> categories;
  bool includeUnverified = false;

  bool Everything() const { return types.empty() && categories.empty(); }
};

// What Prepare learned before the scan starts.
struct PreparedScan {
  // A deep scan of this source was stopped or finished before and will be
  // continued unless StartAfresh is called.
  bool storedScan = false;
  // A stored scan was found but cannot be continued: why, in one line.
  std::string storedScanNote;
  // The quick scan runs on an ext volume, whose deleted files have no names.
  bool withoutNames = false;
};

// One recovered (or failed) file.
struct RecoveredFile {
  std::string folderPath;          // the record's folder, "/"-separated
  std::filesystem::path target;    // where it was written, or would have gone
  int result = 0;                  // 0 whole, kCancelCode stopped, else the error
  // Where on the medium a failed recovery failed ("MFT record 1234: run
  // list", "cluster 5678", "sector 8192"); empty when it did not fail or the
  // engine cannot tell.
  std::string place;
};

struct SessionCallbacks {
  // Called on the scanning or recovering thread.
  std::function<void(const SessionProgress&)> progress;
  // Asked at every progress step: true stops the running step as
  // RequestStop does (the command line's Ctrl-C flag).
  std::function<bool()> shouldStop;
};

class RecoverySession {
 public:
  // The data home's scan-log folder (ScanLogRoot()), or a given one.
  RecoverySession();
  explicit RecoverySession(std::filesystem::path scanLogFolder);
  ~RecoverySession();
  RecoverySession(const RecoverySession&) = delete;
  RecoverySession& operator=(const RecoverySession&) = delete;

  void SetCallbacks(SessionCallbacks callbacks);

  // Resolves the SOURCE text: an image file, IMAGE:N, a block device node or
  // disk:N[:START:COUNT]. key, when not 0, is what the records of this
  // source carry in their drive letter (a caller's own numbering of its sources).
  [[nodiscard]] SessionError SetSource(const std::string& text, char16_t key = 0);
  const SourceAddress& source() const { return source_; }

  // Every extension a type choice may name, sorted.
  static std::vector<std::string> KnownTypes();
  // Checks the names of a choice (kUsage with the known ones listed when
  // one is unknown) and keeps it for ListChosen.
  [[nodiscard]] SessionError CheckTypeChoice(const TypeChoice& choice);

  // The destination of a recovery, checked before anything is scanned: not
  // on the source, a folder (made when missing) that takes files.
  [[nodiscard]] SessionError PrepareDestination(const std::filesystem::path& folder);

  // Builds the engine for the mode on the source.
  [[nodiscard]] SessionError Prepare(ScanMode mode);
  const PreparedScan& prepared() const { return prepared_; }
  // The deep scan starts from the beginning, giving up the stored one.
  void StartAfresh();

  // Runs the scan. A stop is not an error: stopped() then says so and the
  // listing holds what was found so far.
  [[nodiscard]] SessionError Scan();
  bool stopped() const { return stopped_; }
  // The stretches of the medium the last scan could not read and passed
  // over: nothing there was examined, and a found file reaching into one
  // is recovered as not whole. Empty before a scan, after a scan that read
  // everything, and for the quick scan (which reads no area front to
  // back). A continued deep scan includes what its earlier part met. Any
  // thread, at any time: the figures grow while the scan runs.
  const UnreadableAreas& unreadableAreas() const { return unreadable_; }

  // Every found record, in scan-log order, without a filter. A non-zero
  // answer of visit ends the walk and is returned.
  [[nodiscard]] int VisitRecords(const std::function<int(const ScanRecord&)>& visit);
  // The folder path of a record, "/"-separated, empty at the root.
  std::string FolderPath(const ScanRecord& record);
  // The found files of the checked type choice; leftOut counts the pictures
  // left out because their content does not look like their type.
  [[nodiscard]] int ListChosen(std::vector<ScanRecord>& out, size_t* leftOut);
  // Lets the engine go and deletes the scan log of the last quick scan (a
  // quick scan is not resumed, so its log is not kept once the next scan of
  // the source starts); a deep scan's log stays for resuming.
  void DiscardQuickScanLog();

  // The search step of the desktop program: appends to out the found files
  // whose extension occurs in the pattern list ("*.jpg|*.png", or its
  // converted form ".\\.jpg|.\\.png"). percent is called on this thread as
  // the listing goes on; a true answer stops it. 1 when the found files
  // could be read, 0 when not, kCancelCode when stopped (out then holds
  // what was listed so far).
  [[nodiscard]] int Search(const std::string& patterns, std::vector<ScanRecord>& out,
                           const std::function<bool(int percent)>& percent);

  // The preview of one found file: its bytes go into a preview file in the
  // scan-log root folder (pictures "tmp.jpg", sound and video "tmp.avi",
  // documents and archives under their own name), whose path is then set,
  // or the first of them into memory (capacity in byteCount, bytes copied
  // out) for every other type. percent is called on this thread as the
  // bytes come; a true answer stops it (kCancelCode, no file left). The
  // engine's result: 0, or why the file could not be copied out.
  [[nodiscard]] int ExtractForPreview(const ScanRecord& record, std::filesystem::path& path, void* memory,
                                      unsigned* byteCount, const std::function<bool(int percent)>& percent);
  // The first limit bytes of a found file into out, whatever its type (the
  // picture thumbnails); stop is asked as the bytes come.
  [[nodiscard]] int ReadFirstBytes(const ScanRecord& record, size_t limit, std::vector<uint8_t>& out,
                                   const std::function<bool()>& stop);

  // Recovered files (and, with tree, their folders) get the times their
  // records hold (the default), or keep the time of the recovery.
  void SetKeepTimes(bool keep) { keepTimes_ = keep; }
  // Recovers one record into the prepared destination: into its category
  // folder, or with tree into its found folder path. Taken names get "(n)".
  [[nodiscard]] RecoveredFile Recover(const ScanRecord& record, bool tree);
  // After the last Recover of a run: the folders the tree recoveries made
  // take their records' times, now that their contents are written.
  void FinishRecovery();

  // Any thread, at any time.
  SessionProgress Progress() const;
  uint64_t FilesFound() const;
  void RequestStop();
  bool StopRequested() const;

  // The engine of the last Prepare (tests and tools).
  IFileRecoveryParse* engine() { return engine_.get(); }

 private:
  [[nodiscard]] SessionError PrepareCarving();
  static int OnScanProgress(void* user, int progress, int scale, int extra, int a, int b, int c, int d, int e, int f,
                            int g);
  static int OnFileProgress(void* user, int progress, int scale, int error, const char* path);
  void Report(const SessionProgress& p);
  void NoteFolderTimes(const ScanRecord& record, const std::filesystem::path& written);

  std::unique_ptr<ScanResumeIndex> index_;
  SessionCallbacks callbacks_;
  SourceAddress source_;
  bool sourceSet_ = false;
  ScanMode mode_ = ScanMode::kDeep;
  std::unique_ptr<IFileRecoveryParse> engine_;
  CProfessionalRecovery* deep_ = nullptr;  // engine_ when it is the deep scan
  PreparedScan prepared_;
  bool stopped_ = false;
  UnreadableAreas unreadable_;
  std::filesystem::path quickLogFolder_;  // of the last quick scan

  TypeChoice choice_;
  FileTypeFilter filter_;
  std::filesystem::path root_;
  int baseDepth_ = 0;
  std::shared_ptr<DestinationFolderCache> folders_;
  bool keepTimes_ = true;
  // Folders below root_ made by tree recoveries, with their records' times.
  std::map<std::filesystem::path, FileTimes> folderTimes_;

  std::atomic<bool> stop_{false};
  mutable std::mutex progressLock_;
  SessionProgress progress_;
  uint64_t startTick_ = 0;
};

// "fast-fat", "pro-ntfs", "signature", ...: the engine that found a record.
const char* EngineName(int32_t source);
// The number a record is found by on its medium: a FAT entry's first
// cluster, an NTFS file record's number.
uint32_t RecordNumberOnMedium(const ScanRecord& record);

}  // namespace aq
