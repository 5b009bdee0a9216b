// PNG pictures.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

FileTypeCode RecognisePng(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kTypePng : kTypeNone;
}

namespace {

// The IEND chunk: empty, then its CRC.
constexpr uint8_t kFooter[] = {0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

}  // namespace

// The IEND chunk that qualifies, first in the header sector, then in the
// walk of at most 128 MiB.
uint64_t PngEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  return FirstQualifyingFooterEnd(ctx, bytes, length, kFooter, sizeof kFooter, kLimit128MiB);
}

}  // namespace aq
