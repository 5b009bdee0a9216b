// Outlook personal folders.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// "!BDN" and the client magic "SM" at 8.
FileTypeCode RecognisePst(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  return HasText(v, 0, "!BDN") && HasText(v, 8, "SM") ? kTypePst : kTypeNone;
}

}  // namespace aq
