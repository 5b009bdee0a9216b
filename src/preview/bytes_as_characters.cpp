/*
 * Turns the opening bytes of a buffer or file into Latin-1 text for display, one character per
 * byte, with zero bytes shown as dots and a break after every kCharactersPerLine characters.
 */
#include "preview/bytes_as_characters.h"

#include <QFile>

namespace aq::preview {

QString BytesAsCharacters(const QByteArray& bytes) {
  const qsizetype count = std::min(bytes.size(), kBytesShownAsCharacters);
  QString text;
  // Room for every byte, each inner line break and the closing one.
  text.reserve(count + count / kCharactersPerLine + 1);
  for (qsizetype i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text.append(byte == 0 ? QChar(u'.') : QChar(char16_t(byte)));
    if ((i + 1) % kCharactersPerLine == 0) text.append(u'\n');
  }
  // A byte 0x0A at the end is content, not the closing break.
  if (count == 0 || count % kCharactersPerLine != 0) text.append(u'\n');
  return text;
}

QString FileBytesAsCharacters(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return BytesAsCharacters(file.read(kBytesShownAsCharacters));
}

}  // namespace aq::preview
