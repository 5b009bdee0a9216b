// Flash video.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/carve_context.h"
#include "signature/carved_bytes.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/structure_walks.h"

namespace aq {
namespace {

constexpr uint8_t kHeaderLength9[] = {0x00, 0x00, 0x00, 0x09};

}  // namespace

// "FLV", version 1, and the big-endian header length 9 at offset 5.
FileTypeCode RecogniseFlv(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  return HasText(v, 0, "FLV\x01") && HasBytes(v, 5, kHeaderLength9) ? kTypeFlv : kTypeNone;
}

}  // namespace aq

namespace aq {
namespace {

constexpr uint32_t kMaxTags = 1u << 24;
constexpr uint64_t kTagHeaderBytes = 11;

// Audio, video and script data, with the filter bit clear.
bool KnownTagType(uint8_t type) { return type == 8 || type == 9 || type == 18; }

}  // namespace

// The header by its length, then the chain of tags: each tag's header (a
// known type, stream id 0) and the previous-tag size after it, which repeats
// the tag's length. The file ends before the first position that does not
// start a tag. A tag whose trailer does not match, or that runs past the
// medium, breaks the chain: 0.
uint64_t FlvStructureEnd(CarvedBytes& file) {
  uint32_t headerBytes = 0;
  if (!file.Has(0, "FLV", 3) || !file.Be32(5, headerBytes) || headerBytes < 9) return 0;
  uint64_t pos = uint64_t{headerBytes} + 4;  // the first previous-tag size, 0
  uint32_t tags = 0;
  for (; tags < kMaxTags; ++tags) {
    if (pos == file.limit()) break;
    const uint8_t* tag = file.Span(pos, kTagHeaderBytes);
    if (!tag) return 0;
    const uint64_t dataBytes = (uint64_t{tag[1]} << 16) | (uint64_t{tag[2]} << 8) | tag[3];
    if (!KnownTagType(tag[0]) || tag[8] != 0 || tag[9] != 0 || tag[10] != 0) break;
    const uint64_t tagBytes = kTagHeaderBytes + dataBytes;
    uint32_t previous = 0;
    if (tagBytes > file.limit() - pos || !file.Be32(pos + tagBytes, previous) || previous != tagBytes) return 0;
    pos += tagBytes + 4;
  }
  return tags > 0 && tags < kMaxTags ? pos : 0;
}

}  // namespace aq

namespace aq {

// The tag chain when it holds; else the walk of at most 6 GiB.
uint64_t FlvEnd(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit6GiB);
    if (const uint64_t end = FlvStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return SizeWalk(ctx, kLimit6GiB, nullptr);
}

}  // namespace aq
