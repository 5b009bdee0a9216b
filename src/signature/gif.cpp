// GIF pictures.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

// "GIF", two decimal digits and a lower-case letter ("87a", "89a").
FileTypeCode RecogniseGif(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 8) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "GIF")) return kTypeNone;
  const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  const uint8_t letter = v.u8(5);
  return digit(v.u8(3)) && digit(v.u8(4)) && letter >= 'a' && letter <= 'z' ? kTypeGif : kTypeNone;
}

namespace {

constexpr uint8_t kFooter[] = {0x00, 0x3B};

// The first footer that qualifies ends the file.
class GifFooter final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kFooter);
    const size_t end = FirstQualifyingFooter(chunk, window, 0, kFooter, sizeof kFooter, chunkBytes, CarveSectorBytes());
    if (end == 0) return false;
    length = bytesBefore + end;
    return true;
  }
};

}  // namespace

// The trailer 00 3B that qualifies, first in the header sector, then in the
// walk of at most 128 MiB.
uint64_t GifEnd(const uint8_t* bytes, size_t length) {
  const size_t ss = CarveSectorBytes();
  if (bytes && ss != 0) {
    const size_t n = length < ss ? length : ss;
    const size_t end = FirstQualifyingFooter(bytes, n, 0, kFooter, sizeof kFooter, n, ss);
    if (end != 0) return end;
  }
  GifFooter step;
  return SizeWalk(kLimit128MiB, &step);
}

}  // namespace aq
