// JPEG pictures in JFIF or Exif form.
#include <cstring>

#include "signature/carved_bytes.h"
#include "signature/structure_walks.h"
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

// Start of image followed by any marker segment a picture may begin with: a
// table (DQT, DHT), a frame header (SOF0-SOF15 but the DHT and JPG codes), a
// comment or an application segment APP0-APP15, with a length that fits the
// sector and the next segment's marker right after it when that lies in the
// sector too.
FileTypeCode RecogniseJpegAnySegment(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (v.u8(0) != 0xFF || v.u8(1) != 0xD8 || v.u8(2) != 0xFF) return kTypeNone;
  const uint8_t marker = v.u8(3);
  const bool segment = marker == 0xDB || marker == 0xC4 || marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF) ||
                       (marker >= 0xC0 && marker <= 0xCF && marker != 0xC8 && marker != 0xCC);
  if (!segment) return kTypeNone;
  const size_t segmentBytes = Be16(v, 4);
  if (segmentBytes < 2) return kTypeNone;
  const size_t next = 4 + segmentBytes;
  if (next < length && v.u8(next) != 0xFF) return kTypeNone;
  return kTypeJpg;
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

namespace {

// Segments and scans a picture may hold before its end; a walk past this
// many is following garbage.
constexpr uint32_t kMaxSegments = 1u << 16;
constexpr uint32_t kMaxFillBytes = 64;

bool IsRestartOrZero(uint8_t b) { return b == 0x00 || (b >= 0xD0 && b <= 0xD7); }

// From off inside entropy-coded data: the offset of the FF of the next marker
// that is neither a stuffed zero nor a restart marker, 0 when the data runs
// out first.
uint64_t NextMarker(CarvedBytes& file, uint64_t off) {
  for (;;) {
    size_t n = 0;
    const uint8_t* p = file.Run(off, n);
    if (!p) return 0;
    const void* ff = std::memchr(p, 0xFF, n);
    if (!ff) {
      off += n;
      continue;
    }
    const uint64_t at = off + static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - p);
    uint8_t next = 0;
    if (!file.U8(at + 1, next)) return 0;
    if (IsRestartOrZero(next)) {
      off = at + 2;
    } else if (next == 0xFF) {
      off = at + 1;  // fill: the last FF is the marker's
    } else {
      return at;
    }
  }
}

}  // namespace

uint64_t JpegStructureEnd(CarvedBytes& file) {
  if (!file.Has(0, "\xFF\xD8", 2)) return 0;
  uint64_t pos = 2;
  for (uint32_t step = 0; step < kMaxSegments; ++step) {
    uint8_t b = 0;
    if (!file.U8(pos, b) || b != 0xFF) return 0;
    uint8_t marker = 0xFF;
    for (uint32_t fill = 0; marker == 0xFF; ++fill) {
      ++pos;
      if (fill > kMaxFillBytes || !file.U8(pos, marker)) return 0;
    }
    // pos is at the marker's code byte.
    if (marker == 0xD9) return pos + 1;
    if (marker == 0xD8 || marker == 0x00) return 0;  // a second picture, or no marker at all
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      ++pos;
      continue;
    }
    uint32_t segmentBytes = 0;
    if (!file.Be16(pos + 1, segmentBytes) || segmentBytes < 2) return 0;
    pos += 1 + segmentBytes;
    if (marker == 0xDA) {  // a scan: its coded data runs to the next marker
      pos = NextMarker(file, pos);
      if (pos == 0) return 0;
    }
  }
  return 0;
}

// The marker walk when the picture's structure holds to its end marker (a
// thumbnail's end marker lies inside a segment and is passed over). Else a
// marker that qualifies in the header sector ends the file there; otherwise
// the walk of at most 128 MiB decides.
uint64_t JpegEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  {
    CarvedBytes file(ctx, kLimit128MiB);
    if (const uint64_t end = JpegStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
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
