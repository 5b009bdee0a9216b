// HTML pages and XML documents: text that opens with their declaration.
#include <cstring>

#include "signature/recognisers.h"
#include "signature/text_run.h"

namespace aq {
namespace {

// Where a document's first markup starts: after a UTF-8 byte-order mark and
// up to 64 bytes of white space; length when there is none in that reach.
size_t MarkupStart(const uint8_t* bytes, size_t length) {
  size_t k = 0;
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) k = 3;
  const size_t reach = k + 64;
  while (k < length && k < reach && (bytes[k] == ' ' || bytes[k] == '\t' || bytes[k] == '\r' || bytes[k] == '\n')) ++k;
  return k;
}

// True when text (lower case) stands at off, compared without ASCII case.
bool HasFolded(const uint8_t* bytes, size_t length, size_t off, const char* text) {
  const size_t n = std::strlen(text);
  if (off > length || n > length - off) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = bytes[off + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    if (c != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

}  // namespace

// "<!DOCTYPE html" or "<html" (any case), followed by a space or ">", at the
// start of a sector of text.
FileTypeCode RecogniseHtml(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const size_t at = MarkupStart(bytes, length);
  const bool open = HasFolded(bytes, length, at, "<!doctype html") || HasFolded(bytes, length, at, "<html");
  if (!open) return kTypeNone;
  return LooksLikeText(bytes, length) ? kTypeHtml : kTypeNone;
}

// "<?xml" and white space: the XML declaration, at the start of a sector of
// text.
FileTypeCode RecogniseXml(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const size_t at = MarkupStart(bytes, length);
  if (!HasFolded(bytes, length, at, "<?xml") || at + 5 >= length) return kTypeNone;
  const uint8_t after = bytes[at + 5];
  if (after != ' ' && after != '\t' && after != '\r' && after != '\n') return kTypeNone;
  return LooksLikeText(bytes, length) ? kTypeXml : kTypeNone;
}

}  // namespace aq
