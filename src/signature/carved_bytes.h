// Random access to the bytes of a candidate file on the carving medium, for
// the length rules that follow a format's own structure to its end. Offsets
// count from the first byte of the header sector. Reads go through the
// context's work buffer, 64 KiB at a time, and never past the end of the
// medium or the rule's cap; a read that fails, or a progress answer that
// stops the scan, makes every later read fail too, so a walk ends early and
// its rule falls back to the plain one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

struct CarveContext;

class CarvedBytes {
 public:
  // The largest span one call can hand out: the work buffer less the sector
  // the window may have to start before the asked offset.
  static constexpr size_t kMaxSpan = 32768;

  CarvedBytes(CarveContext& ctx, uint64_t capBytes);

  // Bytes the walk may look at: the cap, or less where the medium ends.
  uint64_t limit() const { return limit_; }
  // False once a read failed or the scan was stopped.
  bool usable() const { return usable_; }
  // True when the progress callback asked the scan to stop during a read.
  bool stopped() const;

  // count contiguous bytes at off, valid until the next call; null when any
  // of them lies at or past limit(), count exceeds kMaxSpan, or a read fails.
  const uint8_t* Span(uint64_t off, size_t count);
  // The bytes from off to the end of what one window holds (at least one,
  // at most kMaxSpan); available receives their count. Null at or past
  // limit() or when a read fails. For scans over long runs of data.
  const uint8_t* Run(uint64_t off, size_t& available);

  // Big- and little-endian reads; false when the bytes cannot be had.
  bool U8(uint64_t off, uint8_t& v);
  bool Be16(uint64_t off, uint32_t& v);
  bool Be24(uint64_t off, uint32_t& v);
  bool Be32(uint64_t off, uint32_t& v);
  bool Be64(uint64_t off, uint64_t& v);
  bool Le16(uint64_t off, uint32_t& v);
  bool Le32(uint64_t off, uint32_t& v);
  bool Le64(uint64_t off, uint64_t& v);
  // True when the bytes at off equal text (count bytes).
  bool Has(uint64_t off, const void* text, size_t count);

 private:
  bool Load(uint64_t off);

  CarveContext& ctx_;
  uint8_t* buffer_;
  uint64_t sectorBytes_;
  uint64_t limit_ = 0;
  uint64_t windowStart_ = 0;
  uint64_t windowBytes_ = 0;
  bool usable_ = false;
};

// True when a structure walk's reads were stopped by the user: the rule then
// answers without walking again.
bool WalkStopped(const CarveContext& ctx);

}  // namespace aq
