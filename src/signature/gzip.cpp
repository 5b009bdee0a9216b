// gzip members.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kDeflateMember[] = {0x1F, 0x8B, 0x08};
constexpr uint8_t kFlagName = 0x08;  // FNAME: an original file name follows

}  // namespace

// Magic and method 8 (deflate); no flag but the file-name flag; extra flags
// 0 (default), 2 (best compression) or 4 (fastest); operating system 0 to 13
// or FF (unknown).
FileTypeCode RecogniseGzip(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasBytes(v, 0, kDeflateMember)) return kTypeNone;
  const uint8_t flags = v.u8(3);
  if (flags != 0 && flags != kFlagName) return kTypeNone;
  const uint8_t extraFlags = v.u8(8);
  if (extraFlags != 0 && extraFlags != 2 && extraFlags != 4) return kTypeNone;
  const uint8_t os = v.u8(9);
  return os <= 13 || os == 0xFF ? kTypeGz : kTypeNone;
}

}  // namespace aq
