// Windows bitmaps with the 40-byte information header.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

// "BM" or "BA"; the two reserved 16-bit words at 6 and 8 zero; the
// information header's own size, at 14, exactly 40.
FileTypeCode RecogniseBmp(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 40) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "BM") && !HasText(v, 0, "BA")) return kTypeNone;
  return v.le16(6) == 0 && v.le16(8) == 0 && v.le32(14) == 40 ? kTypeBmp : kTypeNone;
}

namespace {

constexpr size_t kFileSizeField = 2;  // 32-bit
// The file header and the information header: no bitmap file is shorter.
constexpr uint64_t kHeadersBytes = 14 + 40;

}  // namespace

// The file size of the file header, at most 128 MiB. A size too small to
// hold the headers is no size: the header sector stands for the file.
uint64_t BmpHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 6) return 0;
  const uint64_t size = ByteView(bytes, length).le32(kFileSizeField);
  if (size < kHeadersBytes) return CarveSectorBytes(ctx);
  return size < kLimit128MiB ? size : kLimit128MiB;
}

}  // namespace aq
