// Text without a declaration: JSON, CSV tables, INI settings and plain
// text, told apart by the shape of their first sector.
#include "signature/recognisers.h"
#include "signature/text_run.h"

namespace aq {
namespace {

bool Space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipSpace(const uint8_t* b, size_t n, size_t k) {
  while (k < n && Space(b[k])) ++k;
  return k;
}

// An object that opens with a member name, or an array that opens with a
// value (or closes at once).
bool OpensJson(const uint8_t* b, size_t n) {
  size_t k = SkipSpace(b, n, 0);
  if (k >= n || (b[k] != '{' && b[k] != '[')) return false;
  const uint8_t open = b[k];
  k = SkipSpace(b, n, k + 1);
  if (k >= n) return false;
  const uint8_t c = b[k];
  if (open == '{') return c == '"' || c == '}';
  return c == '"' || c == '{' || c == '[' || c == ']' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// The whole lines of the sector (those a line feed ends), at most 64.
struct Lines {
  size_t count = 0;
  size_t start[64] = {};
  size_t end[64] = {};  // at the line feed (a carriage return before it dropped)
};

Lines WholeLines(const uint8_t* b, size_t n) {
  Lines lines;
  size_t from = 0;
  for (size_t k = 0; k < n && lines.count < 64; ++k) {
    if (b[k] != '\n') continue;
    lines.start[lines.count] = from;
    lines.end[lines.count] = k > from && b[k - 1] == '\r' ? k - 1 : k;
    ++lines.count;
    from = k + 1;
  }
  return lines;
}

size_t Count(const uint8_t* b, size_t from, size_t to, uint8_t c) {
  size_t count = 0;
  for (size_t k = from; k < to; ++k) count += b[k] == c;
  return count;
}

// At least three whole lines with the same number (one or more) of one
// separator: comma, semicolon or tab; and fields, not prose: no line holds
// more spaces than fields.
bool IsTable(const uint8_t* b, const Lines& lines) {
  if (lines.count < 3) return false;
  static constexpr uint8_t kSeparators[] = {',', ';', '\t'};
  for (uint8_t sep : kSeparators) {
    const size_t first = Count(b, lines.start[0], lines.end[0], sep);
    if (first == 0) continue;
    bool same = true;
    for (size_t i = 0; i < lines.count && same; ++i) {
      same = Count(b, lines.start[i], lines.end[i], sep) == first &&
             Count(b, lines.start[i], lines.end[i], static_cast<uint8_t>(0x20)) <= first + 1;
    }
    if (same) return true;
  }
  return false;
}

// The first line that is neither blank nor a comment is a "[section]", and
// a "key=value" line follows.
bool IsSettings(const uint8_t* b, const Lines& lines) {
  size_t i = 0;
  for (; i < lines.count; ++i) {
    const size_t k = SkipSpace(b, lines.end[i], lines.start[i]);
    if (k < lines.end[i] && b[k] != ';' && b[k] != '#') break;
  }
  if (i == lines.count) return false;
  const size_t s = SkipSpace(b, lines.end[i], lines.start[i]);
  if (b[s] != '[' || b[lines.end[i] - 1] != ']' || lines.end[i] - s < 3) return false;
  for (++i; i < lines.count; ++i) {
    const size_t k = SkipSpace(b, lines.end[i], lines.start[i]);
    if (k >= lines.end[i] || b[k] == ';' || b[k] == '#') continue;
    for (size_t j = k + 1; j < lines.end[i]; ++j) {
      if (b[j] == '=') return true;
    }
    return false;
  }
  return false;
}

// True when the bytes hold a space, tab or line break: words, not a run of
// one printable byte or an encoded blob.
bool HasBreaks(const uint8_t* b, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (Space(b[k])) return true;
  }
  return false;
}

}  // namespace

// A sector of text (LooksLikeText): JSON when it opens an object or array,
// CSV when its lines are rows of one separator, INI when it opens a section
// with settings, plain text otherwise when it holds words.
FileTypeCode RecognisePlainText(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!LooksLikeText(bytes, length)) return kTypeNone;
  if (OpensJson(bytes, length)) return kTypeJson;
  if (!HasBreaks(bytes, length)) return kTypeNone;
  const Lines lines = WholeLines(bytes, length);
  if (IsTable(bytes, lines)) return kTypeCsv;
  if (IsSettings(bytes, lines)) return kTypeIni;
  return kTypeTxt;
}

}  // namespace aq
