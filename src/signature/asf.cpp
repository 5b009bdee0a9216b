// Advanced Systems Format (wmv, asf, wma).
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

// The header object's GUID {75B22630-668E-11CF-A6D9-00AA0062CE6C} as stored.
constexpr uint8_t kHeaderObject[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

}  // namespace

FileTypeCode RecogniseAsf(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 24) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kHeaderObject) ? kTypeWmv : kTypeNone;
}

namespace {

// The File Properties object {8CABDCA1-A947-11CF-8EE4-00C00C205365} as stored.
constexpr uint8_t kFileProperties[] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                       0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr size_t kFirstObjectOffset = 30;  // after the header object's own header
constexpr size_t kFileSizeOffset = 40;     // 64-bit, in the File Properties object
constexpr size_t kFlagsOffset = 88;        // 32-bit
constexpr uint32_t kBroadcastFlag = 0x1;   // the size is not known

}  // namespace

// The file size of the File Properties object in the header sector, at most
// 256 MiB; one sector for a broadcast stream or when the object lies beyond.
uint64_t AsfHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  const size_t ss = CarveSectorBytes(ctx);
  if (!bytes || length <= kFirstObjectOffset) return ss;
  const uint8_t* hit =
      FindBytes(length - kFirstObjectOffset, bytes + kFirstObjectOffset, kFileProperties, sizeof kFileProperties);
  if (!hit) return ss;
  const ByteView object = ByteView(bytes, length).sub(static_cast<size_t>(hit - bytes), length - (hit - bytes));
  const uint32_t flags = object.le32(kFlagsOffset);
  const uint64_t size = object.le64(kFileSizeOffset);
  if (object.failed() || (flags & kBroadcastFlag)) return ss;
  return size < kLimit256MiB ? size : kLimit256MiB;
}

}  // namespace aq
