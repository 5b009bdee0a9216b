// Windows programs, libraries and drivers: recognised so that they end other
// carved files, never carved themselves.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr size_t kMinimumBytes = 512;
constexpr size_t kHeaderOffsetField = 60;  // e_lfanew
// The latest header offset whose characteristics still lie in 512 bytes.
constexpr uint32_t kLastHeaderOffset = 488;
constexpr size_t kCharacteristics = 22;  // from the "PE" signature
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint16_t kSystemFile = 0x1000;
constexpr uint16_t kDll = 0x2000;

}  // namespace

// "MZ"; the PE header offset at 60 at most 488; "PE\0\0" there; the
// executable-image flag set; then the system flag gives sys, the DLL flag
// dll, neither exe.
FileTypeCode RecognisePe(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < kMinimumBytes) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "MZ")) return kTypeNone;
  const uint32_t header = v.le32(kHeaderOffsetField);
  if (header > kLastHeaderOffset) return kTypeNone;
  if (!v.equals(header, "PE\0\0", 4)) return kTypeNone;
  const uint16_t characteristics = v.le16(header + kCharacteristics);
  if (v.failed() || !(characteristics & kExecutableImage)) return kTypeNone;
  if (characteristics & kSystemFile) return kTypeSys;
  if (characteristics & kDll) return kTypeDll;
  return kTypeExe;
}

}  // namespace aq
