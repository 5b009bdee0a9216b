// PDF documents.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

FileTypeCode RecognisePdf(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 5) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "%PDF-") ? kTypePdf : kTypeNone;
}

}  // namespace aq
