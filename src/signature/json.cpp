// JSON documents: one object or array.
#include "signature/carve_context.h"
#include "signature/carved_bytes.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/structure_walks.h"
#include "signature/text_run.h"

namespace aq {
namespace {

constexpr uint64_t kMaxDepth = 1u << 20;
constexpr uint64_t kMaxTrailingSpace = 64;

bool Space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes a value may hold outside strings: structure, numbers and the
// letters of true, false and null.
bool ValueByte(uint8_t c) {
  if (Space(c) || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '{': case '}': case '[': case ']': case ',': case ':': case '-': case '+': case '.':
    case 'e': case 'E': case 't': case 'r': case 'u': case 'f': case 'a': case 'l': case 's': case 'n':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The value that opens the file (after white space), to the bracket that
// closes it, strings and their escapes passed over; then the white space
// that ends the last line. 0 when a byte no JSON text holds comes first or
// the value runs past the medium.
uint64_t JsonStructureEnd(CarvedBytes& file) {
  uint64_t depth = 0;
  bool inString = false, escaped = false, opened = false;
  uint64_t pos = 0;
  for (;;) {
    size_t n = 0;
    const uint8_t* p = file.Run(pos, n);
    if (!p) return 0;
    for (size_t k = 0; k < n; ++k) {
      const uint8_t c = p[k];
      if (inString) {
        if (c < 0x20) return 0;
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        if (!opened) return 0;
        inString = true;
      } else if (c == '{' || c == '[') {
        opened = true;
        if (++depth > kMaxDepth) return 0;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return 0;
        if (--depth == 0) {
          uint64_t end = pos + k + 1;
          uint8_t b = 0;
          for (uint64_t s = 0; s < kMaxTrailingSpace && file.U8(end, b) && Space(b); ++s) ++end;
          return end;
        }
      } else if (!ValueByte(c) || (!opened && !Space(c))) {
        return 0;
      }
    }
    pos += n;
  }
}

// The value's walk when it holds; else the text rule.
uint64_t JsonEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  {
    CarvedBytes file(ctx, kLimit128MiB);
    if (const uint64_t end = JsonStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return TextEnd(ctx, bytes, length);
}

}  // namespace aq
