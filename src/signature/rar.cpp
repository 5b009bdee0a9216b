// RAR archives (format 1.5 to 4).
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};

}  // namespace

FileTypeCode RecogniseRar(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kMagic) ? kTypeRar : kTypeNone;
}

namespace {

// The end-of-archive block of RAR 1.5 to 4.
constexpr uint8_t kEndOfArchive[] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};

}  // namespace

// The first end-of-archive block that qualifies, in the header sector (a
// tiny archive) or the walk of at most 4 GiB.
uint64_t RarEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  return FirstQualifyingFooterEnd(ctx, bytes, length, kEndOfArchive, sizeof kEndOfArchive, kLimit4GiB);
}

}  // namespace aq
