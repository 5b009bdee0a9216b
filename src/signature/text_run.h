// What counts as text for the text family (HTML, XML, RTF, JSON, CSV, INI,
// plain text), and the length rule they share: a text file ends at the first
// byte that is not text (the zeros after its end, or whatever follows it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

struct CarveContext;

// Text is either UTF-8 or Latin-1; which one a file is in is decided by its
// first sector.
enum class TextEncoding { kUtf8, kLatin1 };

// The encoding of a first sector: UTF-8 when every byte at or above 0x80
// belongs to a well-formed UTF-8 sequence (one cut by the sector's end
// included), else Latin-1.
TextEncoding EncodingOf(const uint8_t* data, size_t length);

// How many bytes from the start of data are text: tab, line feed, form feed,
// carriage return and 0x20-0x7E, plus well-formed UTF-8 sequences (one cut
// by the end of data counts) or, in Latin-1, the letters 0xA0-0xFF.
size_t TextRun(const uint8_t* data, size_t length, TextEncoding encoding);

// True when a sector reads as the start of a text file: text from its first
// byte to its end, or to a zero byte that only zeros follow (a file shorter
// than a sector); at least 16 bytes of it; and in Latin-1, three in four of
// them plain ASCII.
bool LooksLikeText(const uint8_t* sector, size_t length);

// The length rule of text: the first byte that is not text (in the
// encoding of the header sector) ends the file, looked for in the header
// sector and then in a walk of at most 128 MiB that stops at the next file.
uint64_t TextEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);

}  // namespace aq
