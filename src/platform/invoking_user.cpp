/*
 * When the process runs with effective uid 0, hands a path to the user named by PKEXEC_UID, or
 * failing that SUDO_UID, keeping the link itself rather than its target.
 */
#include "platform/invoking_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/errors.h"

namespace aq {
namespace {

// The numeric user id in an environment variable, or -1.
long long UidFrom(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return -1;
  char* end = nullptr;
  errno = 0;
  const long long id = std::strtoll(v, &end, 10);
  // Trailing text, overflow and values outside 1 to 0x7FFFFFFF all give -1, so "12x" or "0" hand
  // nothing over.
  if (errno != 0 || *end != '\0' || id <= 0 || id > 0x7FFFFFFF) return -1;  // root gains nothing
  return id;
}

}  // namespace

int HandToInvokingUser(const std::filesystem::path& path) {
  if (geteuid() != 0) return kOk;
  long long uid = UidFrom("PKEXEC_UID");
  if (uid < 0) uid = UidFrom("SUDO_UID");
  if (uid < 0) return kOk;
  const passwd* pw = getpwuid(static_cast<uid_t>(uid));
  // Without a passwd entry, the group id is taken equal to the uid.
  const gid_t gid = pw ? pw->pw_gid : static_cast<gid_t>(uid);
  if (lchown(path.c_str(), static_cast<uid_t>(uid), gid) != 0) return ErrnoToError(errno);
  return kOk;
}

}  // namespace aq
