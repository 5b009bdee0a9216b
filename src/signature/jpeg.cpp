// JPEG pictures in JFIF or Exif form.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kJfifStart[] = {0xFF, 0xD8, 0xFF, 0xE0};  // SOI, APP0
constexpr uint8_t kExifStart[] = {0xFF, 0xD8, 0xFF, 0xE1};  // SOI, APP1

}  // namespace

// Start of image followed by an APP0 segment named "JFIF" or an APP1
// segment named "Exif" (the name follows the 16-bit segment length).
FileTypeCode RecogniseJpeg(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (HasBytes(v, 0, kJfifStart) && HasText(v, 6, "JFIF")) return kTypeJpg;
  if (HasBytes(v, 0, kExifStart) && HasText(v, 6, "Exif")) return kTypeJpg;
  return kTypeNone;
}

namespace {

constexpr uint8_t kEndOfImage[] = {0xFF, 0xD9};

// In each chunk the first end-of-image marker that qualifies is remembered;
// the last one remembered ends the file unless the walk ended earlier.
// Thumbnails carry their own marker, which rarely qualifies, so a marker
// that does not qualify is passed over rather than ending the search.
class JpegFooter final : public FooterStep {
 public:
  explicit JpegFooter(size_t sectorBytes) : sectorBytes_(sectorBytes) {}
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t&) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kEndOfImage);
    const size_t end =
        FirstQualifyingFooter(chunk, window, 0, kEndOfImage, sizeof kEndOfImage, chunkBytes, sectorBytes_);
    if (end != 0) candidate_ = bytesBefore + end;
    return false;
  }
  uint64_t Finish(uint64_t walkLength) override {
    return candidate_ != 0 && candidate_ < walkLength ? candidate_ : walkLength;
  }

 private:
  size_t sectorBytes_;
  uint64_t candidate_ = 0;
};

}  // namespace

// A marker that qualifies in the header sector ends the file there;
// otherwise the walk of at most 128 MiB decides.
uint64_t JpegEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  const size_t ss = CarveSectorBytes(ctx);
  if (bytes && ss != 0) {
    const size_t n = length < ss ? length : ss;
    const size_t end = FirstQualifyingFooter(bytes, n, 0, kEndOfImage, sizeof kEndOfImage, n, ss);
    if (end != 0) return end;
  }
  JpegFooter step(ss);
  return SizeWalk(ctx, kLimit128MiB, &step);
}

}  // namespace aq
