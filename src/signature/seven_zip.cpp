// 7-Zip archives.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27};

}  // namespace

FileTypeCode Recognise7z(const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kType7z : kTypeNone;
}

}  // namespace aq
