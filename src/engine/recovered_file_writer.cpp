#include "engine/recovered_file_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace aq {

namespace {

// Holes are kept at this granularity: a whole block of zeros at a block
// boundary of the file is seeked over instead of written.
constexpr size_t kHoleBlock = 4096;

bool AllZero(const uint8_t* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

FileWriteFrame::FileWriteFrame(FileProgressCallback callback, void* user, const DestinationFolder& folder,
                               std::string name, uint64_t size)
    : callback_(callback), user_(user), folder_(folder), name_(std::move(name)), size_(size) {
  intended_ = folder_.path() / name_;
}

// A frame given up without End (an exception on the way) leaves nothing.
FileWriteFrame::~FileWriteFrame() { Discard(); }

int FileWriteFrame::Report(int percent, int error) {
  if (!callback_) return 0;
  const std::filesystem::path& path = placed_.empty() ? intended_ : placed_;
  return callback_(user_, percent, 100, error, path.c_str());
}

int FileWriteFrame::Begin() {
  // A temporary name of our own, created exclusively: no link planted in
  // the folder and no file of another recovery is ever opened.
  int rc = folder_.CreateTemporary(file_, temporary_);
  if (rc != kOk) {
    Report(100, rc);
    result_ = rc;
  }
  return rc;
}

int FileWriteFrame::Put(const uint8_t* data, size_t len) {
  if (hole_ > 0) {
    if (hole_ > static_cast<uint64_t>(INT64_MAX)) return kErrFileTooLarge;
    if (int rc = file_.Seek(static_cast<int64_t>(hole_), SEEK_CUR)) return rc;
    hole_ = 0;
  }
  size_t put = 0;
  const int rc = file_.WriteAll(data, len, &put);
  written_ += put;
  return rc;
}

int FileWriteFrame::Progress() {
  if (!callback_ || size_ == 0) return kOk;
  // 100 % is reported once, by End, when the file has its name.
  const auto percent = static_cast<int>(std::min<unsigned __int128>(
      99, static_cast<unsigned __int128>(written_) * 100 / size_));
  if (int answer = Report(percent, result_)) {
    stopped_ = true;
    result_ = answer;
    return answer;
  }
  return kOk;
}

int FileWriteFrame::Write(const void* data, size_t len) {
  if (stopped_ || writeFailed_) return result_;
  if (!file_.IsOpen()) return result_ ? result_ : kErrInvalidHandle;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, due()));
  if (n == 0) return kOk;  // nothing due any more: no write, no further report
  gotData_ = true;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = n;
  while (left > 0) {
    // The bytes before the next whole zero block are written at once.
    size_t run = 0;
    while (run < left) {
      const size_t into = static_cast<size_t>((written_ + run) % kHoleBlock);
      if (into == 0 && left - run >= kHoleBlock && AllZero(p + run, kHoleBlock)) break;
      run += std::min(kHoleBlock - into, left - run);
    }
    if (run > 0) {
      if (int rc = Put(p, run)) {
        writeFailed_ = true;
        result_ = rc;
        return rc;
      }
      p += run;
      left -= run;
    }
    while (left >= kHoleBlock && AllZero(p, kHoleBlock)) {
      hole_ += kHoleBlock;
      written_ += kHoleBlock;
      p += kHoleBlock;
      left -= kHoleBlock;
    }
  }
  return Progress();
}

int FileWriteFrame::WriteZeros(uint64_t n) {
  if (stopped_ || writeFailed_) return result_;
  if (!file_.IsOpen()) return result_ ? result_ : kErrInvalidHandle;
  n = std::min(n, due());
  if (n == 0) return kOk;
  hole_ += n;
  written_ += n;
  return Progress();
}

void FileWriteFrame::Discard() {
  file_.Close();
  if (!temporary_.empty()) {
    // Best effort: a leftover temporary file carries no name the user asked for.
    (void)folder_.Remove(temporary_);
    temporary_.clear();
  }
}

