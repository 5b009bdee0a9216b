/*
 * Serves the bytes of a candidate file from a window of whole sectors in the context's work
 * buffer. Span and Run answer from the window or call Load to refill it, and the typed reads
 * decode from Span. Once a read fails or progress says stop, usable_ turns false and every later
 * Load fails.
 */
#include "signature/carved_bytes.h"

#include <algorithm>
#include <cstring>

#include "device/sector_source.h"
#include "signature/carve_context.h"
#include "signature/size_walk.h"

namespace aq {

CarvedBytes::CarvedBytes(CarveContext& ctx, uint64_t capBytes)
    : ctx_(ctx), buffer_(ctx.workBuffer.get()), sectorBytes_(CarveSectorBytes(ctx)) {
  // Leaving usable_ false makes every read fail. The size check guarantees that a sector-aligned
  // start plus kMaxSpan bytes fits the buffer.
  if (!ctx.source || !buffer_ || sectorBytes_ == 0 || sectorBytes_ > kWorkBufferBytes - kMaxSpan) return;
  limit_ = std::min(capBytes, BytesLeftInSource(ctx));
  usable_ = limit_ > 0;
}

bool CarvedBytes::stopped() const { return ctx_.callbackResult != 0; }

bool WalkStopped(const CarveContext& ctx) { return ctx.callbackResult != 0; }

bool CarvedBytes::Load(uint64_t off) {
  if (!usable_ || off >= limit_) return false;
  const uint64_t start = off - off % sectorBytes_;
  // Whole sectors up to the limit's sector, at most a work buffer's worth.
  const uint64_t wanted = std::min<uint64_t>(kWorkBufferBytes, limit_ - start + sectorBytes_ - 1) / sectorBytes_;
  if (wanted == 0) return false;
  // Progress is reported before every read; a non-zero answer is kept in callbackResult, which
  // stopped() and WalkStopped test.
  if (int answer = ReportWalkProgress(ctx_, ctx_.sectorsDone + start / sectorBytes_)) {
    ctx_.callbackResult = answer;
    usable_ = false;
    return false;
  }
  int got = 0;
  const int rc = ReadMediumSectors(ctx_, static_cast<int>(wanted), buffer_, ctx_.startSector + start / sectorBytes_, got);
  const uint64_t arrived = got > 0 ? std::min<uint64_t>(static_cast<uint64_t>(got), wanted) : 0;
  if (arrived == 0) {
    usable_ = false;
    return false;
  }
  windowStart_ = start;
  windowBytes_ = std::min(arrived * sectorBytes_, limit_ - start);
  // A read that fails part way keeps the window as long as off lies in what arrived.
  if (rc != 0 && off >= windowStart_ + windowBytes_) {
    usable_ = false;
    return false;
  }
  return true;
}

const uint8_t* CarvedBytes::Span(uint64_t off, size_t count) {
  if (count == 0 || count > kMaxSpan || off >= limit_ || count > limit_ - off) return nullptr;
  // The offsets are subtracted in this order so that no sum can overflow.
  const bool inside = off >= windowStart_ && off - windowStart_ <= windowBytes_ &&
                      count <= windowBytes_ - (off - windowStart_);
  if (!inside) {
    if (!Load(off)) return nullptr;
    // After a short read, the new window can still end before off + count.
    if (count > windowBytes_ - (off - windowStart_)) return nullptr;
  }
  return buffer_ + (off - windowStart_);
}

const uint8_t* CarvedBytes::Run(uint64_t off, size_t& available) {
  available = 0;
  if (off >= limit_) return nullptr;
  const bool inside = off >= windowStart_ && off - windowStart_ < windowBytes_;
  if (!inside && !Load(off)) return nullptr;
  // Run hands out no more than kMaxSpan bytes even when the window holds more.
  available = static_cast<size_t>(std::min<uint64_t>(windowBytes_ - (off - windowStart_), kMaxSpan));
  return available > 0 ? buffer_ + (off - windowStart_) : nullptr;
}

bool CarvedBytes::U8(uint64_t off, uint8_t& v) {
  const uint8_t* p = Span(off, 1);
  if (!p) return false;
  v = *p;
  return true;
}

namespace {

template <size_t N>
bool Decode(const uint8_t* p, bool bigEndian, uint64_t& v) {
  if (!p) return false;
  v = 0;
  for (size_t i = 0; i < N; ++i) {
    const uint64_t b = p[bigEndian ? i : N - 1 - i];
    v = (v << 8) | b;
  }
  return true;
}

template <size_t N, typename T>
bool Read(CarvedBytes& bytes, uint64_t off, bool bigEndian, T& out) {
  uint64_t v = 0;
  if (!Decode<N>(bytes.Span(off, N), bigEndian, v)) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace

bool CarvedBytes::Be16(uint64_t off, uint32_t& v) { return Read<2>(*this, off, true, v); }
bool CarvedBytes::Be24(uint64_t off, uint32_t& v) { return Read<3>(*this, off, true, v); }
bool CarvedBytes::Be32(uint64_t off, uint32_t& v) { return Read<4>(*this, off, true, v); }
bool CarvedBytes::Be64(uint64_t off, uint64_t& v) { return Read<8>(*this, off, true, v); }
bool CarvedBytes::Le16(uint64_t off, uint32_t& v) { return Read<2>(*this, off, false, v); }
bool CarvedBytes::Le32(uint64_t off, uint32_t& v) { return Read<4>(*this, off, false, v); }
bool CarvedBytes::Le64(uint64_t off, uint64_t& v) { return Read<8>(*this, off, false, v); }

bool CarvedBytes::Has(uint64_t off, const void* text, size_t count) {
  const uint8_t* p = Span(off, count);
  return p && std::memcmp(p, text, count) == 0;
}

}  // namespace aq
