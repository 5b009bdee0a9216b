// Rich Text Format documents.
#include "signature/carve_context.h"
#include "signature/carved_bytes.h"
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/structure_walks.h"
#include "signature/text_run.h"

namespace aq {

// "{\rtf" at the very start.
FileTypeCode RecogniseRtf(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "{\\rtf") ? kTypeRtf : kTypeNone;
}

namespace {

constexpr uint64_t kMaxDepth = 1u << 20;
constexpr uint32_t kMaxBinDigits = 10;

}  // namespace

// The group that opens the file, to its balanced closing brace: escaped
// braces and backslashes ("\{", "\}", "\\") do not count, and the bytes of
// "\binN" are passed over unread. The line break that closes the last line
// is the file's too. 0 when a zero byte comes first (the document is cut
// short) or the group runs past the medium.
uint64_t RtfStructureEnd(CarvedBytes& file) {
  if (!file.Has(0, "{\\rtf", 5)) return 0;
  uint64_t depth = 0;
  uint64_t pos = 0;
  for (;;) {
    size_t n = 0;
    const uint8_t* p = file.Run(pos, n);
    if (!p) return 0;
    size_t k = 0;
    for (; k < n; ++k) {
      const uint8_t c = p[k];
      if (c == 0) return 0;
      if (c == '{') {
        if (++depth > kMaxDepth) return 0;
      } else if (c == '}') {
        if (depth == 0) return 0;
        if (--depth == 0) {
          uint64_t end = pos + k + 1;
          uint8_t b = 0;
          if (file.U8(end, b) && b == '\r') ++end;
          if (file.U8(end, b) && b == '\n') ++end;
          return end;
        }
      } else if (c == '\\') {
        break;  // a control word or escape: looked at below, where it may cross the window
      }
    }
    pos += k;
    if (k == n) continue;
    // pos is at a backslash.
    if (file.Has(pos + 1, "bin", 3)) {
      uint64_t count = 0;
      uint64_t q = pos + 4;
      uint8_t d = 0;
      uint32_t digits = 0;
      while (digits < kMaxBinDigits && file.U8(q, d) && d >= '0' && d <= '9') {
        count = count * 10 + (d - '0');
        ++q, ++digits;
      }
      if (digits > 0) {
        if (file.U8(q, d) && d == ' ') ++q;
        if (count > file.limit() || q > file.limit() - count) return 0;
        pos = q + count;
        continue;
      }
    }
    pos += 2;  // the backslash and the byte it escapes or the word's first letter
  }
}

// The group walk when it holds; else the text rule.
uint64_t RtfEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  {
    CarvedBytes file(ctx, kLimit128MiB);
    if (const uint64_t end = RtfStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return TextEnd(ctx, bytes, length);
}

}  // namespace aq
