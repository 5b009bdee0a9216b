// Outlook Express mail folders.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {0xCF, 0xAD, 0x12, 0xFE};

}  // namespace

// The carving context goes unused; only the first four bytes decide.
FileTypeCode RecogniseDbx(CarveContext&, const uint8_t* bytes, size_t length) {
  // Fewer than 16 bytes is rejected, though only four are compared.
  if (!bytes || length < 16) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kTypeDbx : kTypeNone;
}

}  // namespace aq
