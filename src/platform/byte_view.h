// Bounds-checked little-endian reads over bytes that came from a medium, a
// scan log or a config file. Every read outside the span gives 0 and sets a
// sticky failure flag that the caller checks once per structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace aq {

class ByteView {
 public:
  ByteView() = default;
  ByteView(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
  explicit ByteView(std::span<const uint8_t> s) : data_(s.data()), size_(s.size()) {}

  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }
  bool failed() const { return failed_; }

  // True when [off, off + len) lies inside the view; never overflows.
  bool has(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }

  uint8_t u8(size_t off) const { return has(off, 1) ? data_[off] : fail8(); }
  uint16_t le16(size_t off) const {
    if (!has(off, 2)) return fail8();
    return static_cast<uint16_t>(data_[off] | (data_[off + 1] << 8));
  }
  uint32_t le32(size_t off) const {
    if (!has(off, 4)) return fail8();
    return static_cast<uint32_t>(data_[off]) | (static_cast<uint32_t>(data_[off + 1]) << 8) |
           (static_cast<uint32_t>(data_[off + 2]) << 16) | (static_cast<uint32_t>(data_[off + 3]) << 24);
  }
  uint64_t le64(size_t off) const {
    if (!has(off, 8)) return fail8();
    return static_cast<uint64_t>(le32(off)) | (static_cast<uint64_t>(le32(off + 4)) << 32);
  }
  // Sub-view; an out-of-range request gives an empty, failed view.
  ByteView sub(size_t off, size_t len) const {
    if (!has(off, len)) {
      failed_ = true;
      ByteView v;
      v.failed_ = true;
      return v;
    }
    return ByteView(data_ + off, len);
  }
  // True when the bytes at off equal the given ones (false when out of range).
  bool equals(size_t off, const void* bytes, size_t len) const {
    return has(off, len) && std::memcmp(data_ + off, bytes, len) == 0;
  }

 private:
  uint8_t fail8() const {
    failed_ = true;
    return 0;
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  mutable bool failed_ = false;
};

inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace aq
