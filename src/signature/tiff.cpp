// TIFF pictures in either byte order.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kBigEndian[] = {'M', 'M', 0x00, 0x2A};
constexpr uint8_t kLittleEndian[] = {'I', 'I', 0x2A, 0x00};

}  // namespace

FileTypeCode RecogniseTiff(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  const ByteView v(bytes, length);
  return HasBytes(v, 0, kBigEndian) || HasBytes(v, 0, kLittleEndian) ? kTypeTif : kTypeNone;
}

}  // namespace aq
