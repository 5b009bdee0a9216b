#include "shell/picture_pane.h"

#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>

namespace aq::shell {
namespace {

// A found picture may claim any size in its header; a picture larger than
// this is not decoded for the pane (it would take gigabytes of memory).
constexpr qint64 kMaxPixels = 100'000'000;

}  // namespace

bool InsertPicture(QTextEdit* pane, const QString& path) {
  QImageReader reader(path);
  const QSize size = reader.size();
  if (size.isValid() && qint64(size.width()) * size.height() > kMaxPixels) return false;
  QImage image = reader.read();
  // A picture that decodes to nothing, or to a dot, was not a picture.
  if (image.isNull() || (image.width() <= 2 && image.height() <= 2)) return false;
  // Transparent parts show white, as on paper.
  QImage shown(image.size(), QImage::Format_RGB32);
  shown.fill(Qt::white);
  {
    QPainter p(&shown);
    p.drawImage(0, 0, image);
  }
  static int serial = 0;
  const QUrl name(QStringLiteral("picture://%1").arg(++serial));
  pane->document()->addResource(QTextDocument::ImageResource, name, shown);
  QTextImageFormat format;
  format.setName(name.toString());
  format.setWidth(shown.width());
  format.setHeight(shown.height());
  pane->textCursor().insertImage(format);
  return true;
}

}  // namespace aq::shell
