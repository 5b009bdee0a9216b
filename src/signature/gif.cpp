// GIF pictures.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

// "GIF", two decimal digits and a lower-case letter ("87a", "89a").
FileTypeCode RecogniseGif(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 8) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "GIF")) return kTypeNone;
  const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  const uint8_t letter = v.u8(5);
  return digit(v.u8(3)) && digit(v.u8(4)) && letter >= 'a' && letter <= 'z' ? kTypeGif : kTypeNone;
}

namespace {

constexpr uint8_t kFooter[] = {0x00, 0x3B};

}  // namespace

// The trailer 00 3B that qualifies, first in the header sector, then in the
// walk of at most 128 MiB.
uint64_t GifEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  return FirstQualifyingFooterEnd(ctx, bytes, length, kFooter, sizeof kFooter, kLimit128MiB);
}

}  // namespace aq
