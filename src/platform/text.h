// Text conversion: names on media are UTF-16 (NTFS, FAT long names) or code
// page 437 (FAT short names); inside the system every name is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace aq {

// UTF-16 (little-endian code units) to UTF-8. Unpaired surrogates become
// U+FFFD so that a hostile name still yields valid UTF-8.
std::string Utf16ToUtf8(std::u16string_view in);
// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view in);
// Code page 437 bytes (FAT short names >= 0x80) to UTF-8.
std::string Cp437ToUtf8(std::string_view in);
// True when the text is valid UTF-8.
bool IsValidUtf8(std::string_view in);
// Copies text into a fixed field of capacity bytes (NUL included), cut at a
// character boundary; the field is NUL-padded.
void CopyToField(std::string_view text, char* field, size_t capacity);
// The text of a NUL-terminated field of at most capacity bytes.
std::string FieldText(const char* field, size_t capacity);
// ASCII-only lower case (extensions, pattern lists).
std::string AsciiLower(std::string_view in);

// A name read from a medium, made safe to be one path component: "/", NUL
// and control characters are replaced by "_", "." and ".." are renamed, an
// empty name becomes "_", and a name longer than 255 bytes is shortened as
// NumberedName does, so that it keeps its extension (and its category).
// Never contains a path separator.
std::string MakeSafeName(std::string_view name);

// The longest start of text of at most maxBytes that cuts no UTF-8
// character in two.
std::string_view CutAtCharacter(std::string_view text, size_t maxBytes);

// The n-th name a file or folder tries when its own name is taken: name
// itself for n = 0, else "<base>(n)<ext>", where ext begins at the last "."
// that is not the name's first character ("photo(1).jpg", "a.tar(1).gz",
// "README(1)"). tail is appended after the extension (".partial"). The result
// fits in limit bytes: the base is shortened first, keeping at least one
// character, then the extension from its end; tail and "(n)" are kept whole.
std::string NumberedName(std::string_view name, unsigned n, std::string_view tail = {}, size_t limit = 255);

// The size and duration texts both front ends show: "1.50 GB", "2 Min 5
// Sec", ... The desktop program passes the words of its current language.
struct UnitWords {
  std::string bytes = "Bytes", hour = "Hour", min = "Min", sec = "Sec";
};
std::string FormatSize(int64_t bytes, const UnitWords& words = {});
std::string FormatDuration(int64_t seconds, const UnitWords& words = {});

}  // namespace aq
