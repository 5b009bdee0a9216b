#include "shell/picture_pane.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>

namespace aq::shell {
namespace {

// A found picture may claim any size in its header; a picture larger than
// this is not decoded for the pane (it would take gigabytes of memory).
constexpr qint64 kMaxPixels = 100'000'000;

QImage OnWhite(const QImage& image) {
  // A picture that decodes to nothing, or to a dot, was not a picture.
  if (image.isNull() || (image.width() <= 2 && image.height() <= 2)) return {};
  // Transparent parts show white, as on paper.
  QImage shown(image.size(), QImage::Format_RGB32);
  shown.fill(Qt::white);
  QPainter p(&shown);
  p.drawImage(0, 0, image);
  return shown;
}

QImage Read(QImageReader& reader, int maxSide) {
  reader.setAutoTransform(true);  // photos stand the way the camera held them
  const QSize size = reader.size();
  if (size.isValid() && qint64(size.width()) * size.height() > kMaxPixels) return {};
  if (maxSide > 0 && size.isValid() && (size.width() > maxSide || size.height() > maxSide)) {
    reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  if (maxSide > 0 && !image.isNull() && (image.width() > maxSide || image.height() > maxSide)) {
    image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return OnWhite(image);
}

}  // namespace

QImage ReadPicture(const QString& path) {
  QImageReader reader(path);
  return Read(reader, 0);
}

QImage ReadPictureScaled(const QString& path, int maxSide) {
  QImageReader reader(path);
  return Read(reader, maxSide);
}

QImage ReadPictureScaled(const QByteArray& bytes, int maxSide) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return Read(reader, maxSide);
}

bool InsertPicture(QTextEdit* pane, const QString& path) { return InsertPicture(pane, ReadPicture(path)); }

bool InsertPicture(QTextEdit* pane, const QImage& shown) {
  if (shown.isNull()) return false;
  static int serial = 0;
  const QUrl name(QStringLiteral("picture://%1").arg(++serial));
  pane->document()->addResource(QTextDocument::ImageResource, name, shown);
  QTextImageFormat format;
  format.setName(name.toString());
  // A photo larger than the pane is drawn as wide as the pane; the pane's
  // picture keeps every pixel.
  const int room = std::max(64, pane->viewport()->width() - 2 * int(pane->document()->documentMargin()) - 4);
  const double scale = shown.width() > room ? double(room) / shown.width() : 1.0;
  format.setWidth(shown.width() * scale);
  format.setHeight(shown.height() * scale);
  pane->textCursor().insertImage(format);
  return true;
}

}  // namespace aq::shell
