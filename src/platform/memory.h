// Memory hints for the large lists the engines fill (scan-log listings).
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

// Hints that [data, data + bytes), about to be written for the first time,
// be backed by huge pages: filling a list of a few hundred megabytes then
// takes hundreds of page faults instead of tens of thousands. Only whole
// 2 MiB pages inside the range are advised; failure is ignored.
void AdviseLargeFill(void* data, size_t bytes);

// A buffer whose start is aligned as reads past the system's cache need
// (kReadMediumDirect); empty when the memory could not be had.
class AlignedBuffer {
 public:
  static constexpr size_t kAlignment = 4096;
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t bytes);
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace aq
