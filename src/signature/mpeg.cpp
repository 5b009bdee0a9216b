// MPEG program streams and elementary video streams.
#include <algorithm>

#include "signature/byte_search.h"
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kPackHeader[] = {0x00, 0x00, 0x01, 0xBA};
constexpr uint8_t kSystemHeader[] = {0x00, 0x00, 0x01, 0xBB};
constexpr uint8_t kSequenceHeader[] = {0x00, 0x00, 0x01, 0xB3};
constexpr uint8_t kGroupOfPictures[] = {0x00, 0x00, 0x01, 0xB8};

// The companion start code must lie within the first 32 bytes.
constexpr size_t kCompanionWindow = 32;

}  // namespace

// A pack header followed closely by a system header, or a sequence header
// followed closely by a group of pictures.
FileTypeCode RecogniseMpeg(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  const size_t window = std::min(length, kCompanionWindow);
  if (HasBytes(v, 0, kPackHeader)) {
    return FindBytes(window, bytes, kSystemHeader, sizeof kSystemHeader) ? kTypeMpeg : kTypeNone;
  }
  if (HasBytes(v, 0, kSequenceHeader)) {
    return FindBytes(window, bytes, kGroupOfPictures, sizeof kGroupOfPictures) ? kTypeMpeg : kTypeNone;
  }
  return kTypeNone;
}

}  // namespace aq
