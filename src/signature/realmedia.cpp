// RealMedia (rm, rmvb).
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

// ".RMF", the file header chunk.
FileTypeCode RecogniseRealMedia(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, ".RMF") ? kTypeRmvb : kTypeNone;
}

namespace {

// A final, empty index chunk: "INDX", size 20, version 0, no entries, no next.
constexpr uint8_t kLastIndex[] = {'I', 'N', 'D', 'X', 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};

class RealMediaFooter final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    // The chunk may start a sector, which the boundary test takes for an
    // NTFS index block: a footer starting at the boundary still counts.
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kLastIndex);
    const uint8_t* hit = FindBytes(window, chunk, kLastIndex, sizeof kLastIndex);
    if (!hit) return false;
    length = bytesBefore + static_cast<uint64_t>(hit - chunk) + sizeof kLastIndex;
    return true;
  }
};

}  // namespace

// The walk of at most 6 GiB up to the last index chunk.
uint64_t RealMediaEnd(CarveContext& ctx, const uint8_t*, size_t) {
  RealMediaFooter step;
  return SizeWalk(ctx, kLimit6GiB, &step);
}

}  // namespace aq
