/*
 * Decides whether a sector starts a text file and where that text ends. EncodingOf picks UTF-8 or
 * Latin-1 from the first sector, and TextRun counts the leading text bytes in that encoding;
 * LooksLikeText and TextEnd both build on the two. TextEnd measures the header sector first and
 * hands a TextFooter to SizeWalk only when that whole sector is text, so later chunks keep the
 * header's encoding.
 */
#include "signature/text_run.h"

#include "signature/carve_context.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr size_t kMinimumText = 16;

bool PlainAscii(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r' || b == '\f'; }

// The length of the well-formed UTF-8 sequence at data[0] (a lead byte at or
// above 0x80): its byte count, the bytes left when the data ends inside it,
// or 0 when it is malformed.
size_t Utf8Sequence(const uint8_t* data, size_t length) {
  const uint8_t lead = data[0];
  size_t need = 0;
  // Second-byte bounds: E0 raises the low bound to A0 against overlong forms, ED lowers the high
  // bound to 9F against surrogates, and F0 and F4 bound the four-byte range the same way.
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // For example, lead E2 with length 2 passes k=1, then k=2 returns 2, the bytes left.
    if (k >= length) return length;  // cut by the end of the data
    const uint8_t b = data[k];
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
  }
  return need + 1;
}

}  // namespace

TextEncoding EncodingOf(const uint8_t* data, size_t length) {
  for (size_t k = 0; k < length;) {
    if (data[k] < 0x80) {
      ++k;
      continue;
    }
    const size_t n = Utf8Sequence(data + k, length - k);
    // One malformed sequence anywhere makes the whole sector Latin-1.
    if (n == 0) return TextEncoding::kLatin1;
    k += n;
  }
  return TextEncoding::kUtf8;
}

size_t TextRun(const uint8_t* data, size_t length, TextEncoding encoding) {
  size_t k = 0;
  while (k < length) {
    const uint8_t b = data[k];
    if (PlainAscii(b)) {
      ++k;
    } else if (b < 0x80) {
      // Any other control byte, zero included, ends the run.
      break;
    } else if (encoding == TextEncoding::kLatin1) {
      // In Latin-1, bytes 0x80-0x9F end the run.
      if (b < 0xA0) break;
      ++k;
    } else {
      const size_t n = Utf8Sequence(data + k, length - k);
      if (n == 0) break;
      k += n;
    }
  }
  return k;
}

bool LooksLikeText(const uint8_t* sector, size_t length) {
  if (!sector || length < kMinimumText || (!PlainAscii(sector[0]) && sector[0] < 0xC2)) return false;
  const TextEncoding encoding = EncodingOf(sector, length);
  const size_t run = TextRun(sector, length, encoding);
  if (run < kMinimumText) return false;
  for (size_t k = run; k < length; ++k) {
    if (sector[k] != 0) return false;
  }
  if (encoding == TextEncoding::kLatin1) {
    size_t ascii = 0;
    for (size_t k = 0; k < run; ++k) ascii += sector[k] < 0x80;
    // With run 20, 14 ASCII bytes give 56 < 60 and fail, while 15 give 60 and pass.
    if (ascii * 4 < run * 3) return false;
  }
  return true;
}

namespace {

class TextFooter final : public FooterStep {
 public:
  explicit TextFooter(TextEncoding encoding) : encoding_(encoding) {}
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t usable = footerEnd < chunkBytes ? footerEnd : chunkBytes;
    // A character cut by the end of the chunk before goes on here.
    size_t carried = 0;
    // Continuation bytes at the chunk's start would fail as lead bytes in TextRun, so up to three
    // are skipped first.
    while (encoding_ == TextEncoding::kUtf8 && carried < 3 && carried < usable && (chunk[carried] & 0xC0) == 0x80) {
      ++carried;
    }
    const size_t run = carried + TextRun(chunk + carried, usable - carried, encoding_);
    // A chunk that is all text returns false so the walk goes on.
    if (run == usable) return false;
    length = bytesBefore + run;
    return true;
  }

 private:
  TextEncoding encoding_;
};

}  // namespace

uint64_t TextEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  const size_t ss = CarveSectorBytes(ctx);
  if (!bytes || ss == 0) return ss;
  const size_t n = length < ss ? length : ss;
  const TextEncoding encoding = EncodingOf(bytes, n);
  const size_t run = TextRun(bytes, n, encoding);
  // Text ending inside the header sector needs no walk.
  if (run < n) return run;
  TextFooter step(encoding);
  return SizeWalk(ctx, kLimit128MiB, &step);
}

}  // namespace aq
