/*
 * Implements the read-back and preview steps shared by engines that scan into a log. Each
 * read-back call checks that a log is open and mostly flushes the store first. It then branches on
 * the layout: flat logs answer from the root alone, while tree logs go through the engine's
 * FolderKey or ListKey. Starting or reopening a log requires a resume index and builds a new
 * store, which inherits the list-progress callback. Previews run through Extract, which picks a
 * target via KindOf and PreviewTarget, lets the engine's ReadForPreview feed a sink, reports
 * progress, and removes a failed file.
 */
#include "engine/log_backed_engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/scan_log_reader.h"
#include "engine/scan_resume_index.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/user_folders.h"

namespace aq {
namespace {

enum class PreviewKind { kMemory, kOwnName, kMedia, kPicture };

bool InList(const std::string& ext, const char* list, LogBackedEngine::PreviewRules::Match match) {
  if (match == LogBackedEngine::PreviewRules::Match::kAfterDot) return ExtensionInList(ext, list);
  // With kAnywhere the search is a plain substring test, so "ts" is found inside "*.mts".
  return std::string_view(list).find(ext) != std::string_view::npos;
}

PreviewKind KindOf(const std::string& name, const LogBackedEngine::PreviewRules& rules) {
  using Rules = LogBackedEngine::PreviewRules;
  const std::string ext = AsciiLower(NameExtension(name));
  if (ext.empty()) return PreviewKind::kMemory;
  // Under kAnywhere, an extension with any character other than a lowercase letter or digit goes
  // to memory, since a substring search would match list text that is not an extension.
  if (rules.match == Rules::Match::kAnywhere &&
      !std::all_of(ext.begin(), ext.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
    return PreviewKind::kMemory;
  }
  const bool document = InList(ext, PreviewDocumentTypeList, rules.match);
  const bool media = InList(ext, AudioTypeList, rules.match) || InList(ext, VideoTypeList, rules.match);
  const bool picture = InList(ext, ImageTypeList, rules.match);
  // An extension found in both the document and picture lists gives kOwnName under kDocumentFirst.
  // Under kMediaFirst it gives kPicture.
  if (rules.precedence == Rules::Precedence::kDocumentFirst) {
    if (document) return PreviewKind::kOwnName;
    if (media) return PreviewKind::kMedia;
    if (picture) return PreviewKind::kPicture;
  } else {
    if (media) return PreviewKind::kMedia;
    if (picture) return PreviewKind::kPicture;
    if (document) return PreviewKind::kOwnName;
  }
  return PreviewKind::kMemory;
}

}  // namespace

LogBackedEngine::LogBackedEngine(Layout layout, PreviewRules previewRules)
    : layout_(layout), previewRules_(previewRules) {}

LogBackedEngine::~LogBackedEngine() = default;

int LogBackedEngine::SetCallbacks(ScanProgressCallback scan, FileProgressCallback file, void* user, int scale) {
  scanCallback_ = scan;
  fileCallback_ = file;
  user_ = user;
  scale_ = scale;
  return kOk;
}

int LogBackedEngine::SetListProgress(ListProgressCallback callback, void* user) {
  listCallback_ = callback;
  listUser_ = user;
  // A store that is already open gets the callback at once. NewStore hands the saved pair to every
  // later store.
  if (store_) store_->SetListProgress(callback, user);
  return kOk;
}

int LogBackedEngine::NewStore() {
  // The old store is released before the new one is allocated, so the two never exist together.
  store_.reset();
  store_.reset(new (std::nothrow) ScanLogStore());
  if (!store_) return kErrNotEnoughMemory;
  store_->SetListProgress(listCallback_, listUser_);
  return kOk;
}

int LogBackedEngine::CurrentLogFolder(std::filesystem::path& folder) const {
  folder.clear();
  if (!resumeIndex_) return kErrNoResumeIndex;
  folder = resumeIndex_->CurrentLogFolder();
  return kOk;
}

int LogBackedEngine::StartFreshLog(const std::string& baseName) {
  std::filesystem::path folder;
  // The folder is resolved first, so without a resume index no file is deleted and no store is
  // built.
  if (int rc = CurrentLogFolder(folder)) return rc;
  if (int rc = NewStore()) return rc;
  for (const char* suffix : {"", "_Relation", "_DirInfo"}) {
    // A log that is not there is what is wanted; one that cannot be deleted
    // shows when the new log is opened over it.
    (void)DeleteFileAt(folder / (baseName + suffix));
  }
  return store_->OpenIn(folder, baseName);
}

int LogBackedEngine::ReopenLog(const std::string& baseName) {
  if (!resumeIndex_) return kErrNoResumeIndex;
  if (int rc = NewStore()) return rc;
  return store_->Open(*resumeIndex_, baseName);
}

int LogBackedEngine::ListFolder(const ScanRecord* folder, int depth, std::vector<ScanRecord>& out) {
  if (!folder && depth != 0) return kErrInvalidParameter;
  if (!HasLog()) return kErrNoScanLog;
  if (int rc = store_->Flush()) return rc;
  if (layout_ == Layout::kFlat) {
    if (folder) return kOk;  // carved records hold nothing
    // Only the records this call appends are sorted. If out already held 3 records, sorting starts
    // at index 3 and the caller's entries keep their order.
    const size_t first = out.size();
    const int rc = store_->ListChildren(FolderKey(nullptr, 0), out);
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), RecordLess);
    return rc;
  }
  return store_->ListChildren(ListKey(folder, depth), out);
}

