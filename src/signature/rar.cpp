// RAR archives (format 1.5 to 4).
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};

}  // namespace

FileTypeCode RecogniseRar(const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kTypeRar : kTypeNone;
}

}  // namespace aq
