// Flash video.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kHeaderLength9[] = {0x00, 0x00, 0x00, 0x09};

}  // namespace

// "FLV", version 1, and the big-endian header length 9 at offset 5.
FileTypeCode RecogniseFlv(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  return HasText(v, 0, "FLV\x01") && HasBytes(v, 5, kHeaderLength9) ? kTypeFlv : kTypeNone;
}

}  // namespace aq
