// MPEG program streams and elementary video streams.
#include <algorithm>

#include "signature/byte_search.h"
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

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

// An elementary video stream ends with the sequence end code, a program
// stream with the program end code; the first that qualifies ends the file.
// Pack and sequence headers inside the stream are not taken for new files.
uint64_t MpegEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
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
