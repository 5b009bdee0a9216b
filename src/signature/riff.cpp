// The length of RIFF files (avi, wav), which their outer chunk gives.
#include "signature/magic.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr size_t kChunkSizeField = 4;  // 32-bit, the bytes after the 8-byte chunk header
constexpr size_t kMinimumHeader = 16;

}  // namespace

// The RIFF chunk's size plus its 8-byte header; one sector for a header too
// short to be a RIFF file's.
uint64_t RiffHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length < kMinimumHeader) return CarveSectorBytes(ctx);
  return uint64_t{ByteView(bytes, length).le32(kChunkSizeField)} + 8;
}

}  // namespace aq
