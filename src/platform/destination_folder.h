// A folder that recovered files are written into. Below the folder the user
// chose, every step is taken from an open folder handle (openat, mkdirat)
// and never through a symbolic link, so whatever that folder already holds
// (a link named "photo", a file where a folder should be) cannot carry a
// write outside it. Names are never replaced: a taken name moves on to
// "name(1)", "name(2)", ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace aq {

class DestinationFolder {
 public:
  DestinationFolder() = default;
  ~DestinationFolder() { Close(); }
  DestinationFolder(const DestinationFolder&) = delete;
  DestinationFolder& operator=(const DestinationFolder&) = delete;
  DestinationFolder(DestinationFolder&& o) noexcept;
  DestinationFolder& operator=(DestinationFolder&& o) noexcept;

  // The folder the user chose, made when missing. Its own path is the
  // user's choice: links in it are followed.
  [[nodiscard]] int OpenRoot(const std::filesystem::path& path);
  // The folder name (one path component) inside this one, made when
  // missing, never through a link. When the name is held by something that
  // is not a folder (a link, a file), the first of name(1), name(2), ...
  // that is a folder or free is taken; out.path() tells which.
  [[nodiscard]] int OpenChild(std::string_view name, DestinationFolder& out) const;
  // OpenChild for each component of relative in turn; an empty relative
  // path opens this folder again. Absolute paths, "." and ".." are refused.
  [[nodiscard]] int OpenPath(const std::filesystem::path& relative, DestinationFolder& out) const;

  // A new empty file that no one else can open: an unnamed one where the
  // file system makes them (temporaryName empty; a run that is killed leaves
  // nothing behind), else one under a short temporary name of its own
  // (".aq-<random>.part"), which fits any file system's name length.
  [[nodiscard]] int CreateTemporary(File& file, std::string& temporaryName) const;
  // Gives the unnamed file of CreateTemporary the name NumberedName(name, n,
  // tail) for the first n = 0, 1, 2, ... that is free (a link, which never
  // replaces an entry). placed receives the name taken.
  [[nodiscard]] int LinkToFreeName(const File& file, std::string_view name, std::string_view tail, std::string& placed) const;
  // Gives the file from (in this folder) the name NumberedName(name, n,
  // tail) for the first n = 0, 1, 2, ... that is free; an existing entry is
  // never replaced. placed receives the name taken.
  [[nodiscard]] int MoveToFreeName(const std::string& from, std::string_view name, std::string_view tail,
                     std::string& placed) const;
  // Removes the file name of this folder; 0 also when it is gone.
  [[nodiscard]] int Remove(const std::string& name) const;

  // Stamps the folder itself with times (see FileTimes).
  [[nodiscard]] int SetTimes(const FileTimes& times) const { return SetHandleTimes(fd_, times); }

  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The folder's path, for reports: the root as given, then the names taken.
  const std::filesystem::path& path() const { return path_; }

 private:
  int Adopt(int fd, std::filesystem::path path);
  // Moves from to "to" without replacing, on file systems that refuse the
  // no-replace rename: the name is first reserved by creating it.
  int MoveOntoReserved(const std::string& from, const std::string& to) const;
  // Calls take with NumberedName(name, n, tail) for n = 0, 1, 2, ... until it
  // answers other than "exists"; a name too long for the file system is
  // shortened and tried again.
  int TakeFreeName(std::string_view name, std::string_view tail, std::string& placed,
                   const std::function<int(const std::string&)>& take) const;

  int fd_ = -1;
  std::filesystem::path path_;
  size_t nameLimit_ = 255;  // bytes per name tried first
  mutable bool noReplaceRefused_ = false;  // the file system refused RENAME_NOREPLACE once
  mutable bool unnamedRefused_ = false;    // the file system cannot make unnamed files
};

}  // namespace aq
