// 7-Zip archives.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

#include <zlib.h>

#include <cstring>

#include "signature/carved_bytes.h"
#include "signature/structure_walks.h"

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

namespace {

constexpr uint64_t kSignatureHeaderBytes = 32;

}  // namespace

// The signature header names where the archive's header lies and how long
// it is (64-bit offset after the signature header at 12, 64-bit length at
// 20), and carries a CRC-32 of those fields and the header's own CRC (at 8,
// over bytes 12-31): the archive ends after that header when the CRC holds.
uint64_t SevenZipStructureEnd(CarvedBytes& file) {
  const uint8_t* h = file.Span(0, kSignatureHeaderBytes);
  if (!h || std::memcmp(h, kMagic, sizeof kMagic) != 0) return 0;
  const uint32_t stored = static_cast<uint32_t>(h[8]) | (static_cast<uint32_t>(h[9]) << 8) |
                          (static_cast<uint32_t>(h[10]) << 16) | (static_cast<uint32_t>(h[11]) << 24);
  if (static_cast<uint32_t>(crc32(0L, h + 12, 20)) != stored) return 0;
  uint64_t offset = 0, size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | h[12 + i];
    size = (size << 8) | h[20 + i];
  }
  const uint64_t room = file.limit() - kSignatureHeaderBytes;
  if (size == 0 || offset > room || size > room - offset) return 0;
  return kSignatureHeaderBytes + offset + size;
}

// The signature header's pointer when its CRC holds. Else the packed
// header's description, in the header sector (a tiny archive) or the walk of
// at most 4 GiB.
uint64_t SevenZipEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  {
    CarvedBytes file(ctx, kLimit4GiB);
    if (const uint64_t end = SevenZipStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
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
