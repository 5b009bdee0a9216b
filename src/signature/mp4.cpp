// MP4: an ISO base-media file whose "ftyp" box names an ISO or MP4 v2 brand.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include <algorithm>

#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/carve_context.h"
#include "signature/carved_bytes.h"
#include "signature/structure_walks.h"

namespace aq {

// "ftyp" at 4 with the major brand "iso*" or "mp42" at 8.
FileTypeCode RecogniseMp4(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 32) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 4, "ftyp")) return kTypeNone;
  return HasText(v, 8, "iso") || HasText(v, 8, "mp42") ? kTypeMp4 : kTypeNone;
}

namespace {

// A "free" box whose text some encoders write as the file's last box.
constexpr char kProducedBy[] = "freeIsoMedia File Produced";
constexpr size_t kProducedByBytes = sizeof kProducedBy - 1;

class Mp4Footer final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, kProducedByBytes);
    const uint8_t* hit =
        FindBytes(window, chunk, reinterpret_cast<const uint8_t*>(kProducedBy), kProducedByBytes);
    if (!hit) return false;
    // The text runs on to the first zero byte; only bytes read this time
    // count, and none of the next file's header sector.
    size_t end = static_cast<size_t>(hit - chunk) + kProducedByBytes;
    const size_t limit = footerEnd < chunkBytes ? std::max(footerEnd, end) : chunkBytes;
    while (end < limit && chunk[end] != 0) ++end;
    length = bytesBefore + end;
    return true;
  }
};

}  // namespace

// The box walk when it holds; else the walk of at most 6 GiB up to the end
// of the producer's text.
uint64_t Mp4End(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit6GiB);
    if (const uint64_t end = IsoMediaStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  Mp4Footer step;
  return SizeWalk(ctx, kLimit6GiB, &step);
}

}  // namespace aq
