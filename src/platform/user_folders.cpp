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

}  // namespace aq
