// 3GP: an ISO base-media file whose "ftyp" box names a 3GPP brand.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// "ftyp" at 4 with the major brand "3gp*" at 8.
FileTypeCode Recognise3gp(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 32) return kTypeNone;
  const ByteView v(bytes, length);
  return HasText(v, 4, "ftyp") && HasText(v, 8, "3gp") ? kType3gp : kTypeNone;
}

}  // namespace aq
