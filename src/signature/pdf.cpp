// PDF documents.
#include <algorithm>

#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

FileTypeCode RecognisePdf(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 5) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "%PDF-") ? kTypePdf : kTypeNone;
}

namespace {

constexpr uint8_t kEof[] = {'%', '%', 'E', 'O', 'F'};
constexpr uint8_t kTrailer[] = {'t', 'r', 'a', 'i', 'l', 'e', 'r'};

// A linearised PDF ("fast web view") opens with a dictionary that states the
// whole file's length (/L) and closes its first-page section with a "%%EOF"
// of its own, a few hundred bytes in. The stated length is 0 for other files
// or when the dictionary cannot be read from the header sector.
uint64_t LinearisedLength(const uint8_t* bytes, size_t length) {
  if (!bytes) return 0;
  const size_t n = std::min<size_t>(length, 1024);
  static constexpr char kKey[] = "/Linearized";
  const uint8_t* at = FindBytes(n, bytes, reinterpret_cast<const uint8_t*>(kKey), sizeof kKey - 1);
  if (!at) return 0;
  size_t i = static_cast<size_t>(at - bytes) + sizeof kKey - 1;
  for (; i + 1 < n; ++i) {
    if (bytes[i] == '>' && bytes[i + 1] == '>') return 0;  // the dictionary ended without /L
    if (bytes[i] != '/' || bytes[i + 1] != 'L') continue;
    size_t k = i + 2;
    if (k < n && ((bytes[k] >= 'A' && bytes[k] <= 'Z') || (bytes[k] >= 'a' && bytes[k] <= 'z'))) continue;
    while (k < n && (bytes[k] == ' ' || bytes[k] == '\r' || bytes[k] == '\n' || bytes[k] == '\t')) ++k;
    uint64_t value = 0;
    size_t digits = 0;
    while (k < n && bytes[k] >= '0' && bytes[k] <= '9' && digits < 12) {
      value = value * 10 + static_cast<uint64_t>(bytes[k] - '0');
      ++k, ++digits;
    }
    return digits > 0 ? value : 0;
  }
  return 0;
}

// The last "%%EOF" of a chunk ends the file (so incremental updates in the
// same chunk are kept), with the end of line that closes its line, unless
// an update follows it (or the chunk ends right after it): then the walk goes
// on and the last marker before the next file or a chunk without one ends
// the file; without
// one, the last "trailer" keyword does. In a linearised file the chunks
// before the stated length are passed over, each "%%EOF" in them kept as the
// end found so far, so that the first-page section's marker does not cut the
// file; a normal file ends exactly where it did.
// Whether the bytes after an end-of-file marker carry the document on: an
// incremental update starts with an object ("12 0 obj"), a cross-reference
// section or a comment. Unknown when the bytes run out first (they go on in
// the next chunk); the next file's header ends the document.
enum class After { kEnds, kGoesOn, kUnknown };

After WhatFollows(const uint8_t* chunk, size_t usable, size_t end) {
  size_t k = end;
  while (k < usable && (chunk[k] == ' ' || chunk[k] == '\r' || chunk[k] == '\n' || chunk[k] == '\t')) ++k;
  if (k >= usable) return After::kUnknown;
  const uint8_t c = chunk[k];
  if ((c >= '0' && c <= '9') || c == '%') return After::kGoesOn;
  const ByteView v(chunk, usable);
  if (HasText(v, k, "xref") || HasText(v, k, "trailer") || HasText(v, k, "startxref")) return After::kGoesOn;
  return After::kEnds;
}

class PdfFooter final : public FooterStep {
 public:
  explicit PdfFooter(uint64_t linearisedLength) : linearisedLength_(linearisedLength) {}

  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kEof);
    const bool beforeStatedEnd = bytesBefore + chunkBytes < linearisedLength_;
    if (const uint8_t* hit = FindBytesLast(window, chunk, kEof, sizeof kEof)) {
      size_t end = static_cast<size_t>(hit - chunk) + sizeof kEof;
      if (end < chunkBytes && chunk[end] == '\r') ++end;
      if (end < chunkBytes && chunk[end] == '\n') ++end;
      length = bytesBefore + end;
      if (!beforeStatedEnd && WhatFollows(chunk, std::min(chunkBytes, footerEnd), end) == After::kEnds) return true;
      lastEof_ = length;
      return false;
    }
    if (beforeStatedEnd) return false;
    if (lastEof_ != 0) {
      length = lastEof_;
      return true;
    }
    const size_t trailerWindow = FooterWindow(chunkBytes, footerEnd, sizeof kTrailer);
    if (const uint8_t* hit = FindBytesLast(trailerWindow, chunk, kTrailer, sizeof kTrailer)) {
      length = bytesBefore + static_cast<uint64_t>(hit - chunk) + sizeof kTrailer;
      return true;
    }
    return false;
  }

  // The walk met the next file or its limit before the stated length: the
  // last marker seen ends the file.
  uint64_t Finish(uint64_t walkLength) override { return lastEof_ != 0 ? lastEof_ : walkLength; }

 private:
  uint64_t linearisedLength_;
  uint64_t lastEof_ = 0;
};

}  // namespace

// The walk of at most 1 GiB up to the end-of-file marker.
uint64_t PdfEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  PdfFooter step(std::min(LinearisedLength(bytes, length), kLimit1GiB));
  return SizeWalk(ctx, kLimit1GiB, &step);
}

}  // namespace aq
