// Microsoft cabinets.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

FileTypeCode RecogniseCab(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 36) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "MSCF") ? kTypeCab : kTypeNone;
}

}  // namespace aq
