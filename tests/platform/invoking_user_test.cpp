/*
 * Checks that a program running as root hands a file to the user named in PKEXEC_UID. The file
 * stays with root when that variable is missing, does not parse, is out of range or is zero. Each
 * environment change is undone by a scoped guard, so no case leaks into the next.
 */
#include "platform/invoking_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace aq {
namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Keeps the previous value, if there was one, before changing it; a null value unsets the
  // variable.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  // Guards nested in the test are destroyed in reverse order, so the outermost value is put back
  // last.
  ~EnvGuard() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Returns (uid_t)-1 when lstat fails, so a missing file can never look owned by root.
uid_t OwnerOf(const std::filesystem::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(InvokingUser, FilesGoToWhoeverStartedTheProgramThroughPkexec) {
  if (geteuid() != 0) GTEST_SKIP() << "only root hands files over";
  const auto dir = std::filesystem::temp_directory_path() / ("aq-owner-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "photo.jpg";
  std::ofstream(file) << "x";
  // SUDO_UID stays cleared for the whole test, so only PKEXEC_UID can change the owner.
  EnvGuard sudo("SUDO_UID", nullptr);
  {
    // Not started for anybody: the file stays root's.
    EnvGuard none("PKEXEC_UID", nullptr);
    ASSERT_EQ(HandToInvokingUser(file), 0);
    EXPECT_EQ(OwnerOf(file), 0u);
  }
  // Values that name nobody, or root, change nothing.
  for (const char* bad : {"", "abc", "-5", "0", "12x", "99999999999"}) {
    EnvGuard g("PKEXEC_UID", bad);
    ASSERT_EQ(HandToInvokingUser(file), 0) << bad;
    EXPECT_EQ(OwnerOf(file), 0u) << bad;
  }
  {
    EnvGuard g("PKEXEC_UID", "65534");
    ASSERT_EQ(HandToInvokingUser(file), 0);
    EXPECT_EQ(OwnerOf(file), 65534u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace aq
