// The fallback of every preview: the first bytes of a file as characters.
#pragma once

#include <QByteArray>
#include <QString>

namespace aq::preview {

// How many bytes are shown. More characters than this in one text pane make
// the window stall while it lays them out.
inline constexpr qsizetype kBytesShownAsCharacters = 8192;
// A line break after every this many characters.
inline constexpr qsizetype kCharactersPerLine = 1024;

// The first kBytesShownAsCharacters bytes, each byte the character of the
// same value (Latin-1), a zero byte ".", a line break after every
// kCharactersPerLine characters; the text always ends with one line break.
QString BytesAsCharacters(const QByteArray& bytes);

// The same for the first bytes of a file; an unreadable file gives an empty text.
QString FileBytesAsCharacters(const QString& path);

}  // namespace aq::preview
