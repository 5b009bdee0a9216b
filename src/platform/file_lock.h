// Advisory locks between quarrendel processes (flock on a lock file), and
// the durable replacement of a small file that several of them share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace aq {

// An exclusive flock on a lock file, held while the object holds it. The
// lock belongs to this object's own open of the file: a second FileLock on
// the same file, in this process or another, is refused until it is given up.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens lockFile (created when missing, never through a symbolic link) and
  // locks it. wait: block until the lock is free; otherwise 32 (sharing
  // violation) at once when another holder has it. Any lock held is given
  // up first. 0, 32, or the error of the open.
  [[nodiscard]] int Acquire(const std::filesystem::path& lockFile, bool wait);
  void Release();
  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Replaces target with bytes so that a reader sees either the old file or
// the whole new one, and a crash leaves one of the two: the bytes go to tmp,
// reach the medium, and tmp is renamed over target, whose folder is then
// flushed. A tmp that cannot be written whole is deleted.
[[nodiscard]] int ReplaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                       const std::vector<uint8_t>& bytes);

}  // namespace aq
