// PNG pictures.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

FileTypeCode RecognisePng(const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kTypePng : kTypeNone;
}

namespace {

// The IEND chunk: empty, then its CRC.
constexpr uint8_t kFooter[] = {0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The first footer that qualifies ends the file.
class PngFooter final : public FooterStep {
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

// The IEND chunk that qualifies, first in the header sector, then in the
// walk of at most 128 MiB.
uint64_t PngEnd(const uint8_t* bytes, size_t length) {
  const size_t ss = CarveSectorBytes();
  if (bytes && ss != 0) {
    const size_t n = length < ss ? length : ss;
    const size_t end = FirstQualifyingFooter(bytes, n, 0, kFooter, sizeof kFooter, n, ss);
    if (end != 0) return end;
  }
  PngFooter step;
  return SizeWalk(kLimit128MiB, &step);
}

}  // namespace aq
