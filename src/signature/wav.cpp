// WAV: a RIFF file of form "WAVE" whose first chunk is the format chunk.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

FileTypeCode RecogniseWav(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  return HasText(v, 0, "RIFF") && HasText(v, 8, "WAVEfmt ") ? kTypeWav : kTypeNone;
}

}  // namespace aq
