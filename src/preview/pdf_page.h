// The first page of a PDF as a picture, drawn in this process by poppler.
#pragma once

#include <QImage>
#include <QString>

#include "preview/stop_flag.h"

namespace aq::preview {

// The longer side of the page picture, in pixels.
inline constexpr int kPdfPagePixels = 1200;
// Drawing the page is given up after this long: poppler draws in our own
// process, and a page built to take forever must not hold the preview.
inline constexpr int kPdfRenderLimitMs = 10000;

// Renders page 1 on white, antialiased, scaled so that its longer side is at
// most kPdfPagePixels whatever size the page claims. 0, or
// kErrInvalidParameter when the file is no readable PDF, is encrypted, or
// its page gives no picture; kErrToolTimedOut when drawing outran
// kPdfRenderLimitMs; kCancelCode when stopped while drawing.
int PdfFirstPage(const QString& path, QImage& picture, const StopFlag* stop = nullptr);

// The same picture written as a JPEG to jpgOut (the preview's picture file).
// 0, kErrInvalidParameter when the page gives no picture, or the error of
// writing the file.
int PdfFirstPageToFile(const QString& path, const QString& jpgOut, const StopFlag* stop = nullptr);

}  // namespace aq::preview
