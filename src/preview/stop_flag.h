// The cancel request of a preview: the preview's window sets it when the
// person stops, and every long loop of a viewer (an archive listing, an XML
// part, waiting for a helper program) looks at it and returns kCancelCode.
#pragma once

#include <atomic>

#include "platform/errors.h"

namespace aq::preview {

class StopFlag {
 public:
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stopped_{false};
};

// A viewer given no flag runs to its end.
inline bool Stopped(const StopFlag* stop) { return stop != nullptr && stop->stopped(); }

}  // namespace aq::preview
