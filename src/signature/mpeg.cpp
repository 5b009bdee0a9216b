// MPEG program streams and elementary video streams.
#include <algorithm>

#include "signature/byte_search.h"
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/carved_bytes.h"
#include "signature/structure_walks.h"

namespace aq {
namespace {

constexpr uint8_t kPackHeader[] = {0x00, 0x00, 0x01, 0xBA};
constexpr uint8_t kSystemHeader[] = {0x00, 0x00, 0x01, 0xBB};
constexpr uint8_t kSequenceHeader[] = {0x00, 0x00, 0x01, 0xB3};
constexpr uint8_t kGroupOfPictures[] = {0x00, 0x00, 0x01, 0xB8};

// The companion start code must lie within the first 32 bytes.
constexpr size_t kCompanionWindow = 32;

}  // namespace

// A pack header followed closely by a system header, or a sequence header
// followed closely by a group of pictures.
FileTypeCode RecogniseMpeg(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  const size_t window = std::min(length, kCompanionWindow);
  if (HasBytes(v, 0, kPackHeader)) {
    return FindBytes(window, bytes, kSystemHeader, sizeof kSystemHeader) ? kTypeMpeg : kTypeNone;
  }
  if (HasBytes(v, 0, kSequenceHeader)) {
    return FindBytes(window, bytes, kGroupOfPictures, sizeof kGroupOfPictures) ? kTypeMpeg : kTypeNone;
  }
  return kTypeNone;
}

namespace {

constexpr uint8_t kSequenceEnd[] = {0x00, 0x00, 0x01, 0xB7};
constexpr uint8_t kProgramEnd[] = {0x00, 0x00, 0x01, 0xB9};

class MpegFooter final : public FooterStep {
 public:
  MpegFooter(const uint8_t* endCode, size_t sectorBytes) : endCode_(endCode), sectorBytes_(sectorBytes) {}
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, 4);
    const size_t end = FirstQualifyingFooter(chunk, window, 0, endCode_, 4, chunkBytes, sectorBytes_);
    if (end == 0) return false;
    length = bytesBefore + end;
    return true;
  }

 private:
  const uint8_t* endCode_;
  size_t sectorBytes_;
};

}  // namespace

namespace {

constexpr uint32_t kMaxPackets = 1u << 26;

}  // namespace

// A program stream from its first pack header: pack headers (MPEG-1 or
// MPEG-2, with their stuffing), system headers and packets of every stream
// by their lengths, up to the program end code, or up to the first place
// that holds no start code of the stream (the file ends after its last
// whole packet). 0 for an elementary stream, a packet past the medium or a
// pack header of neither kind.
uint64_t MpegStructureEnd(CarvedBytes& file) {
  if (!file.Has(0, kPackHeader, sizeof kPackHeader)) return 0;
  uint64_t pos = 0;
  for (uint32_t step = 0; step < kMaxPackets; ++step) {
    if (pos == file.limit()) return pos;
    const uint8_t* p = file.Span(pos, 4);
    if (!p) return 0;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) return pos;
    const uint8_t code = p[3];
    if (code == 0xB9) return pos + 4 <= file.limit() ? pos + 4 : 0;
    uint64_t bytes = 0;
    if (code == 0xBA) {
      uint8_t mode = 0;
      if (!file.U8(pos + 4, mode)) return 0;
      if ((mode & 0xC0) == 0x40) {  // MPEG-2: 14 bytes and the stuffing the last one counts
        uint8_t stuffing = 0;
        if (!file.U8(pos + 13, stuffing)) return 0;
        bytes = 14 + (stuffing & 7);
      } else if ((mode & 0xF0) == 0x20) {  // MPEG-1
        bytes = 12;
      } else {
        return step > 0 ? pos : 0;
      }
    } else if (code >= 0xBB) {  // the system header and every stream's packets
      uint32_t packet = 0;
      if (!file.Be16(pos + 4, packet) || packet == 0) return step > 0 ? pos : 0;
      bytes = 6 + uint64_t{packet};
    } else {
      return pos;  // a start code that is not the program stream's
    }
    if (bytes > file.limit() - pos) return 0;
    pos += bytes;
  }
  return 0;
}

// A program stream's packet walk when it holds. Else an elementary video
// stream ends with the sequence end code, a program stream with the program
// end code; the first that qualifies ends the file. Pack and sequence
// headers inside the stream are not taken for new files.
uint64_t MpegEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  {
    CarvedBytes file(ctx, kLimit6GiB);
    if (const uint64_t end = MpegStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  const ByteView v(bytes, length);
  const uint8_t* endCode = HasBytes(v, 0, kSequenceHeader) ? kSequenceEnd : kProgramEnd;
  const size_t ss = CarveSectorBytes(ctx);
  if (bytes && ss != 0) {
    const size_t n = length < ss ? length : ss;
    const size_t end = FirstQualifyingFooter(bytes, n, 4, endCode, 4, n, ss);
    if (end != 0) return end;
  }
  MpegFooter step(endCode, ss);
  return SizeWalk(ctx, kLimit6GiB, &step, BoundaryForm::kMpegStream);
}

}  // namespace aq
