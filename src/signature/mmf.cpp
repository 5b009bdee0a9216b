// Yamaha SMAF ring tones.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

FileTypeCode RecogniseMmf(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "MMMD") ? kTypeMmf : kTypeNone;
}

}  // namespace aq
