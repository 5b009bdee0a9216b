/*
 * Tests a folder handle that keeps every open, create, move and remove inside a chosen root. Path
 * steps that would climb out, or name an absolute place, are refused before any folder is made.
 * Finished files go under the next free numbered name instead of replacing a file that already
 * exists. Temporary files are either unnamed and then linked into place, or given a short hidden
 * name and later moved.
 */
#include "platform/destination_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "platform/errors.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

TEST(DestinationFolder, StepsThatLeaveTheFolderAreRefused) {
  test::TempDir dir;
  DestinationFolder root, out;
  ASSERT_EQ(root.OpenRoot(dir / "chosen" / "made"), kOk);  // made when missing
  // Each path has a parent step, a dot step or a leading slash; "a/./b" is refused even though it
  // would stay inside, so the check looks at each step rather than at where the path ends up.
  for (const char* relative : {"..", "a/../..", "a/./b", "/etc", "../chosen/made"}) {
    EXPECT_NE(root.OpenPath(relative, out), kOk) << relative;
  }
  EXPECT_FALSE(fs::exists(dir / "chosen" / "made" / "a")) << "a refused walk made folders on its way";
  // OpenChild takes exactly one name, so an empty name, dot, dot-dot or anything holding a slash
  // fails.
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_NE(root.OpenChild(name, out), kOk) << name;
  // A trailing slash is accepted, and the middle folder x is created on the way, unlike in the
  // refused walks above.
  ASSERT_EQ(root.OpenPath("x/y/", out), kOk);
  EXPECT_EQ(out.path(), dir / "chosen" / "made" / "x" / "y");
  EXPECT_TRUE(fs::is_directory(out.path()));
}

TEST(DestinationFolder, TemporaryFilesAreShortNewAndMovedWithoutReplacing) {
  test::TempDir dir;
  DestinationFolder root;
  ASSERT_EQ(root.OpenRoot(dir.path()), kOk);
  test::WriteFileBytes(dir / "a.jpg", {'o'});
  std::set<std::string> temporaries;
  for (int i = 0; i < 3; ++i) {
    File f;
    std::string name;
    ASSERT_EQ(root.CreateTemporary(f, name), kOk);
    ASSERT_EQ(f.WriteAll("new", 3), kOk);
    std::string placed;
    if (name.empty()) {
      // An unnamed file (this file system makes them): nothing of it shows
      // in the folder until it is linked to its name.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), i + 1);
      ASSERT_EQ(root.LinkToFreeName(f, "a.jpg", {}, placed), kOk);
      f.Close();
    } else {
      EXPECT_EQ(name.rfind(".aq-", 0), 0u) << name;
      EXPECT_LT(name.size(), 32u);
      EXPECT_TRUE(temporaries.insert(name).second) << "a temporary name came twice";
      f.Close();
      ASSERT_EQ(root.MoveToFreeName(name, "a.jpg", {}, placed), kOk);
      EXPECT_FALSE(fs::exists(dir / name));
    }
    // a.jpg is already taken by the original, so rounds 0, 1 and 2 land on the next free numbers
    // a(1), a(2) and a(3).
    EXPECT_EQ(placed, "a(" + std::to_string(i + 1) + ").jpg");
  }
  EXPECT_EQ(test::ReadFileBytes(dir / "a.jpg"), std::vector<uint8_t>{'o'});
  EXPECT_EQ(test::ReadFileBytes(dir / "a(3).jpg"), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(root.Remove("a(3).jpg"), kOk);
  EXPECT_EQ(root.Remove("a(3).jpg"), kOk);  // already gone
}

}  // namespace
}  // namespace aq
