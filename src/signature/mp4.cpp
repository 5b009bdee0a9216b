// MP4: an ISO base-media file whose "ftyp" box names an ISO or MP4 v2 brand.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// "ftyp" at 4 with the major brand "iso*" or "mp42" at 8.
FileTypeCode RecogniseMp4(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 32) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 4, "ftyp")) return kTypeNone;
  return HasText(v, 8, "iso") || HasText(v, 8, "mp42") ? kTypeMp4 : kTypeNone;
}

}  // namespace aq
