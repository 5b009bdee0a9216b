// Material Exchange Format.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

// The key of a closed, complete header partition pack.
constexpr uint8_t kHeaderPartitionKey[] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                           0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};

}  // namespace

FileTypeCode RecogniseMxf(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kHeaderPartitionKey) ? kTypeMxf : kTypeNone;
}

}  // namespace aq
