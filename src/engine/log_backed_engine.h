// The frame shared by every engine that writes a scan log and serves the
// user from it (the deleted-file FAT and NTFS engines, the formatted-volume
// FAT and NTFS engines, the signature engine). Everything read back from the
// log is answered here, the same way for all of them: browsing a folder,
// counting and listing by type, the folder path of a record, the walk over
// every record, and the frame of a preview (where it goes, the progress
// calls, what is deleted when it fails). An engine keeps only what is its
// own: opening its source, scanning into the log, recovering, and reading a
// record's bytes for a preview.
//
// Without a log every read-back answers kErrNoScanLog (ListByType too);
// GetRecordCount answers 0. A log is started only with the resume index the
// caller handed over (UseResumeIndex): it names the numbered folder the log
// goes into, and no engine falls back on a folder of its own choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_recovery_parse.h"
#include "engine/scan_log_store.h"
#include "engine/scan_record.h"

namespace aq {

class ScanResumeIndex;

class LogBackedEngine : public IFileRecoveryParse {
 public:
  // How the log's records are browsed.
  enum class Layout {
    // Folders and files as the relation file files them; a folder's key is
    // the engine's FolderKey.
    kTree,
    // Every record lies at the root (carved files): no folders, no paths,
    // and the root counts every record of the log.
    kFlat,
  };

  // Which preview file a record's extension asks for: its own (safe) name
  // in the preview folder for a document, "tmp.avi" for audio and video,
  // "tmp.jpg" for a picture; anything else goes to the caller's memory.
  struct PreviewRules {
    // An extension some lists share (a picture type that is also a
    // document type) goes where the first list in this order sends it.
    enum class Precedence {
      kDocumentFirst,  // document, audio/video, picture
      kMediaFirst,     // audio/video, picture, document
    };
    // How an extension is found in a list's text.
    enum class Match {
      kAfterDot,  // ".ext" anywhere in the list (ExtensionInList)
      // The extension anywhere in the list's text, dot or not ("ts" inside
      // "*.mts"); only letters and digits: anything else would match list
      // text that is no extension. Carved names carry the catalogue's
      // extension, whose video types the player takes by that rule.
      kAnywhere,
    };
    Precedence precedence = Precedence::kDocumentFirst;
    Match match = Match::kAfterDot;
  };

  // Preview paths this long or longer are not used: the data goes to memory.
  static constexpr size_t kMaxPreviewPathChars = 260;

  ~LogBackedEngine() override;
  LogBackedEngine(const LogBackedEngine&) = delete;
  LogBackedEngine& operator=(const LogBackedEngine&) = delete;

  void UseResumeIndex(ScanResumeIndex& index) override { resumeIndex_ = &index; }

  [[nodiscard]] int SetCallbacks(ScanProgressCallback scan, FileProgressCallback file, void* user,
                                 int scale) override;
  // Kept for the log open now and for every log opened later: always 0.
  [[nodiscard]] int SetListProgress(ListProgressCallback callback, void* user) override;
  [[nodiscard]] int ListFolder(const ScanRecord* folder, int depth, std::vector<ScanRecord>& out) override;
  [[nodiscard]] int CountFolderFiles(const ScanRecord* folder, int depth, int* count) override;
  // The records this engine's log took since it was opened.
  uint64_t GetRecordCount() override;
  [[nodiscard]] int GetRecordPath(const ScanRecord* record, std::string& out) override;
  [[nodiscard]] int GetRecordFolders(const ScanRecord* record, std::vector<ScanRecord>& out) override;
  [[nodiscard]] int ListByType(const char* patterns, std::vector<ScanRecord>& out) override;
  [[nodiscard]] int VisitRecords(const std::function<int(const ScanRecord&)>& visit) override;
  // The preview frame: picks the target (PreviewRules), makes it fresh
  // (never through a link planted under its name), has the engine deliver
  // the record's first bytes (all of them for a file, as many as memory
  // holds otherwise) and reports progress as they come. A non-zero answer
  // of callback stops it and is returned. Unless stopped, a preview whose
  // bytes came in no progress call (an empty file, a failure) ends with
  // callback(user, 100, result). A failed or stopped preview leaves no file
  // and an empty path; bytes that end before the record's size are a
  // failure (kErrFileCorrupt), never a preview.
  [[nodiscard]] int ExtractForPreview(const ScanRecord* record, std::filesystem::path& path, void* memory,
                                      unsigned* byteCount, ListProgressCallback callback, void* user) final;
  // The same frame with the bytes always going to memory.
  [[nodiscard]] int ReadRecordStart(const ScanRecord* record, void* memory, unsigned* byteCount,
                                    ListProgressCallback callback, void* user) final;

