// AVCHD streams (mts, m2ts): 192-byte packets, a 4-byte time stamp before
// each 188-byte transport packet.
#include "signature/carve_context.h"
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

// From byte 8: pointer field 0, table id 0 (PAT), section syntax and a
// length of 17 (two programs), stream id 0, version 0 current, section 0.
constexpr uint8_t kPatSection[] = {0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00};

}  // namespace

// A packet carrying the PAT at its start. While an MTS file is being
// measured only a stream restarting at time stamp zero starts a new file.
FileTypeCode RecogniseMts(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasBytes(v, 8, kPatSection)) return kTypeNone;
  return v.le32(0) == 0 || !ctx.mtsMeasuring ? kTypeMts : kTypeNone;
}

}  // namespace aq
