// PNG pictures.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

FileTypeCode RecognisePng(const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kTypePng : kTypeNone;
}

}  // namespace aq