int FileWriteFrame::Keep(std::string_view tail) {
  // A hole at the end has no bytes written after it: the length says it.
  int rc = hole_ > 0 ? file_.Truncate(written_) : kOk;
  // Only a whole file takes its recorded times; they are set last, after
  // every write and the length. A file system that keeps no times still
  // gets the file.
  if (rc == kOk && tail.empty() && times_.Any()) (void)file_.SetTimes(times_);
  std::string placed;
  if (temporary_.empty()) {
    // An unnamed file: linked to its name while it is still open.
    if (rc == kOk) rc = folder_.LinkToFreeName(file_, name_, tail, placed);
    file_.Close();
  } else {
    file_.Close();
    if (rc == kOk) rc = folder_.MoveToFreeName(temporary_, name_, tail, placed);
  }
  if (rc != kOk) {
    Discard();
    return rc;
  }
  temporary_.clear();
  placed_ = folder_.path() / placed;
  return kOk;
}

int FileWriteFrame::End(int result) {
  if (stopped_) {
    Discard();
    return result_;  // the callback's own answer; no further call
  }
  if (writeFailed_ || (result == kOk && result_ != kOk)) result = result_;
  if (result < 0) {
    Discard();
    return result;  // a stop value passed through
  }
  if (!file_.IsOpen()) return result != kOk ? result : kErrInvalidHandle;  // Begin failed and said so
  if (result == kOk && written_ < size_) result = kErrFileCorrupt;  // gathering ended short
  if (result == kOk) {
    result = Keep({});
  } else if (!writeFailed_ && gotData_) {
    // A read error deep in a large video: the part before it may still be
    // worth having, but never under the name of a whole file.
    Keep(".partial");
  } else {
    // Nothing was read, or the destination refused the bytes (a full disk):
    // the space goes back for the files still to come.
    Discard();
  }
  // A Stop answered to the last report of a whole file ends the walk; the
  // file itself stays, it is whole.
  const int answer = Report(100, result);
  return result == kOk && answer != 0 ? answer : result;
}

int SeparatorCount(const std::string& path) {
  if (path.empty()) return 0;
  return static_cast<int>(std::count_if(path.begin(), path.end() - 1, [](char c) { return c == '/' || c == '\\'; }));
}

FileTimes RecordedTimes(const ScanRecord& record) {
  FileTimes t;
  if (record.source == kSourceFileType || record.modified == 0) return t;
  const bool local = record.source == kSourceFastFat || record.source == kSourceProFat;
  const auto utc = [local](uint64_t fileTime) { return local ? LocalFileTimeToUtc(fileTime) : fileTime; };
  const uint64_t modified = utc(record.modified);
  const uint64_t accessed = record.accessed != 0 ? utc(record.accessed) : 0;
  if (modified != 0) {
    t.hasModify = true;
    t.modify = FileTimeToUnix(modified);
  }
  if (accessed != 0) {
    t.hasAccess = true;
    t.access = FileTimeToUnix(accessed);
  }
  return t;
}

namespace {

int WriteFileRecord(const ScanRecord& record, const DestinationFolder& folder, const std::string& name,
                    FileProgressCallback callback, void* user, const GatherFileData& gather,
                    std::filesystem::path* written, bool keepTimes) {
  FileWriteFrame frame(callback, user, folder, name, record.size);
  if (keepTimes) frame.SetTimes(RecordedTimes(record));
  int rc = frame.Begin();
  if (rc == kOk) rc = frame.End(record.size > 0 ? gather(record, frame) : kOk);
  if (written) *written = frame.placed();
  return rc;
}

std::filesystem::path Normal(const std::filesystem::path& p) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(p, ec);
  return (ec ? p : full).lexically_normal();
}

}  // namespace

int DestinationFolderCache::Get(const std::filesystem::path& rootPath, const std::filesystem::path& relative,
                                const DestinationFolder*& out) {
  out = nullptr;
  if (!root_.IsOpen() || rootPath != rootPath_) {
    folders_.clear();
    root_.Close();
    if (int rc = root_.OpenRoot(rootPath)) return rc;
    rootPath_ = rootPath;
  }
  if (relative.empty()) {
    out = &root_;
    return kOk;
  }
  if (auto it = folders_.find(relative); it != folders_.end()) {
    out = &it->second;
    return kOk;
  }
  if (folders_.size() >= kMaxOpen) folders_.clear();
  DestinationFolder folder;
  if (int rc = root_.OpenPath(relative, folder)) return rc;
  out = &folders_.emplace(relative, std::move(folder)).first->second;
  return kOk;
}

