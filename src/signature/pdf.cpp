// PDF documents.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

FileTypeCode RecognisePdf(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 5) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "%PDF-") ? kTypePdf : kTypeNone;
}

namespace {

constexpr uint8_t kEof[] = {'%', '%', 'E', 'O', 'F'};
constexpr uint8_t kTrailer[] = {'t', 'r', 'a', 'i', 'l', 'e', 'r'};

// The last "%%EOF" of a chunk ends the file (so incremental updates in the
// same chunk are kept), with the end of line that closes its line; without
// one, the last "trailer" keyword does.
class PdfFooter final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kEof);
    if (const uint8_t* hit = FindBytesLast(window, chunk, kEof, sizeof kEof)) {
      size_t end = static_cast<size_t>(hit - chunk) + sizeof kEof;
      if (end < chunkBytes && chunk[end] == '\r') ++end;
      if (end < chunkBytes && chunk[end] == '\n') ++end;
      length = bytesBefore + end;
      return true;
    }
    const size_t trailerWindow = FooterWindow(chunkBytes, footerEnd, sizeof kTrailer);
    if (const uint8_t* hit = FindBytesLast(trailerWindow, chunk, kTrailer, sizeof kTrailer)) {
      length = bytesBefore + static_cast<uint64_t>(hit - chunk) + sizeof kTrailer;
      return true;
    }
    return false;
  }
};

}  // namespace

// The walk of at most 1 GiB up to the end-of-file marker.
uint64_t PdfEnd(const uint8_t*, size_t) {
  PdfFooter step;
  return SizeWalk(kLimit1GiB, &step);
}

}  // namespace aq
