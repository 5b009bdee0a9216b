/*
 * Implements the huge-page hint and the page-aligned buffer, which frees its memory on
 * destruction.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace aq {

void AdviseLargeFill(void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  // begin rounds up and end rounds down to 2 MiB: data at 0x100000 with 4 MiB gives begin
  // 0x200000, end 0x400000, one huge page.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (!data || end <= begin) return;
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

AlignedBuffer::AlignedBuffer(size_t bytes) {
  if (bytes == 0) return;
  void* p = nullptr;
  if (::posix_memalign(&p, kAlignment, bytes) != 0) return;
  data_ = static_cast<uint8_t*>(p);
  size_ = bytes;
}

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

}  // namespace aq
