// How every engine writes recovered files: the destination rules, the folder
// tree walked breadth first, the progress reports and the failure rules. Only
// the way one file's bytes are gathered differs per engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>

#include "engine/file_recovery_parse.h"
#include "engine/scan_record.h"
#include "platform/file.h"

namespace aq {

// The frame around one file being written: it creates the file (cut to
// length 0 when it exists), takes the gathered pieces, never writes past the
// recorded size, and reports progress through the file callback.
class FileWriteFrame {
 public:
  FileWriteFrame(FileProgressCallback callback, void* user, const std::filesystem::path& path, uint64_t size);

  // Creates the file; on failure reports (100, error) and returns the error.
  int Begin();
  // Appends min(len, bytes still due); reports progress. Returns 0, a write
  // error, or the callback's non-zero answer (which ends the file).
  int Write(const void* data, size_t len);
  // Appends n zero bytes (holes of sparse files), within the size.
  int WriteZeros(uint64_t n);
  // Ends the file with the gathering result: reports (100, result) when the
  // result is an error or the file is empty; returns the file's result.
  int End(int result);

  uint64_t due() const { return size_ - written_; }
  uint64_t written() const { return written_; }

 private:
  FileProgressCallback callback_;
  void* user_;
  std::filesystem::path path_;
  uint64_t size_;
  uint64_t written_ = 0;
  int result_ = 0;
  bool stopped_ = false;  // the callback answered non-zero
  File file_;
};

// Engine-specific gathering of one file record's bytes into a frame. Returns
// 0 when every byte was gathered, an error, or a callback stop value passed
// through from the frame.
using GatherFileData = std::function<int(const ScanRecord& record, FileWriteFrame& frame)>;
// The engine's folder listing (its ListFolder).
using ListChildrenFn = std::function<int(const ScanRecord& folder, int depth, std::vector<ScanRecord>& out)>;

// The separator count of a path: "/" and "\" among all characters but the last.
int SeparatorCount(const std::string& path);

// RecoverRecord for every engine: a file record is written to destination (its
// parent folders made first); a folder record becomes destination with its
// whole tree below it, breadth first, each child's name made safe. Only the
// cancel code stops a tree; other failures are reported and the walk goes on.
int RecoverRecordTree(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                      FileProgressCallback callback, void* user, const ListChildrenFn& listChildren,
                      const GatherFileData& gather);

}  // namespace aq
