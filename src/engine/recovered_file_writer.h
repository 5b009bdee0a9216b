// How every engine writes recovered files: the destination rules, the folder
// tree walked breadth first, the progress reports and the failure rules. Only
// the way one file's bytes are gathered differs per engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_recovery_parse.h"
#include "engine/scan_record.h"
#include "platform/destination_folder.h"
#include "platform/file.h"

namespace aq {

// The frame around one file being written. The bytes go to a new file of a
// temporary name in the target folder; only a file whose every byte was
// gathered is moved to its name (the first free "name(n)"), so a file under
// its own name is always whole. It never writes past the recorded size,
// keeps holes as holes, and reports progress through the file callback.
class FileWriteFrame {
 public:
  FileWriteFrame(FileProgressCallback callback, void* user, const DestinationFolder& folder, std::string name,
                 uint64_t size);
  ~FileWriteFrame();
  FileWriteFrame(const FileWriteFrame&) = delete;
  FileWriteFrame& operator=(const FileWriteFrame&) = delete;

  // Creates the temporary file; on failure reports (100, error) and returns the error.
  [[nodiscard]] int Begin();
  // Appends min(len, bytes still due); reports progress. Returns 0, a write
  // error, or the callback's non-zero answer (which ends the file). Whole
  // zero blocks become holes.
  [[nodiscard]] int Write(const void* data, size_t len);
  // Appends a hole of n zero bytes (the holes of sparse files), within the size.
  [[nodiscard]] int WriteZeros(uint64_t n);
  // The times a whole file is stamped with when it is given its name.
  void SetTimes(const FileTimes& times) { times_ = times; }
  // Ends the file with the gathering result and reports (100, result) unless
  // stopped. A whole file is moved to its name; a file cut short by a read
  // or size error keeps what was read as "name.partial"; anything else (a
  // write error, a stop, nothing read) leaves nothing behind. Returns the
  // file's result, or the callback's non-zero answer to the report of a
  // whole file.
  [[nodiscard]] int End(int result);

  uint64_t due() const { return size_ - written_; }
  uint64_t written() const { return written_; }
  // Where the file ended up after End; empty when nothing was kept.
  const std::filesystem::path& placed() const { return placed_; }

 private:
  // Writes data at the file's end, after any pending hole.
  int Put(const uint8_t* data, size_t len);
  // Reports the progress below 100 %; the callback's answer stops the file.
  int Progress();
  int Report(int percent, int error);
  // Moves the temporary file to the first free name(n) + tail.
  int Keep(std::string_view tail);
  // Closes and removes the temporary file.
  void Discard();

  FileProgressCallback callback_;
  void* user_;
  const DestinationFolder& folder_;
  std::string name_;
  std::filesystem::path intended_;  // folder / name: the path reported while writing
  std::filesystem::path placed_;
  uint64_t size_;
  uint64_t written_ = 0;  // bytes accounted for, holes included
  uint64_t hole_ = 0;     // zero bytes not yet seeked over at the end of the file
  bool gotData_ = false;  // Write was given bytes (not only holes)
  int result_ = 0;
  FileTimes times_;
  bool stopped_ = false;      // the callback answered non-zero
  bool writeFailed_ = false;  // the destination refused a write
  File file_;
  std::string temporary_;  // the temporary file's name while it exists
};

// The folders a run of recoveries writes into, each opened once below the
// root (never through a link, as DestinationFolder opens them) and kept open
// for the next file; at most kMaxOpen at a time, so that a tree of many
// folders does not run out of file handles.
class DestinationFolderCache {
 public:
  static constexpr size_t kMaxOpen = 64;
  // The folder at relative below rootPath ("" for the root itself).
  [[nodiscard]] int Get(const std::filesystem::path& rootPath, const std::filesystem::path& relative,
          const DestinationFolder*& out);

 private:
  std::filesystem::path rootPath_;
  DestinationFolder root_;
  std::map<std::filesystem::path, DestinationFolder> folders_;
};

// Engine-specific gathering of one file record's bytes into a frame. Returns
// 0 when every byte was gathered, an error, or a callback stop value passed
// through from the frame.
using GatherFileData = std::function<int(const ScanRecord& record, FileWriteFrame& frame)>;
// The engine's folder listing (its ListFolder).
using ListChildrenFn = std::function<int(const ScanRecord& folder, int depth, std::vector<ScanRecord>& out)>;

// The times a record says its file or folder had, as the system keeps them
// (UTC): FAT stamps are local time and are converted by the local zone,
// exFAT and NTFS ones are UTC already. A carved file, and a record without a
// modification time, has none.
FileTimes RecordedTimes(const ScanRecord& record);

// The separator count of a path: "/" and "\" among all characters but the last.
int SeparatorCount(const std::string& path);

// RecoverRecord for every engine: a file record is written to destination (its
// parent folders made first); a folder record becomes destination with its
// whole tree below it, breadth first, each child's name made safe. Every
// folder below target->root (default: the destination's parent) is made or
// opened without following a link, and no name is ever replaced. Only the
// cancel code stops a tree; other failures are reported and the walk goes
// on. target->written tells where the record ended up.
[[nodiscard]] int RecoverRecordTree(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                      FileProgressCallback callback, void* user, const ListChildrenFn& listChildren,
                      const GatherFileData& gather, RecoveryTarget* target = nullptr);

}  // namespace aq
