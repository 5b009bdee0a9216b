// Flash authoring files, which are compound documents: only the first four
// bytes of the compound-document magic are compared.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kMagicStart[] = {0xD0, 0xCF, 0x11, 0xE0};

}  // namespace

FileTypeCode RecogniseFla(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagicStart) ? kTypeFla : kTypeNone;
}

}  // namespace aq
