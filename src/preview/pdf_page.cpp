#include "preview/pdf_page.h"

#include <poppler-qt6.h>

#include <QDeadlineTimer>
#include <QImageWriter>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "preview/tool_runner.h"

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

// What poppler's abort question looks at while it draws.
struct RenderWatch {
  const StopFlag* stop;
  QDeadlineTimer deadline;
  bool stopped = false;
  bool timedOut = false;
};

bool ShouldAbort(const QVariant& payload) {
  auto* watch = static_cast<RenderWatch*>(payload.value<void*>());
  watch->stopped = Stopped(watch->stop);
  watch->timedOut = watch->deadline.hasExpired();
  return watch->stopped || watch->timedOut;
}

}  // namespace

int PdfFirstPage(const QString& path, QImage& picture, const StopFlag* stop) {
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
  if (Stopped(stop)) return kCancelCode;
  RenderWatch watch{stop, QDeadlineTimer(kPdfRenderLimitMs)};
  picture = page->renderToImage(dpi, dpi, 0, 0, width, height, Poppler::Page::Rotate0, nullptr, nullptr, &ShouldAbort,
                                QVariant::fromValue(static_cast<void*>(&watch)));
  if (watch.stopped || watch.timedOut) {
    picture = QImage();
    return watch.stopped ? kCancelCode : kErrToolTimedOut;
  }
  if (picture.isNull()) return kErrInvalidParameter;
  return kOk;
}

int PdfFirstPageToFile(const QString& path, const QString& jpgOut, const StopFlag* stop) {
  QImage picture;
  if (const int rc = PdfFirstPage(path, picture, stop); rc != kOk) return rc;
  QImageWriter writer(jpgOut, "jpg");
  writer.setQuality(90);
  if (!writer.write(picture)) {
    return writer.error() == QImageWriter::DeviceError ? kErrWriteFault : kErrInvalidParameter;
  }
  return kOk;
}

}  // namespace aq::preview
