#include "platform/destination_folder.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/errors.h"
#include "platform/text.h"

namespace aq {
namespace {

// The highest "(n)" tried before a name is given up: a folder never holds
// so many entries of one name in practice, and the loop has an end.
constexpr unsigned kMaxNumber = 1000000;
// Names are shortened for a file system that refuses long ones, but never
// below this; "(1000000)" and ".partial" still fit.
constexpr size_t kShortestNameLimit = 32;
// A folder entry that vanishes between two calls (another program at work
// in the same folder) is tried again this many times.
constexpr int kRaceRetries = 8;

size_t ShorterLimit(size_t limit, size_t triedLength) {
  const size_t shorter = std::min(limit, triedLength) * 3 / 4;
  return std::max(shorter, kShortestNameLimit);
}

// Eight bytes that differ between calls and between processes.
uint64_t RandomBits() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  static std::atomic<uint64_t> counter{0};
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (now * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter;
}

}  // namespace

DestinationFolder::DestinationFolder(DestinationFolder&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), nameLimit_(o.nameLimit_), noReplaceRefused_(o.noReplaceRefused_) {
  o.fd_ = -1;
}

DestinationFolder& DestinationFolder::operator=(DestinationFolder&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    nameLimit_ = o.nameLimit_;
    noReplaceRefused_ = o.noReplaceRefused_;
    o.fd_ = -1;
  }
  return *this;
}

void DestinationFolder::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int DestinationFolder::Adopt(int fd, std::filesystem::path path) {
  Close();
  fd_ = fd;
  path_ = std::move(path);
  // 255 bytes almost everywhere; a file system that takes fewer says so
  // with ENAMETOOLONG, and the name is shortened then.
  nameLimit_ = 255;
  noReplaceRefused_ = false;
  return kOk;
}

int DestinationFolder::OpenRoot(const std::filesystem::path& path) {
  if (int rc = CreateFolders(path)) return rc;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  return Adopt(fd, path);
}

int DestinationFolder::OpenChild(std::string_view name, DestinationFolder& out) const {
  if (fd_ < 0) return kErrInvalidHandle;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return kErrInvalidName;
  }
  size_t limit = nameLimit_;
  int races = 0;
  for (unsigned n = 0; n <= kMaxNumber;) {
    const std::string candidate = NumberedName(name, n, {}, limit);
    if (::mkdirat(fd_, candidate.c_str(), 0755) != 0 && errno != EEXIST) {
      if (errno == ENAMETOOLONG && limit > kShortestNameLimit) {
        limit = ShorterLimit(limit, candidate.size());
        continue;
      }
      return LastError();
    }
    int fd;
    do {
      fd = ::openat(fd_, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return out.Adopt(fd, path_ / candidate);
    if (errno == ELOOP || errno == ENOTDIR) {
      ++n;  // a link, a file or a device holds the name: it is left alone
      continue;
    }
    if (errno == ENOENT && ++races < kRaceRetries) continue;  // removed between mkdirat and openat
    return LastError();
  }
  return kErrAlreadyExists;
}

int DestinationFolder::OpenPath(const std::filesystem::path& relative, DestinationFolder& out) const {
  if (fd_ < 0) return kErrInvalidHandle;
  if (relative.has_root_path()) return kErrInvalidParameter;
  // Checked whole before anything is made on the way.
  for (const auto& part : relative) {
    if (part == "." || part == "..") return kErrInvalidParameter;
  }
  DestinationFolder at;
  const DestinationFolder* from = this;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    DestinationFolder next;
    if (int rc = from->OpenChild(name, next)) return rc;
    at = std::move(next);
    from = &at;
  }
  if (from == this) {
    // No step: this folder itself, under a handle of its own.
    int fd;
    do {
      fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    at.Adopt(fd, path_);
  }
  out = std::move(at);
  return kOk;
}

int DestinationFolder::CreateTemporary(File& file, std::string& temporaryName) const {
  if (fd_ < 0) return kErrInvalidHandle;
  temporaryName.clear();
  // An unnamed file costs one folder change (its link) where a named one
  // costs two (its creation and its rename): on a journalling file system
  // that is most of the time a recovery of many small files takes. It needs
  // /proc to be linked by a process without special rights.
  static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
  if (procFds && !unnamedRefused_) {
    const int rc = file.OpenUnnamedIn(fd_);
    if (rc == kOk) return kOk;
    if (rc != kErrNotSupported) return rc;
    unnamedRefused_ = true;
  }
  static const char kHex[] = "0123456789abcdef";
  int rc = kErrAlreadyExists;
  for (int attempt = 0; attempt < 16 && rc == kErrAlreadyExists; ++attempt) {
    uint64_t bits = RandomBits();
    std::string name = ".aq-";
    for (int i = 0; i < 12; ++i, bits >>= 4) name += kHex[bits & 15];
    name += ".part";
    rc = file.OpenAt(fd_, name, OpenMode::kCreateNew);
    if (rc == kOk) temporaryName = std::move(name);
  }
  return rc;
}

int DestinationFolder::MoveOntoReserved(const std::string& from, const std::string& to) const {
  const int fd = ::openat(fd_, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return LastError();
  ::close(fd);
  // The name is ours now: an ordinary rename replaces only our own empty
  // placeholder.
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
    const int rc = LastError();
    ::unlinkat(fd_, to.c_str(), 0);
    return rc;
  }
  return kOk;
}

int DestinationFolder::TakeFreeName(std::string_view name, std::string_view tail, std::string& placed,
                                    const std::function<int(const std::string&)>& take) const {
  if (fd_ < 0) return kErrInvalidHandle;
  size_t limit = nameLimit_;
  for (unsigned n = 0; n <= kMaxNumber;) {
    const std::string candidate = NumberedName(name, n, tail, limit);
    const int rc = take(candidate);
    if (rc == kOk) {
      placed = candidate;
      return kOk;
    }
    if (rc == kErrAlreadyExists) {
      ++n;
    } else if (rc == kErrFilenameTooLong && limit > kShortestNameLimit) {
      limit = ShorterLimit(limit, candidate.size());
    } else {
      return rc;
    }
  }
  return kErrAlreadyExists;
}

int DestinationFolder::MoveToFreeName(const std::string& from, std::string_view name, std::string_view tail,
                                      std::string& placed) const {
  return TakeFreeName(name, tail, placed, [&](const std::string& candidate) -> int {
    if (!noReplaceRefused_) {
      if (::renameat2(fd_, from.c_str(), fd_, candidate.c_str(), RENAME_NOREPLACE) == 0) return kOk;
      if (errno != EINVAL && errno != ENOSYS) return LastError();
      // Some file systems (FUSE ones among them) do not know the no-replace
      // rename; the placeholder way works everywhere.
      noReplaceRefused_ = true;
    }
    return MoveOntoReserved(from, candidate);
  });
}

int DestinationFolder::LinkToFreeName(const File& file, std::string_view name, std::string_view tail,
                                      std::string& placed) const {
  if (!file.IsOpen()) return kErrInvalidHandle;
  const std::string source = "/proc/self/fd/" + std::to_string(file.fd());
  return TakeFreeName(name, tail, placed, [&](const std::string& candidate) -> int {
    return ::linkat(AT_FDCWD, source.c_str(), fd_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ? kOk : LastError();
  });
}

int DestinationFolder::Remove(const std::string& name) const {
  if (fd_ < 0) return kErrInvalidHandle;
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return LastError();
  return kOk;
}

}  // namespace aq
