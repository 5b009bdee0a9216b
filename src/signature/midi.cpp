// Standard MIDI files.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include <cstring>
#include "signature/carve_context.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

// "MThd" with the big-endian header length 6, and the first track chunk
// "MTrk" right after the header at offset 14.
FileTypeCode RecogniseMidi(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 18) return kTypeNone;
  const ByteView v(bytes, length);
  return HasText(v, 0, "MThd") && Be32(v, 4) == 6 && HasText(v, 14, "MTrk") ? kTypeMid : kTypeNone;
}

namespace {

constexpr size_t kTrackCountOffset = 10;  // big-endian 16-bit
constexpr uint64_t kFirstTrackOffset = 14;
constexpr size_t kTrackHeaderBytes = 8;   // "MTrk" and a big-endian 32-bit length

// Follows the track chunks from the one after the file header: each must
// start "MTrk" where the one before ends. When the header's count of tracks
// has been seen, the end of the last one ends the file. A chunk header that
// straddles two reads is put together from the previous read's last bytes.
class MidiTracks final : public FooterStep {
 public:
  explicit MidiTracks(uint32_t tracks) : tracksLeft_(tracks) {}

  // Looks at data holding file bytes [offset, offset + size). True when the
  // count is used up.
  bool Follow(const uint8_t* data, size_t size, uint64_t offset) {
    while (following_ && tracksLeft_ > 0 && next_ + kTrackHeaderBytes <= offset + size) {
      uint8_t header[kTrackHeaderBytes];
      for (size_t k = 0; k < kTrackHeaderBytes; ++k) {
        const uint64_t at = next_ + k;
        if (at >= offset) {
          header[k] = data[at - offset];
        } else if (at >= carryOffset_ && at - carryOffset_ < carried_) {
          header[k] = carry_[at - carryOffset_];
        } else {
          following_ = false;  // unreachable for a chain read in order
          return false;
        }
      }
      if (std::memcmp(header, "MTrk", 4) != 0) {
        following_ = false;  // not a track where one should be: the count cannot end the file
        return false;
      }
      const ByteView h(header, sizeof header);
      next_ += kTrackHeaderBytes + Be32(h, 4);
      --tracksLeft_;
    }
    // Keep the last bytes for a header that starts here and ends in the next read.
    carried_ = size < kTrackHeaderBytes ? size : kTrackHeaderBytes;
    carryOffset_ = offset + size - carried_;
    std::memcpy(carry_, data + size - carried_, carried_);
    return following_ && tracksLeft_ == 0;
  }

  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    if (!Follow(chunk, chunkBytes, bytesBefore) || next_ > bytesBefore + footerEnd) return false;
    length = next_;
    return true;
  }
  uint64_t Finish(uint64_t walkLength) override {
    return following_ && tracksLeft_ == 0 && next_ < walkLength ? next_ : walkLength;
  }

 private:
  uint32_t tracksLeft_;
  bool following_ = true;
  uint64_t next_ = kFirstTrackOffset;
  uint8_t carry_[kTrackHeaderBytes] = {};
  size_t carried_ = 0;
  uint64_t carryOffset_ = 0;
};

}  // namespace

// The header's track count, every track chunk counted from the one in the
// header sector on, ends the file; a header that declares no tracks leaves
// the walk of at most 8 MiB to decide.
uint64_t MidiEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  const ByteView v(bytes, length);
  const uint32_t tracks = Be16(v, kTrackCountOffset);
  const size_t ss = CarveSectorBytes(ctx);
  if (v.failed() || tracks == 0 || ss == 0) return SizeWalk(ctx, kLimit8MiB, nullptr);
  MidiTracks step(tracks);
  if (step.Follow(bytes, length < ss ? length : ss, 0)) {
    // Every track ends inside the header sector.
    const uint64_t end = step.Finish(UINT64_MAX);
    if (end <= ss) return end;
  }
  return SizeWalk(ctx, kLimit8MiB, &step);
}

}  // namespace aq
