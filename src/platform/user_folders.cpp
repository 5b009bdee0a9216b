/*
 * Derives the per-user folders from XDG variables, taking a value only when it is an absolute path
 * and otherwise joining a default under the home folder. The home folder comes from HOME, then the
 * password database, then /tmp.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace aq {
namespace {

std::filesystem::path HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::filesystem::path XdgFolder(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  return HomeFolder() / fallback;
}

}  // namespace

std::filesystem::path UserDataHome() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path UserProductFolder() { return UserDataHome() / "Ashlock Quarrendel Pro"; }
std::filesystem::path ScanLogRoot() { return UserProductFolder() / "ScanLog"; }
std::filesystem::path UserConfigFolder() { return XdgFolder("XDG_CONFIG_HOME", ".config") / "quarrendel"; }

std::filesystem::path UserRuntimeFolder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir && dir[0] == '/') return dir;
  std::error_code ec;
  // The error_code overload gives an empty path on failure instead of throwing.
  return std::filesystem::temp_directory_path(ec);
}

std::filesystem::path ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace aq
