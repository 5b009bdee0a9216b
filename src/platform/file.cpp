/*
 * Implements the File handle and the path helpers over POSIX calls, turning every errno into the
 * codes of errors.h. OpenAt is where open flags are chosen, and Open passes the current directory
 * to it. Media branch off to OpenMedium, which opens without blocking and checks the node kind
 * before reads are allowed to wait. All transfer calls retry on EINTR, and the positioned ones
 * loop over partial transfers. Read, ReadAt, Size and WriteTime zero their out-parameters first,
 * so a failure leaves 0 there.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/clock.h"
#include "platform/errors.h"

namespace aq {

// The self-check keeps a self-move from closing its own handle. The source is left at -1 so its
// destructor closes nothing.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

namespace {

NodeKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return NodeKind::kRegularFile;
  if (S_ISBLK(mode)) return NodeKind::kBlockDevice;
  if (S_ISDIR(mode)) return NodeKind::kFolder;
  if (S_ISFIFO(mode)) return NodeKind::kFifo;
  if (S_ISSOCK(mode)) return NodeKind::kSocket;
  if (S_ISCHR(mode)) return NodeKind::kCharacterDevice;
  return NodeKind::kOther;
}

// A medium is opened without blocking: a FIFO with no writer would
// otherwise hold open() for ever, beyond the reach of Ctrl-C. Only once
// fstat has shown an image file or a block device are reads made to wait
// again.
int OpenMedium(const std::filesystem::path& path, int& fdOut, bool direct) {
  // Cleared first so every failure path leaves the caller's handle closed.
  fdOut = -1;
  int fd;
  do {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal while it is being
    // inspected.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (direct ? O_DIRECT : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // EINVAL with O_DIRECT means the file system refuses uncached reads, which is reported as 50.
    if (direct && errno == EINVAL) return kErrNotSupported;
    // A socket cannot be opened at all; say what it is rather than ENXIO.
    struct stat st;
    // An ENXIO from a block device with no medium keeps its mapped code, 21. Only nodes that are
    // neither files nor block devices are turned into 50.
    if (errno == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      return kErrNotSupported;
    }
    return LastError();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The error is captured before close(), which may change errno.
    const int rc = LastError();
    ::close(fd);
    return rc;
  }
  const NodeKind kind = KindOfMode(st.st_mode);
  if (kind != NodeKind::kRegularFile && kind != NodeKind::kBlockDevice) {
    ::close(fd);
    // A folder gives 5; a FIFO, socket, character device or other node gives 50.
    return kind == NodeKind::kFolder ? kErrAccessDenied : kErrNotSupported;
  }
  // The current flags are read first so only O_NONBLOCK is cleared. From here on, reads of the
  // image or device wait for data as ordinary reads do.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int rc = LastError();
    ::close(fd);
    return rc;
  }
  fdOut = fd;
  return kOk;
}

}  // namespace

NodeKind KindOfNode(const std::filesystem::path& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (err) *err = LastError();
    return NodeKind::kMissing;
  }
  if (err) *err = kOk;
  return KindOfMode(st.st_mode);
}

const char* NodeKindText(NodeKind kind) {
  switch (kind) {
    case NodeKind::kMissing: return "nothing";
    case NodeKind::kRegularFile: return "a file";
    case NodeKind::kBlockDevice: return "a block device";
    case NodeKind::kFolder: return "a folder";
    case NodeKind::kFifo: return "a FIFO";
    case NodeKind::kSocket: return "a socket";
    case NodeKind::kCharacterDevice: return "a character device";
    case NodeKind::kOther: return "neither a file nor a device";
  }
  return "unknown";
}

int File::Open(const std::filesystem::path& path, OpenMode mode) { return OpenAt(AT_FDCWD, path, mode); }

int File::OpenAt(int folderFd, const std::filesystem::path& path, OpenMode mode) {
  // Any earlier handle is closed even when the new open fails.
  Close();
  if (mode == OpenMode::kReadMedium || mode == OpenMode::kReadMediumDirect) {
    // Media are named by the user, never opened inside a folder handle.
    return folderFd == AT_FDCWD ? OpenMedium(path, fd_, mode == OpenMode::kReadMediumDirect) : kErrInvalidParameter;
  }
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
    // These two modes have already returned above; they are listed so the switch names every mode.
    case OpenMode::kReadMedium:
    case OpenMode::kReadMediumDirect: flags |= O_RDONLY; break;
    case OpenMode::kReadWrite: flags |= O_RDWR; break;
    case OpenMode::kOpenAlways: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::kCreateAlways: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    // With O_NOFOLLOW, a symbolic link as the last component fails with ELOOP (1921). With O_EXCL
    // in kCreateNew, an existing name fails with EEXIST (183).
    case OpenMode::kCreateRecovered: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    case OpenMode::kCreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  int fd;
  do {
    // The 0644 mode is used only when O_CREAT creates the file, and the process umask still
    // narrows it.
    fd = ::openat(folderFd, path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  struct stat st;
  // A read-only open of a folder succeeds, so folders are refused only after fstat. A failing
  // fstat does not refuse the handle.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kErrAccessDenied;
  }
  fd_ = fd;
  return kOk;
}

int File::OpenUnnamedIn(int folderFd) {
  Close();
  int fd;
  do {
    // O_TMPFILE needs write access and names the folder itself, hence ".".
    fd = ::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // EOPNOTSUPP, EISDIR or EINVAL: the file system (FAT, FUSE) or the
    // kernel knows no unnamed files.
    return (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) ? kErrNotSupported : LastError();
  }
  fd_ = fd;
  return kOk;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int File::Read(void* buf, size_t count, size_t& got) {
  got = 0;
  if (fd_ < 0) return kErrInvalidHandle;
  ssize_t n;
  do {
    n = ::read(fd_, buf, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastError();
  got = static_cast<size_t>(n);
  return kOk;
}

int File::ReadAt(uint64_t offset, void* buf, size_t count, size_t& got) {
  got = 0;
  if (fd_ < 0) return kErrInvalidHandle;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return kErrInvalidParameter;
  auto* p = static_cast<uint8_t*>(buf);
  while (got < count) {
    ssize_t n = ::pread(fd_, p + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    // End of file ends the loop with kOk, so got may be short of count; callers must compare them.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return kOk;
}

int File::WriteAt(uint64_t offset, const void* buf, size_t count) {
  if (fd_ < 0) return kErrInvalidHandle;
  // Rejects any range whose end passes INT64_MAX. For example, offset INT64_MAX-10 with count 11
  // is refused.
  if (offset > static_cast<uint64_t>(INT64_MAX) || count > static_cast<uint64_t>(INT64_MAX) - offset) {
    return kErrInvalidParameter;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    // A write that moves nothing is treated as a fault, so the loop cannot spin for ever.
    if (n == 0) return kErrWriteFault;
    done += static_cast<size_t>(n);
  }
  return kOk;
}

int File::WriteAll(const void* buf, size_t count, size_t* written) {
  size_t done = 0;
  if (written) *written = 0;
  if (fd_ < 0) return kErrInvalidHandle;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (done < count) {
    ssize_t n = ::write(fd_, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On failure, written still tells how many bytes landed before the error.
      if (written) *written = done;
      return LastError();
    }
    if (n == 0) {
      if (written) *written = done;
      return kErrWriteFault;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return kOk;
}

int File::Seek(int64_t offset, int whence, uint64_t* newPos) {
  if (fd_ < 0) return kErrInvalidHandle;
  off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return LastError();
  if (newPos) *newPos = static_cast<uint64_t>(r);
  return kOk;
}

int File::Size(uint64_t& out) const {
  out = 0;
  if (fd_ < 0) return kErrInvalidHandle;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return LastError();
  // A block device's st_size is 0, so its byte size comes from the BLKGETSIZE64 ioctl.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return LastError();
    out = bytes;
    return kOk;
  }
  out = static_cast<uint64_t>(st.st_size);
  return kOk;
}

int File::Truncate(uint64_t length) {
  if (fd_ < 0) return kErrInvalidHandle;
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return LastError();
  return kOk;
}

int File::Flush() {
  if (fd_ < 0) return kErrInvalidHandle;
  // EINVAL and EROFS from fsync mean the object cannot be synced at all, and are treated as
  // success.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return LastError();
  return kOk;
}

int File::WriteTime(uint64_t& out) const {
  out = 0;
  if (fd_ < 0) return kErrInvalidHandle;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return LastError();
  out = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return kOk;
}

int SetHandleTimes(int fd, const FileTimes& times) {
  if (fd < 0) return kErrInvalidHandle;
  // With neither time known, futimens is not called. An unknown time gets UTIME_OMIT, which leaves
  // it as the system set it; the kernel then ignores its tv_sec.
  if (!times.Any()) return kOk;
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(times.access.seconds);
  ts[0].tv_nsec = times.hasAccess ? static_cast<long>(times.access.nanoseconds) : UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(times.modify.seconds);
  ts[1].tv_nsec = times.hasModify ? static_cast<long>(times.modify.nanoseconds) : UTIME_OMIT;
  return ::futimens(fd, ts) == 0 ? kOk : LastError();
}

int CreateFolders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ErrnoToError(ec.value());
  // Turns every case where no error was reported but no folder stands at path into
  // kErrPathNotFound (3).
  if (!std::filesystem::is_directory(path, ec)) return kErrPathNotFound;
  return kOk;
}

int DeleteFolderTree(const std::filesystem::path& path) {
  std::error_code ec;
  // remove_all reports no error for a path that never existed, so that case returns 0.
  std::filesystem::remove_all(path, ec);
  return ec ? ErrnoToError(ec.value()) : kOk;
}

int GetFileLength(const std::filesystem::path& path, uint64_t& out) {
  File f;
  if (int rc = f.Open(path, OpenMode::kRead)) return rc;
  return f.Size(out);
}

int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces an existing target. Across file systems it fails with EXDEV, which maps to 1.
  if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
  return kOk;
}

int DeleteFileAt(const std::filesystem::path& path) {
  // ENOENT is ignored, so deleting a missing file succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError();
  return kOk;
}

}  // namespace aq
