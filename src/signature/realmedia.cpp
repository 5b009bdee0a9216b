// RealMedia (rm, rmvb).
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// ".RMF", the file header chunk.
FileTypeCode RecogniseRealMedia(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, ".RMF") ? kTypeRmvb : kTypeNone;
}

}  // namespace aq