  // The resume index handed over, or null.
  ScanResumeIndex* resumeIndex() const { return resumeIndex_; }

  std::string LastFailurePlace() const override { return failurePlace_; }

 protected:
  // Where the bytes of a preview go, in order; a non-zero answer stops the
  // delivery and is returned by it.
  using ByteSink = std::function<int(const uint8_t* data, size_t byteCount)>;

  LogBackedEngine(Layout layout, PreviewRules previewRules);

  // The relation key of a folder's children; the root's when folder is null
  // (or, for engines that file their roots so, a folder record with id 0).
  virtual RelationKey FolderKey(const ScanRecord* folder, int depth) const = 0;
  // The key ListFolder lists; the same as FolderKey unless an engine lists
  // its root by the store's first key (see CProfessionalNtfsRecovery).
  virtual RelationKey ListKey(const ScanRecord* folder, int depth) const { return FolderKey(folder, depth); }
  // The engine's own step of a preview: hands sink the record's first
  // `total` bytes in order (fewer when the data ends early). 0, a read
  // error, or sink's non-zero answer.
  virtual int ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) = 0;

  // True when a scan log is open to be read back.
  bool HasLog() const { return store_ && store_->IsOpen(); }
  // Replaces the log with a new, unopened store that reports list progress
  // to the callback set now. 0 or kErrNotEnoughMemory.
  [[nodiscard]] int NewStore();
  // The folder this scan's logs go into: the resume index's current folder.
  // 0, or kErrNoResumeIndex when no index was handed over.
  [[nodiscard]] int CurrentLogFolder(std::filesystem::path& folder) const;
  // Starts a fresh log named baseName in the current log folder: a log of
  // that name left by an earlier scan in the same minute is deleted first,
  // or every record would be listed twice. 0, kErrNoResumeIndex, or the
  // error that kept the log from being made.
  [[nodiscard]] int StartFreshLog(const std::string& baseName);
  // Reopens the existing log baseName of the current log folder (a log
  // named to Scan, or a continued scan).
  [[nodiscard]] int ReopenLog(const std::string& baseName);

  // Engines clear the place when a RecoverRecord or Scan starts and set it
  // where the call fails (ExtractForPreview clears it itself).
  void SetFailurePlace(std::string place) { failurePlace_ = std::move(place); }
  void ClearFailurePlace() { failurePlace_.clear(); }
  // The places in the words every engine uses.
  static std::string ClusterPlace(uint64_t cluster) { return "cluster " + std::to_string(cluster); }
  static std::string SectorPlace(uint64_t sector) { return "sector " + std::to_string(sector); }

  std::unique_ptr<ScanLogStore> store_;
  ScanProgressCallback scanCallback_ = nullptr;
  FileProgressCallback fileCallback_ = nullptr;
  void* user_ = nullptr;
  int scale_ = 100;
  ListProgressCallback listCallback_ = nullptr;
  void* listUser_ = nullptr;

 private:
  std::filesystem::path PreviewTarget(const std::string& name) const;
  [[nodiscard]] int Extract(const ScanRecord* record, std::filesystem::path* path, void* memory, unsigned* byteCount,
                            ListProgressCallback callback, void* user);

  const Layout layout_;
  const PreviewRules previewRules_;
  ScanResumeIndex* resumeIndex_ = nullptr;
  std::string failurePlace_;
};

}  // namespace aq
