#include "platform/mapped_view.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <mutex>

#include "platform/errors.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace aq {
namespace {

// The view a thread is looking at inside GuardedRead, and where to go back to
// when a page of it cannot be read.
struct Guard {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  sigjmp_buf jump;
};

thread_local Guard* t_guard = nullptr;
struct sigaction g_previous {};

void OnBusError(int sig, siginfo_t* info, void* context) {
  Guard* g = t_guard;
  const auto addr = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  if (g != nullptr && addr >= g->begin && addr < g->end) siglongjmp(g->jump, 1);
  // Not a page of a guarded view: whatever handled the signal before us does,
  // and without one the fault ends the process as it always would.
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // Returning re-runs the faulting access, which now meets the default action.
  signal(SIGBUS, SIG_DFL);
}

void InstallHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previous);
  });
}

size_t PageBytes() {
  static const size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

}  // namespace

int MappedView::Map(int fd, uint64_t offset, size_t length) {
  Unmap();
  if (fd < 0) return kErrInvalidHandle;
  if (length == 0) return kErrInvalidParameter;
  const uint64_t page = PageBytes();
  const uint64_t base = offset / page * page;
  const uint64_t lead = offset - base;
  if (length > SIZE_MAX - lead || base > static_cast<uint64_t>(INT64_MAX)) return kErrInvalidParameter;
  const size_t bytes = static_cast<size_t>(lead) + length;
  void* p = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
  if (p == MAP_FAILED) return ErrnoToError(errno);
  // Older kernels do not know the request (EINVAL); the pages then come in
  // on first touch, under the guard.
  if (madvise(p, bytes, MADV_POPULATE_READ) != 0 && errno != EINVAL) {
    const int err = errno;
    munmap(p, bytes);
    return err == EFAULT || err == EIO ? kErrReadFault : ErrnoToError(err);
  }
  base_ = p;
  mappedBytes_ = bytes;
  data_ = static_cast<const uint8_t*>(p) + lead;
  length_ = length;
  return kOk;
}

void MappedView::Borrow(const uint8_t* data, size_t length) {
  Unmap();
  data_ = data;
  length_ = length;
}

void MappedView::Unmap() {
  if (base_ != nullptr) munmap(base_, mappedBytes_);
  base_ = nullptr;
  mappedBytes_ = 0;
  data_ = nullptr;
  length_ = 0;
}

int GuardedRead(const MappedView& view, void (*fn)(void* ctx), void* ctx) {
  if (view.data() == nullptr) return kErrInvalidHandle;
  InstallHandlerOnce();
  Guard guard;
  guard.begin = reinterpret_cast<uintptr_t>(view.data());
  guard.end = guard.begin + view.size();
  Guard* const outer = t_guard;
  // The signal mask is saved and restored with the jump: the handler runs
  // with SIGBUS blocked, and a thread left so would be killed by the next one.
  if (sigsetjmp(guard.jump, 1) != 0) {
    t_guard = outer;
    return kErrReadFault;
  }
  t_guard = &guard;
  fn(ctx);
  t_guard = outer;
  return kOk;
}

}  // namespace aq
