// Small helpers the recognisers share: fixed-magic comparisons and
// big-endian reads, all bounds-checked through ByteView.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_view.h"

namespace aq {

// True when the text (without its terminating zero) stands at off.
template <size_t N>
inline bool HasText(const ByteView& v, size_t off, const char (&text)[N]) {
  return v.equals(off, text, N - 1);
}

// True when the bytes of the array stand at off.
template <size_t N>
inline bool HasBytes(const ByteView& v, size_t off, const uint8_t (&bytes)[N]) {
  return v.equals(off, bytes, N);
}

// Big-endian reads; 0 outside the view (and the view's failure flag is set).
inline uint16_t Be16(const ByteView& v, size_t off) {
  return static_cast<uint16_t>((v.u8(off) << 8) | v.u8(off + 1));
}
inline uint32_t Be32(const ByteView& v, size_t off) {
  return (static_cast<uint32_t>(Be16(v, off)) << 16) | Be16(v, off + 2);
}

}  // namespace aq
