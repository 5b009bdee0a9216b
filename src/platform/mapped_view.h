// Read-only views of a source mapped into memory, for walks that look at a
// few bytes of every record of a large table and copy out only the records
// they want: a mapped page is looked at where it lies in the page cache,
// while a read would first copy the whole table into a buffer.
//
// A mapped page whose contents cannot be read (a bad sector under it, or a
// file that shrank after it was opened) raises SIGBUS on touch. Code looks at
// a view only inside GuardedRead, which turns that fault into an error the
// caller answers by reading the same bytes the ordinary way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

class MappedView {
 public:
  MappedView() = default;
  ~MappedView() { Unmap(); }
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  // Maps length bytes of fd from offset, read-only, and asks the kernel to
  // fill the view's pages now, so that a read error shows up here as an error
  // instead of later as a fault. 0, or an error: the caller then reads the
  // bytes instead (the source may be a file that cannot be mapped at all).
  [[nodiscard]] int Map(int fd, uint64_t offset, size_t length);
  // Shows length bytes kept elsewhere (a medium held in memory) through the
  // view, without copying them; they must outlive the view.
  void Borrow(const uint8_t* data, size_t length);
  void Unmap();

  const uint8_t* data() const { return data_; }
  size_t size() const { return length_; }

 private:
  void* base_ = nullptr;
  size_t mappedBytes_ = 0;
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
};

// Runs fn(ctx) while faults on view's bytes are caught. Returns 0 when fn ran
// to its end, 30 (read fault) when touching the view faulted: fn was then
// abandoned where it stood. So fn may only read the view and write memory
// that is already its own: no allocation, no locks, no I/O, nothing that a
// jump out of the middle would leave half done.
[[nodiscard]] int GuardedRead(const MappedView& view, void (*fn)(void* ctx), void* ctx);

template <class Fn>
[[nodiscard]] int GuardedRead(const MappedView& view, Fn& fn) {
  return GuardedRead(view, [](void* ctx) { (*static_cast<Fn*>(ctx))(); }, &fn);
}

}  // namespace aq
