/*
 * Copies a byte range between open files with copy_file_range, looping over short copies; the
 * kernel advances the local offsets, never the files' own positions.
 */
#include "platform/copy_range.h"

#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace aq {

int CopyFileRange(File& from, uint64_t fromOffset, File& to, uint64_t toOffset, size_t count, size_t& copied) {
  copied = 0;
  if (!from.IsOpen() || !to.IsOpen()) return kErrInvalidHandle;
  if (fromOffset > static_cast<uint64_t>(INT64_MAX) || toOffset > static_cast<uint64_t>(INT64_MAX)) {
    return kErrInvalidParameter;
  }
  loff_t in = static_cast<loff_t>(fromOffset);
  loff_t out = static_cast<loff_t>(toOffset);
  while (copied < count) {
    const ssize_t n = ::copy_file_range(from.fd(), &in, to.fd(), &out, count - copied, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (copied > 0) return kOk;  // the caller goes on from there and meets the error itself
      // These errors mean the kernel cannot copy between these two handles, so the caller is told
      // "not supported" and can copy through user memory.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
        return kErrNotSupported;
      }
      return LastError();
    }
    // A zero-byte copy marks the end of the source.
    if (n == 0) break;
    copied += static_cast<size_t>(n);
  }
  return kOk;
}

}  // namespace aq
