// The RAII file handle everything above the platform layer uses for image
// files, block devices, scan logs and recovered files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/clock.h"

namespace aq {

// The times a recovered file or folder is given; a time that is not known
// is left as the system set it.
struct FileTimes {
  bool hasAccess = false;
  bool hasModify = false;
  UnixTime access;
  UnixTime modify;

  bool Any() const { return hasAccess || hasModify; }
};
// Sets the access and modification times of an open file or folder (futimens).
[[nodiscard]] int SetHandleTimes(int fd, const FileTimes& times);

enum class OpenMode {
  kRead,          // existing file, read only
  kReadMedium,    // a medium to scan, read only (sources are only ever opened so): an image file or a block
                  // device. Anything else (a FIFO, a socket, a character device, a folder) is refused with 50
                  // without ever waiting on it.
  kReadMediumDirect,  // as kReadMedium, but past the system's cache (O_DIRECT): every read reaches the medium,
                      // with no read-ahead around it; buffers, offsets and lengths must be aligned to the
                      // sector size. 50 where the file system refuses it (tmpfs, some FUSE file systems).
  kReadWrite,     // existing file, read and write
  kOpenAlways,    // read and write; created when missing, kept when present
  kCreateAlways,  // read and write; created, or cut to length 0 when present
  kCreateRecovered,  // as kCreateAlways, but never through a symbolic link
  kCreateNew,        // write only; a new file, never an existing one nor a link
};

class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;

  // Opens path; returns 0 or the mapped error. Any open handle is closed first.
  [[nodiscard]] int Open(const std::filesystem::path& path, OpenMode mode);
  // Opens name relative to the open folder folderFd (openat).
  [[nodiscard]] int OpenAt(int folderFd, const std::filesystem::path& name, OpenMode mode);
  // A new file without a name in the folder (O_TMPFILE), for writing; it
  // vanishes with its handle unless it is linked to a name. 50 (not
  // supported) where the file system cannot make one.
  [[nodiscard]] int OpenUnnamedIn(int folderFd);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // One read at the current position; got = bytes read (0 at end of file).
  [[nodiscard]] int Read(void* buf, size_t count, size_t& got);
  // Reads at an absolute offset without moving the position; repeats partial
  // reads until count bytes arrived or the end of the file; got = bytes read.
  [[nodiscard]] int ReadAt(uint64_t offset, void* buf, size_t count, size_t& got);
  // Writes every byte at an absolute offset without moving the position.
  [[nodiscard]] int WriteAt(uint64_t offset, const void* buf, size_t count);
  // Writes every byte at the current position, repeating partial writes.
  [[nodiscard]] int WriteAll(const void* buf, size_t count, size_t* written = nullptr);
  // Moves the position; whence is SEEK_SET, SEEK_CUR or SEEK_END.
  [[nodiscard]] int Seek(int64_t offset, int whence, uint64_t* newPos = nullptr);
  // Size of the file, or of the block device behind the handle.
  [[nodiscard]] int Size(uint64_t& out) const;
  [[nodiscard]] int Truncate(uint64_t length);
  [[nodiscard]] int Flush();
  // Last-write time as a FILETIME (100 ns since 1601).
  [[nodiscard]] int WriteTime(uint64_t& out) const;
  // Sets the times the file is stamped with (see FileTimes).
  [[nodiscard]] int SetTimes(const FileTimes& times) { return SetHandleTimes(fd_, times); }

 private:
  int fd_ = -1;
};

// What a path names, as far as reading it as a medium goes.
enum class NodeKind { kMissing, kRegularFile, kBlockDevice, kFolder, kFifo, kSocket, kCharacterDevice, kOther };
// The kind of what path names (links followed); kMissing when it cannot be
// looked at (err = the reason).
NodeKind KindOfNode(const std::filesystem::path& path, int* err = nullptr);
// "a FIFO", "a socket", "a character device", "a folder", ...
const char* NodeKindText(NodeKind kind);

// Recursive folder creation; 0 when it exists or was made.
[[nodiscard]] int CreateFolders(const std::filesystem::path& path);
// Recursive deletion; 0 when it is gone (also when it never existed).
[[nodiscard]] int DeleteFolderTree(const std::filesystem::path& path);
// Size of a file by path.
[[nodiscard]] int GetFileLength(const std::filesystem::path& path, uint64_t& out);
// Renames a file, replacing the target.
[[nodiscard]] int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file; 0 also when it does not exist.
[[nodiscard]] int DeleteFileAt(const std::filesystem::path& path);

}  // namespace aq
