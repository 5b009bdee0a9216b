// Ghost disk images: recognised so that they end other carved files, never
// carved themselves.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {0xFE, 0xEF, 0x00, 0x00};

}  // namespace

FileTypeCode RecogniseGho(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kTypeGho : kTypeNone;
}

}  // namespace aq
