// AVI: a RIFF file of form "AVI " whose first chunk is a list.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

FileTypeCode RecogniseAvi(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  return HasText(v, 0, "RIFF") && HasText(v, 8, "AVI LIST") ? kTypeAvi : kTypeNone;
}

}  // namespace aq
