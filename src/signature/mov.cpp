// QuickTime movies.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// "moov" at the very start, or "ftyp" at 4 with the brand "qt  " at 8.
FileTypeCode RecogniseMov(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (HasText(v, 0, "moov")) return kTypeMov;
  return HasText(v, 4, "ftyp") && HasText(v, 8, "qt  ") ? kTypeMov : kTypeNone;
}

}  // namespace aq
