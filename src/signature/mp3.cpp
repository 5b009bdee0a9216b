// MP3 files that begin with an ID3v2 tag; a bare frame stream is not
// recognised.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

// "ID3"; version bytes 3 and 4 below FF; the low five flag bits (undefined
// in every version) clear; the four synchsafe size bytes each below 80.
FileTypeCode RecogniseMp3(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 10) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "ID3")) return kTypeNone;
  if (v.u8(3) == 0xFF || v.u8(4) == 0xFF) return kTypeNone;
  if ((v.u8(5) & 0x1F) != 0) return kTypeNone;
  for (size_t off = 6; off < 10; ++off) {
    if (v.u8(off) >= 0x80) return kTypeNone;
  }
  return kTypeMp3;
}

namespace {

constexpr uint8_t kId3v1[] = {'T', 'A', 'G'};
constexpr uint64_t kId3v1Bytes = 128;

// The first "TAG" of each chunk is taken for a 128-byte ID3v1 tag ending the
// file; the latest one wins, if it ends before the walk.
class Mp3Footer final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t&) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kId3v1);
    if (const uint8_t* hit = FindBytes(window, chunk, kId3v1, sizeof kId3v1)) {
      candidate_ = bytesBefore + static_cast<uint64_t>(hit - chunk) + kId3v1Bytes;
    }
    return false;
  }
  uint64_t Finish(uint64_t walkLength) override {
    return candidate_ != 0 && candidate_ < walkLength ? candidate_ : walkLength;
  }

 private:
  uint64_t candidate_ = 0;
};

}  // namespace

// The walk of at most 2 GiB, cut at the last ID3v1 tag seen.
uint64_t Mp3End(CarveContext& ctx, const uint8_t*, size_t) {
  Mp3Footer step;
  return SizeWalk(ctx, kLimit2GiB, &step);
}

}  // namespace aq