int LogBackedEngine::CountFolderFiles(const ScanRecord* folder, int depth, int* count) {
  if (count) *count = 0;
  if (!count || (!folder && depth != 0)) return kErrInvalidParameter;
  if (!HasLog()) return kErrNoScanLog;
  if (int rc = store_->Flush()) return rc;
  if (layout_ == Layout::kFlat) {
    // The root counts every record via the last index, clamped so that a negative index counts as
    // 0. Any other folder answers 0.
    if (!folder) *count = std::max<int32_t>(0, store_->LastRecordIndex());
    return kOk;
  }
  return store_->CountFiles(FolderKey(folder, depth), count);
}

uint64_t LogBackedEngine::GetRecordCount() { return store_ ? store_->RecordCount() : 0; }

int LogBackedEngine::GetRecordPath(const ScanRecord* record, std::string& out) {
  out.clear();
  if (!record) return kErrInvalidParameter;
  if (!HasLog()) return kErrNoScanLog;
  if (layout_ == Layout::kFlat) return kOk;  // every record lies at the root
  return store_->PathText(record, out);
}

int LogBackedEngine::GetRecordFolders(const ScanRecord* record, std::vector<ScanRecord>& out) {
  out.clear();
  if (!record) return kErrInvalidParameter;
  if (!HasLog()) return kErrNoScanLog;
  if (layout_ == Layout::kFlat) return kOk;
  if (int rc = store_->Flush()) return rc;
  if (int rc = store_->BuildPath(record, out)) return rc;
  // The path is built from the folder names; the records themselves carry
  // the rest (their times).
  for (ScanRecord& folder : out) {
    ScanRecord full{};
    // An entry is replaced by its full record only when the read succeeds and the ids match.
    // Otherwise the name-only entry from BuildPath stays.
    if (store_->ReadRecord(folder.recordIndex, full) == kOk && full.id == folder.id) folder = full;
  }
  return kOk;
}

int LogBackedEngine::ListByType(const char* patterns, std::vector<ScanRecord>& out) {
  if (!HasLog()) return kErrNoScanLog;
  return store_->ListByPatterns(patterns, out);
}

int LogBackedEngine::VisitRecords(const std::function<int(const ScanRecord&)>& visit) {
  if (!HasLog()) return kErrNoScanLog;
  if (int rc = store_->Flush()) return rc;
  return VisitRecordsFile(store_->RecordsPath(), visit);
}

