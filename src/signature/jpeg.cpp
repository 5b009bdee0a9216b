// JPEG pictures in JFIF or Exif form.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kJfifStart[] = {0xFF, 0xD8, 0xFF, 0xE0};  // SOI, APP0
constexpr uint8_t kExifStart[] = {0xFF, 0xD8, 0xFF, 0xE1};  // SOI, APP1

}  // namespace

// Start of image followed by an APP0 segment named "JFIF" or an APP1
// segment named "Exif" (the name follows the 16-bit segment length).
FileTypeCode RecogniseJpeg(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (HasBytes(v, 0, kJfifStart) && HasText(v, 6, "JFIF")) return kTypeJpg;
  if (HasBytes(v, 0, kExifStart) && HasText(v, 6, "Exif")) return kTypeJpg;
  return kTypeNone;
}

}  // namespace aq
