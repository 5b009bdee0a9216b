#include "preview/pdf_page.h"

#include <poppler-qt6.h>

#include <QImageWriter>
#include <memory>
#include <mutex>

#include "platform/errors.h"

namespace aq::preview {
namespace {

// Resolution bounds, dots per inch: a page claiming to be a few points wide
// is not blown up without end.
constexpr double kMinDpi = 1.0;
constexpr double kMaxDpi = 300.0;

// poppler's complaints about a damaged file would go to the program's
// standard error; the preview's answer to them is its fallback.
void QuietPoppler() {
  static std::once_flag once;
  std::call_once(once, [] { Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant()); });
}

}  // namespace

int PdfFirstPage(const QString& path, QImage& picture) {
  picture = QImage();
  QuietPoppler();
  std::unique_ptr<Poppler::Document> document = Poppler::Document::load(path);
  if (!document || document->isLocked() || document->numPages() < 1) return kErrInvalidParameter;
  document->setRenderHint(Poppler::Document::Antialiasing, true);
  document->setRenderHint(Poppler::Document::TextAntialiasing, true);
  document->setPaperColor(Qt::white);
  std::unique_ptr<Poppler::Page> page = document->page(0);
  if (!page) return kErrInvalidParameter;
  // Points, 72 to the inch; the picture is sized from them before anything is drawn.
  const QSizeF points = page->pageSizeF();
  const double longer = std::max(points.width(), points.height());
  if (!(longer > 0.0)) return kErrInvalidParameter;
  const double dpi = std::clamp(72.0 * kPdfPagePixels / longer, kMinDpi, kMaxDpi);
  // At the lowest resolution a page may still claim an absurd size; draw only
  // the part that fits the picture.
  const int width = static_cast<int>(std::min<double>(kPdfPagePixels, points.width() * dpi / 72.0 + 0.5));
  const int height = static_cast<int>(std::min<double>(kPdfPagePixels, points.height() * dpi / 72.0 + 0.5));
  if (width < 1 || height < 1) return kErrInvalidParameter;
  picture = page->renderToImage(dpi, dpi, 0, 0, width, height);
  if (picture.isNull()) return kErrInvalidParameter;
  return kOk;
}

int PdfFirstPageToFile(const QString& path, const QString& jpgOut) {
  QImage picture;
  if (const int rc = PdfFirstPage(path, picture); rc != kOk) return rc;
  QImageWriter writer(jpgOut, "jpg");
  writer.setQuality(90);
  if (!writer.write(picture)) {
    return writer.error() == QImageWriter::DeviceError ? kErrWriteFault : kErrInvalidParameter;
  }
  return kOk;
}

}  // namespace aq::preview
