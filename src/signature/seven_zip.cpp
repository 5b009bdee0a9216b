// 7-Zip archives.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27};

}  // namespace

FileTypeCode Recognise7z(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kType7z : kTypeNone;
}

namespace {

// The start of an LZMA-packed header's folder description, which the
// archive's last 27 bytes begin with.
constexpr uint8_t kPackedHeaderFolder[] = {0x00, 0x07, 0x0B, 0x01, 0x00, 0x01,
                                           0x23, 0x03, 0x01, 0x01, 0x05, 0x5D};
constexpr uint64_t kTailBytes = 27;

class SevenZipFooter final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kPackedHeaderFolder);
    const uint8_t* hit = FindBytesLast(window, chunk, kPackedHeaderFolder, sizeof kPackedHeaderFolder);
    if (!hit) return false;
    length = bytesBefore + static_cast<uint64_t>(hit - chunk) + kTailBytes;
    return true;
  }
};

}  // namespace

// The packed header's description, in the header sector (a tiny archive) or
// the walk of at most 4 GiB.
uint64_t SevenZipEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  const size_t ss = CarveSectorBytes(ctx);
  if (bytes && ss != 0) {
    const size_t n = length < ss ? length : ss;
    if (const uint8_t* hit = FindBytesLast(n, bytes, kPackedHeaderFolder, sizeof kPackedHeaderFolder)) {
      return static_cast<uint64_t>(hit - bytes) + kTailBytes;
    }
  }
  SevenZipFooter step;
  return SizeWalk(ctx, kLimit4GiB, &step);
}

}  // namespace aq
