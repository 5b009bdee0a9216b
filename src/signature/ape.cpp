// Monkey's Audio.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

FileTypeCode RecogniseApe(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "MAC ") ? kTypeApe : kTypeNone;
}

}  // namespace aq
