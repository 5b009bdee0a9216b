// MP3 files that begin with an ID3v2 tag; a bare frame stream is not
// recognised.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// "ID3"; version bytes 3 and 4 below FF; the low five flag bits (undefined
// in every version) clear; the four synchsafe size bytes each below 80.
FileTypeCode RecogniseMp3(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 10) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "ID3")) return kTypeNone;
  if (v.u8(3) == 0xFF || v.u8(4) == 0xFF) return kTypeNone;
  if ((v.u8(5) & 0x1F) != 0) return kTypeNone;
  for (size_t off = 6; off < 10; ++off) {
    if (v.u8(off) >= 0x80) return kTypeNone;
  }
  return kTypeMp3;
}

}  // namespace aq
