#include "engine/recovered_file_writer.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace aq {

FileWriteFrame::FileWriteFrame(FileProgressCallback callback, void* user, const std::filesystem::path& path,
                               uint64_t size)
    : callback_(callback), user_(user), path_(path), size_(size) {}

int FileWriteFrame::Begin() {
  // Never follow a link planted at the destination: the file is written
  // where the user asked, or not at all.
  int rc = file_.Open(path_, OpenMode::kCreateRecovered);
  if (rc != kOk) {
    if (callback_) callback_(user_, 100, 100, rc, path_.c_str());
    result_ = rc;
  }
  return rc;
}

int FileWriteFrame::Write(const void* data, size_t len) {
  if (stopped_) return result_;
  if (!file_.IsOpen()) return result_ ? result_ : kErrInvalidHandle;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, due()));
  if (n == 0) return kOk;  // nothing due any more: no write, no second 100 % report
  {
    size_t put = 0;
    int rc = file_.WriteAll(data, n, &put);
    written_ += put;
    if (rc != kOk) {
      result_ = rc;
      return rc;
    }
  }
  if (callback_ && size_ > 0) {
    const int percent = static_cast<int>(written_ * 100 / size_);
    if (int answer = callback_(user_, percent, 100, result_, path_.c_str())) {
      stopped_ = true;
      result_ = answer;
      return answer;
    }
  }
  return kOk;
}

int FileWriteFrame::WriteZeros(uint64_t n) {
  static const std::vector<uint8_t> zeros(65536, 0);
  n = std::min(n, due());
  while (n > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
    if (int rc = Write(zeros.data(), piece)) return rc;
    n -= piece;
  }
  return kOk;
}

int FileWriteFrame::End(int result) {
  if (stopped_) {
    file_.Close();
    return result_;  // the callback's own answer; no further call
  }
  if (result == kOk && result_ != kOk) result = result_;
  if (result == kOk && written_ < size_) result = kErrFileCorrupt;  // gathering ended short
  if (result < 0) {
    file_.Close();
    return result;  // a stop value passed through
  }
  if (callback_ && (result != kOk || size_ == 0)) callback_(user_, 100, 100, result, path_.c_str());
  file_.Close();
  return result;
}

int SeparatorCount(const std::string& path) {
  if (path.empty()) return 0;
  return static_cast<int>(std::count_if(path.begin(), path.end() - 1, [](char c) { return c == '/' || c == '\\'; }));
}

namespace {

int MakeParentFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return kOk;
  int rc = CreateFolders(folder);
  return (rc == kErrFileExists || rc == kErrAlreadyExists) ? kOk : rc;
}

int WriteFileRecord(const ScanRecord& record, const std::filesystem::path& path, FileProgressCallback callback,
                    void* user, const GatherFileData& gather) {
  FileWriteFrame frame(callback, user, path, record.size);
  if (int rc = frame.Begin()) return rc;
  int rc = record.size > 0 ? gather(record, frame) : kOk;
  return frame.End(rc);
}

}  // namespace

int RecoverRecordTree(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                      FileProgressCallback callback, void* user, const ListChildrenFn& listChildren,
                      const GatherFileData& gather) {
  if (!record) return kErrInvalidParameter;
  if (!record->isFolder) {
    if (int rc = MakeParentFolders(destination.parent_path())) return rc;
    return WriteFileRecord(*record, destination, callback, user, gather);
  }
  if (int rc = MakeParentFolders(destination)) return rc;

  struct Item {
    ScanRecord folder;
    std::filesystem::path path;  // where this folder is written
  };
  std::deque<Item> queue;
  queue.push_back({*record, destination});
  int result = kOk;
  // A folder record may come back as its own descendant in a corrupt log;
  // each folder index is written at most once.
  std::unordered_set<int32_t> seen;
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    const int32_t folderIndex = item.folder.recordIndex;  // packed field: copy before binding
    if (!seen.insert(folderIndex).second) continue;
    const int depth = SeparatorCount(item.path.string()) - baseDepth;
    std::vector<ScanRecord> children;
    if (listChildren(item.folder, depth, children) != kOk) continue;
    for (const ScanRecord& child : children) {
      const std::filesystem::path childPath = item.path / MakeSafeName(child.Name());
      if (child.isFolder) {
        CreateFolders(childPath);
        queue.push_back({child, childPath});
        result = kOk;
        continue;
      }
      result = WriteFileRecord(child, childPath, callback, user, gather);
      if (result == kCancelCode) return kCancelCode;
    }
  }
  return result;
}

}  // namespace aq
