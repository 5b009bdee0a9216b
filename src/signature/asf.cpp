// Advanced Systems Format (wmv, asf, wma).
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

// The header object's GUID {75B22630-668E-11CF-A6D9-00AA0062CE6C} as stored.
constexpr uint8_t kHeaderObject[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

}  // namespace

FileTypeCode RecogniseAsf(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 24) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kHeaderObject) ? kTypeWmv : kTypeNone;
}

}  // namespace aq
