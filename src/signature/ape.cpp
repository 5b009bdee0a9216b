// Monkey's Audio.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

FileTypeCode RecogniseApe(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "MAC ") ? kTypeApe : kTypeNone;
}

namespace {

// An APEv2 tag's header and footer both start so (version 2000).
constexpr uint8_t kTagMark[] = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07};
constexpr uint64_t kTagFooterBytes = 32;

// The first mark is the tag's header; a second one is its footer, whose 32
// bytes end the file. Without a second, the file ends with this chunk (or
// at the next file's header in it).
class ApeFooter final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kTagMark);
    const uint8_t* first = FindBytes(window, chunk, kTagMark, sizeof kTagMark);
    if (!first) return false;
    const size_t after = static_cast<size_t>(first - chunk) + 1;
    const uint8_t* second = FindBytes(window - after, chunk + after, kTagMark, sizeof kTagMark);
    length = second ? bytesBefore + static_cast<uint64_t>(second - chunk) + kTagFooterBytes : bytesBefore + footerEnd;
    return true;
  }
};

}  // namespace

// The walk of at most 2 GiB up to the APEv2 tag's footer.
uint64_t ApeEnd(CarveContext& ctx, const uint8_t*, size_t) {
  ApeFooter step;
  return SizeWalk(ctx, kLimit2GiB, &step);
}

}  // namespace aq
