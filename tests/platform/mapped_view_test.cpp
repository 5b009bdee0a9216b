#include "platform/mapped_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace aq {
namespace {

// A file of `pages` 4 KiB pages, page i filled with byte i + 1.
std::filesystem::path MakePagedFile(const test::TempDir& dir, size_t pages) {
  std::vector<uint8_t> bytes(pages * 4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 4096 + 1);
  const auto path = dir / "paged.bin";
  test::WriteFileBytes(path, bytes);
  return path;
}

TEST(MappedView, ShowsTheBytesAtAnUnalignedOffset) {
  test::TempDir dir;
  File f;
  ASSERT_EQ(f.Open(MakePagedFile(dir, 4), OpenMode::kRead), kOk);
  MappedView view;
  // 512 bytes before the end of page 1 up to the middle of page 3.
  ASSERT_EQ(view.Map(f.fd(), 4096 * 2 - 512, 4096 + 1024), kOk);
  ASSERT_EQ(view.size(), 4096u + 1024u);
  uint64_t sum = 0;
  auto look = [&] {
    for (size_t i = 0; i < view.size(); ++i) sum += view.data()[i];
  };
  EXPECT_EQ(GuardedRead(view, look), kOk);
  EXPECT_EQ(sum, 512u * 2 + 4096u * 3 + 512u * 4);
}

TEST(MappedView, RefusesWhatCannotBeMapped) {
  test::TempDir dir;
  File f;
  ASSERT_EQ(f.Open(MakePagedFile(dir, 1), OpenMode::kRead), kOk);
  MappedView view;
  EXPECT_NE(view.Map(f.fd(), 0, 0), kOk);
  EXPECT_NE(view.Map(-1, 0, 4096), kOk);
  // Wholly past the end of the file: nothing there can be read.
  EXPECT_NE(view.Map(f.fd(), 4096 * 8, 4096), kOk);
  EXPECT_EQ(view.data(), nullptr);
  auto never = [] { FAIL(); };
  EXPECT_NE(GuardedRead(view, never), kOk);
}

// A file that shrinks after it was mapped leaves pages that raise SIGBUS on
// touch; the guard turns that into a read fault, and the thread goes on
// working normally (also through a second fault).
TEST(MappedView, AFaultInsideTheViewBecomesAReadFault) {
  test::TempDir dir;
  const auto path = MakePagedFile(dir, 8);
  File f;
  ASSERT_EQ(f.Open(path, OpenMode::kRead), kOk);
  MappedView view;
  ASSERT_EQ(view.Map(f.fd(), 0, 8 * 4096), kOk);
  ASSERT_EQ(::truncate(path.c_str(), 2 * 4096), 0);

  for (int round = 0; round < 2; ++round) {
    volatile size_t touched = 0;
    auto look = [&] {
      for (size_t page = 0; page < 8; ++page) {
        if (view.data()[page * 4096] != page + 1) return;
        touched = touched + 1;
      }
    };
    EXPECT_EQ(GuardedRead(view, look), kErrReadFault) << "round " << round;
    EXPECT_EQ(touched, 2u) << "round " << round;
  }
  // The pages before the cut are still there.
  uint8_t first = 0;
  auto head = [&] { first = view.data()[4095]; };
  EXPECT_EQ(GuardedRead(view, head), kOk);
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace aq
