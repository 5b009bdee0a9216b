// Windows bitmaps with the 40-byte information header.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// "BM" or "BA"; the two reserved 16-bit words at 6 and 8 zero; the
// information header's own size, at 14, exactly 40.
FileTypeCode RecogniseBmp(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 40) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "BM") && !HasText(v, 0, "BA")) return kTypeNone;
  return v.le16(6) == 0 && v.le16(8) == 0 && v.le32(14) == 40 ? kTypeBmp : kTypeNone;
}

}  // namespace aq
