// Plain ZIP archives: any local file header. The ZIP-package rows stand
// before this one, so Office packages never reach it.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

FileTypeCode RecogniseZip(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 48) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "PK\x03\x04") ? kTypeZip : kTypeNone;
}

}  // namespace aq
