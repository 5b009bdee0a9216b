// Microsoft cabinets.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

FileTypeCode RecogniseCab(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 36) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "MSCF") ? kTypeCab : kTypeNone;
}

namespace {

constexpr size_t kCabinetSizeField = 8;  // 32-bit
constexpr size_t kMinimumHeader = 36;

}  // namespace

// The cabinet size of the header, at most 1 GiB.
uint64_t CabHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length < kMinimumHeader) return CarveSectorBytes(ctx);
  const uint64_t size = ByteView(bytes, length).le32(kCabinetSizeField);
  return size < kLimit1GiB ? size : kLimit1GiB;
}

}  // namespace aq
