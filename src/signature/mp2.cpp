// MPEG-1 Layer II audio: only one exact frame header is taken as a file
// start (384 kbit/s, 48 kHz, stereo, no CRC, no flags), since a frame sync
// alone is far too common in other data.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kFrameHeader[] = {0xFF, 0xFD, 0xE4, 0x00};

}  // namespace

FileTypeCode RecogniseMp2(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kFrameHeader) ? kTypeMp2 : kTypeNone;
}

}  // namespace aq