std::filesystem::path LogBackedEngine::PreviewTarget(const std::string& name) const {
  const std::filesystem::path folder = ScanLogRoot();
  std::filesystem::path target;
  switch (KindOf(name, previewRules_)) {
    case PreviewKind::kOwnName: target = folder / MakeSafeName(name); break;
    case PreviewKind::kMedia: target = folder / "tmp.avi"; break;
    case PreviewKind::kPicture: target = folder / "tmp.jpg"; break;
    case PreviewKind::kMemory: break;
  }
  // A target of 260 characters or more is cleared, so the preview goes to memory instead.
  if (target.native().size() >= kMaxPreviewPathChars) target.clear();
  return target;
}

int LogBackedEngine::ExtractForPreview(const ScanRecord* record, std::filesystem::path& path, void* memory,
                                       unsigned* byteCount, ListProgressCallback callback, void* user) {
  return Extract(record, &path, memory, byteCount, callback, user);
}

int LogBackedEngine::ReadRecordStart(const ScanRecord* record, void* memory, unsigned* byteCount,
                                     ListProgressCallback callback, void* user) {
  return Extract(record, nullptr, memory, byteCount, callback, user);
}

// path null: memory only, whatever the record's type.
int LogBackedEngine::Extract(const ScanRecord* record, std::filesystem::path* path, void* memory, unsigned* byteCount,
                             ListProgressCallback callback, void* user) {
  ClearFailurePlace();
  if (path) path->clear();
  // Capacity is 0 unless both memory and byteCount are given; byteCount is zeroed at once so every
  // early return reports no bytes.
  const unsigned capacity = (memory && byteCount) ? *byteCount : 0;
  if (byteCount) *byteCount = 0;

  bool reported = false;  // a progress call has carried bytes
  bool stopped = false;
  const auto finish = [&](int result) {
    // The final 100 % call comes only if no progress call carried bytes or the result is a
    // failure. It is never made after the callback asked to stop.
    if (callback && !stopped && (!reported || result != kOk)) callback(user, 100, result);
    return result;
  };
  if (!record) return finish(kErrInvalidParameter);

  const std::filesystem::path target = path ? PreviewTarget(record->Name()) : std::filesystem::path();
  const bool toFile = !target.empty();
  // When a path was asked for but the target is empty (a memory kind, or too long), the bytes fall
  // back to memory, which then needs both buffers.
  if (!toFile && (!memory || !byteCount)) return finish(kErrInvalidParameter);

  File file;
  if (toFile) {
    if (int rc = CreateFolders(target.parent_path())) return finish(rc);
    // The previous preview of this name goes first; the new one is created
    // fresh, never through a link planted under its name.
    (void)DeleteFileAt(target);
    if (int rc = file.Open(target, OpenMode::kCreateRecovered)) return finish(rc);
  }

  // Record size 10000 with capacity 4096 reads 4096 bytes into memory, but all 10000 when writing
  // a file.
  const uint64_t total = toFile ? record->size : std::min<uint64_t>(record->size, capacity);
  uint64_t done = 0;
  int result = kOk;
  if (total > 0) {
    result = ReadForPreview(*record, total, [&](const uint8_t* data, size_t n) -> int {
      // Bytes beyond total are dropped, and a chunk with nothing left to take answers 0 so
      // delivery just ends.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, total - done));
      if (take == 0) return kOk;
      if (toFile) {
        if (int w = file.WriteAll(data, take)) return w;
      } else {
        std::memcpy(static_cast<uint8_t*>(memory) + done, data, take);
      }
      done += take;
      if (!callback) return kOk;
      reported = true;
      // Percent is done*100/total, so 2048 of 4096 bytes reports 50. A non-zero answer marks the
      // preview stopped and is returned through ReadForPreview.
      const int answer = callback(user, static_cast<int>(done * 100 / total), kOk);
      if (answer != kOk) stopped = true;
      return answer;
    });
    // The data ended before the logged size: what came is not the file.
    if (result == kOk && done < total) result = kErrFileCorrupt;
  }

  if (toFile) {
    // The file is closed before a failed target is deleted.
    file.Close();
    if (result != kOk) {
      // One way out for a failed or stopped preview: no file is left.
      (void)DeleteFileAt(target);
    } else {
      *path = target;
    }
  } else {
    *byteCount = static_cast<unsigned>(done);
  }
  // finish passes the result through unchanged after its optional last progress call.
  return finish(result);
}

}  // namespace aq
