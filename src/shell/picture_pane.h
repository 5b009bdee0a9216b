// Pictures in the preview pane: a picture file shown on white, inserted where
// the pane's cursor is, as large as it is or as wide as the pane when it is
// wider. The caller learns whether the picture could be read, so that it
// can say so instead of showing nothing.
#pragma once

#include <QImage>
#include <QString>

class QTextEdit;

namespace aq::shell {

// The picture of a file on white, ready for the pane; null when the file is
// missing, does not decode, or claims more pixels than a pane can take. Any
// thread (the preview's worker decodes, the pane only shows).
QImage ReadPicture(const QString& path);
// The same, read at most maxSide pixels on its longer side (thumbnails): a
// JPEG is decoded at the smaller size directly.
QImage ReadPictureScaled(const QString& path, int maxSide);
QImage ReadPictureScaled(const QByteArray& bytes, int maxSide);

// true when the picture was read and inserted; false (the pane unchanged)
// when the file is missing or does not decode.
bool InsertPicture(QTextEdit* pane, const QString& path);
// Inserts a picture already read (null: false, the pane unchanged).
bool InsertPicture(QTextEdit* pane, const QImage& picture);

}  // namespace aq::shell
