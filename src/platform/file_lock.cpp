#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/file.h"

namespace aq {

int FileLock::Acquire(const std::filesystem::path& lockFile, bool wait) {
  Release();
  int fd;
  do {
    fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kErrAccessDenied;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno == EWOULDBLOCK ? kErrSharingViolation : LastError();
    ::close(fd);
    return err;
  }
  fd_ = fd;
  path_ = lockFile;
  return kOk;
}

void FileLock::Release() {
  if (fd_ >= 0) {
    // Closing the only descriptor of this open gives the lock up.
    ::close(fd_);
    fd_ = -1;
  }
  path_.clear();
}

int ReplaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       const std::vector<uint8_t>& bytes) {
  File f;
  if (int rc = f.Open(tmp, OpenMode::kCreateAlways)) return rc;
  int rc = bytes.empty() ? kOk : f.WriteAll(bytes.data(), bytes.size());
  // The rename must never put a file in place whose bytes are not yet on
  // the medium.
  if (rc == kOk) rc = f.Flush();
  f.Close();
  if (rc != kOk) {
    // Best effort: the write failed already, and that error is returned.
    (void)DeleteFileAt(tmp);
    return rc;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    rc = LastError();
    // Best effort: the rename failed already, and that error is returned.
    (void)DeleteFileAt(tmp);
    return rc;
  }
  // The rename itself lives in the folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return kOk;
}

}  // namespace aq
