// Standard MIDI files.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// "MThd" with the big-endian header length 6, and the first track chunk
// "MTrk" right after the header at offset 14.
FileTypeCode RecogniseMidi(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 18) return kTypeNone;
  const ByteView v(bytes, length);
  return HasText(v, 0, "MThd") && Be32(v, 4) == 6 && HasText(v, 14, "MTrk") ? kTypeMid : kTypeNone;
}

}  // namespace aq
