// Matroska and other EBML files.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kEbmlMagic[] = {0x1A, 0x45, 0xDF, 0xA3};

}  // namespace

FileTypeCode RecogniseMatroska(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kEbmlMagic) ? kTypeMkv : kTypeNone;
}

}  // namespace aq