int RecoverRecordTree(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                      FileProgressCallback callback, void* user, const ListChildrenFn& listChildren,
                      const GatherFileData& gather, RecoveryTarget* target) {
  if (!record) return kErrInvalidParameter;
  if (target) target->written.clear();
  std::filesystem::path rootPath = target && !target->root.empty() ? target->root : destination.parent_path();
  if (rootPath.empty()) rootPath = ".";
  // The destination below the root, one name per step; nothing above the
  // root and nothing that steps back up.
  std::filesystem::path relative = Normal(destination).lexically_relative(Normal(rootPath));
  if (!relative.empty() && relative.filename().empty()) relative = relative.parent_path();  // "a/b/"
  if (relative.empty() || *relative.begin() == "..") return kErrInvalidParameter;
  const bool intoRoot = relative == ".";
  if (intoRoot && !record->isFolder) return kErrInvalidParameter;
  const bool keepTimes = !target || target->keepRecordedTimes;

  if (!record->isFolder && target && target->folders) {
    const DestinationFolder* folder = nullptr;
    if (int rc = target->folders->Get(rootPath, relative.parent_path(), folder)) return rc;
    return WriteFileRecord(*record, *folder, relative.filename().string(), callback, user, gather, &target->written,
                           keepTimes);
  }
  DestinationFolder root;
  if (int rc = root.OpenRoot(rootPath)) return rc;
  if (!record->isFolder) {
    DestinationFolder folder;
    if (int rc = root.OpenPath(relative.parent_path(), folder)) return rc;
    return WriteFileRecord(*record, folder, relative.filename().string(), callback, user, gather,
                           target ? &target->written : nullptr, keepTimes);
  }
  DestinationFolder top;
  if (int rc = root.OpenPath(intoRoot ? std::filesystem::path() : relative, top)) return rc;
  // The destination as the caller wrote it (depths are counted on it), with
  // the folder name actually taken.
  std::filesystem::path topPath = destination;
  if (!topPath.has_filename() && topPath.has_relative_path()) topPath = topPath.parent_path();  // "a/b/"
  if (!intoRoot) topPath = topPath.parent_path() / top.path().filename();
  if (target) target->written = topPath;

  struct Item {
    ScanRecord folder;
    std::filesystem::path relative;  // below the root, as the names were taken
    std::filesystem::path path;      // where this folder is written
  };
  std::deque<Item> queue;
  queue.push_back(
      {*record, intoRoot ? std::filesystem::path() : relative.parent_path() / top.path().filename(), topPath});
  top.Close();
  int result = kOk;
  // A folder record may come back as its own descendant in a corrupt log;
  // each folder index is written at most once.
  std::unordered_set<int32_t> seen;
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    const int32_t folderIndex = item.folder.recordIndex;
    if (!seen.insert(folderIndex).second) continue;
    const int depth = SeparatorCount(item.path.string()) - baseDepth;
    std::vector<ScanRecord> children;
    if (listChildren(item.folder, depth, children) != kOk) continue;
    // Opened again from the root, so that each folder handle lives only
    // while its children are written.
    DestinationFolder folder;
    if (int rc = root.OpenPath(item.relative, folder)) {
      if (callback) callback(user, 100, 100, rc, item.path.c_str());
      result = rc;
      continue;
    }
    for (const ScanRecord& child : children) {
      const std::string name = MakeSafeName(child.Name());
      if (child.isFolder) {
        DestinationFolder sub;
        if (int rc = folder.OpenChild(name, sub)) {
          const std::filesystem::path wanted = item.path / name;
          if (callback) callback(user, 100, 100, rc, wanted.c_str());
          result = rc;
          continue;
        }
        const std::string taken = sub.path().filename().string();
        queue.push_back({child, item.relative / taken, item.path / taken});
        result = kOk;
        continue;
      }
      result = WriteFileRecord(child, folder, name, callback, user, gather, nullptr, keepTimes);
      if (result == kCancelCode) return kCancelCode;
    }
    // Its contents are in (its subfolders made, their own contents write
    // into them): the folder takes its recorded times now. The folder the
    // user chose keeps its own.
    if (keepTimes && !item.relative.empty()) (void)folder.SetTimes(RecordedTimes(item.folder));
  }
  return result;
}

}  // namespace aq
