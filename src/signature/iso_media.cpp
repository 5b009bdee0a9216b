// The ISO base-media walk that MP4, QuickTime and 3GP files share: the
// top-level boxes follow one another by their sizes.
#include <cstring>

#include "signature/carved_bytes.h"
#include "signature/structure_walks.h"
#include "signature/carve_context.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

// Top-level box types a movie file holds. A type outside this list after
// the movie box is where the file ends.
constexpr const char* kTopLevelBoxes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "uuid", "pnot", "meta",
                                          "moof", "mfra", "sidx", "ssix", "styp", "pdin", "prft", "emsg", "junk",
                                          "PICT", "udta", "Xtra"};
constexpr uint32_t kMaxBoxes = 1u << 20;

bool KnownBox(const uint8_t* type) {
  for (const char* known : kTopLevelBoxes) {
    if (std::memcmp(type, known, 4) == 0) return true;
  }
  return false;
}

}  // namespace

// The boxes from the first byte while their types are known and their sizes
// (32-bit, or 64-bit after a size of 1) fit the medium; the file ends after
// the last of them. A file type box starts a file and the movie box stands
// once, so a second of either is the next file. A box that runs to the end
// of the file (size 0), a box past the medium, or a file without a movie
// box or fragment answers 0.
uint64_t IsoMediaStructureEnd(CarvedBytes& file) {
  uint64_t pos = 0;
  bool movie = false;
  for (uint32_t step = 0; step < kMaxBoxes; ++step) {
    if (pos == file.limit()) return movie ? pos : 0;
    const uint8_t* header = file.Span(pos, 8);
    if (!header) return 0;
    uint8_t type[4];
    std::memcpy(type, header + 4, 4);
    const uint64_t size32 = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) |
                            header[3];
    const bool first = pos == 0;
    if (!KnownBox(type) || (!first && std::memcmp(type, "ftyp", 4) == 0) ||
        (movie && std::memcmp(type, "moov", 4) == 0)) {
      return movie && !first ? pos : 0;
    }
    uint64_t size = size32;
    if (size32 == 1) {
      if (!file.Be64(pos + 8, size) || size < 16) return 0;
    } else if (size32 < 8) {
      return size32 != 0 && movie && !first ? pos : 0;
    }
    if (size > file.limit() - pos) return 0;
    if (std::memcmp(type, "moov", 4) == 0 || std::memcmp(type, "moof", 4) == 0) movie = true;
    pos += size;
  }
  return 0;
}

}  // namespace aq

namespace aq {

// The box walk when it holds; else the walk of at most 6 GiB.
uint64_t ThreeGpEnd(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit6GiB);
    if (const uint64_t end = IsoMediaStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return SizeWalk(ctx, kLimit6GiB, nullptr);
}

uint64_t MovEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) { return ThreeGpEnd(ctx, bytes, length); }

}  // namespace aq
