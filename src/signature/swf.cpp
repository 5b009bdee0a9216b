// Flash movies.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

// "CWS" (compressed, which needs version 6 or later) with a version byte of
// 6 to 15, or "FWS" (uncompressed) with a version byte below 6.
FileTypeCode RecogniseSwf(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 8) return kTypeNone;
  const ByteView v(bytes, length);
  const uint8_t version = v.u8(3);
  if (HasText(v, 0, "CWS")) return version >= 6 && version <= 15 ? kTypeSwf : kTypeNone;
  if (HasText(v, 0, "FWS")) return version < 6 ? kTypeSwf : kTypeNone;
  return kTypeNone;
}

namespace {

constexpr size_t kFileLengthField = 4;  // 32-bit, uncompressed movies

}  // namespace

// An uncompressed movie's file length, at most 256 MiB; a compressed movie
// states only its inflated length, so its header sector stands for it.
uint64_t SwfHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "FWS")) return CarveSectorBytes(ctx);
  const uint64_t size = v.le32(kFileLengthField);
  if (v.failed()) return CarveSectorBytes(ctx);
  return size < kLimit256MiB ? size : kLimit256MiB;
}

}  // namespace aq
