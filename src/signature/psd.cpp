// Photoshop documents.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

FileTypeCode RecognisePsd(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 40) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "8BPS") ? kTypePsd : kTypeNone;
}

}  // namespace aq
