// Photoshop documents.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/carved_bytes.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/structure_walks.h"

namespace aq {

FileTypeCode RecognisePsd(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 40) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "8BPS") ? kTypePsd : kTypeNone;
}

}  // namespace aq

namespace aq {
namespace {

constexpr uint64_t kHeaderBytes = 26;
constexpr uint32_t kMaxChannels = 56;
constexpr uint32_t kMaxSide = 300000;

// The length of a section at off that starts with its own 32-bit length.
bool SkipSection(CarvedBytes& file, uint64_t& off) {
  uint32_t bytes = 0;
  if (!file.Be32(off, bytes) || bytes > file.limit() - off - 4) return false;
  off += 4 + uint64_t{bytes};
  return true;
}

}  // namespace

// The header, the colour-mode, image-resource and layer sections by their
// lengths, then the merged image data: raw by channels, height, width and
// depth, or RLE by the byte counts of its rows. 0 for the large-document
// version or anything that does not fit the medium.
uint64_t PsdStructureEnd(CarvedBytes& file) {
  uint32_t version = 0, channels = 0, height = 0, width = 0, depth = 0;
  if (!file.Has(0, "8BPS", 4) || !file.Be16(4, version) || version != 1 || !file.Be16(12, channels) ||
      !file.Be32(14, height) || !file.Be32(18, width) || !file.Be16(22, depth)) {
    return 0;
  }
  if (channels == 0 || channels > kMaxChannels || height == 0 || height > kMaxSide || width == 0 ||
      width > kMaxSide || (depth != 1 && depth != 8 && depth != 16 && depth != 32)) {
    return 0;
  }
  uint64_t pos = kHeaderBytes;
  for (int section = 0; section < 3; ++section) {
    if (!SkipSection(file, pos)) return 0;
  }
  uint32_t compression = 0;
  if (!file.Be16(pos, compression)) return 0;
  pos += 2;
  const uint64_t rows = uint64_t{channels} * height;
  uint64_t data = 0;
  if (compression == 0) {
    data = rows * ((uint64_t{width} * depth + 7) / 8);
  } else if (compression == 1) {
    // A 16-bit byte count per row of every channel, then the rows.
    if (rows * 2 > file.limit() - pos) return 0;
    for (uint64_t r = 0; r < rows;) {
      size_t n = 0;
      const uint8_t* p = file.Run(pos + r * 2, n);
      if (!p || n < 2) return 0;
      for (size_t k = 0; k + 1 < n && r < rows; k += 2, ++r) data += (uint64_t{p[k]} << 8) | p[k + 1];
    }
    pos += rows * 2;
  } else {
    return 0;
  }
  return data <= file.limit() - pos ? pos + data : 0;
}

// The section walk when it holds; else the walk of at most 128 MiB.
uint64_t PsdEnd(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit128MiB);
    if (const uint64_t end = PsdStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return SizeWalk(ctx, kLimit128MiB, nullptr);
}

}  // namespace aq
