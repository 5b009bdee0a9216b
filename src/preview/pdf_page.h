// The first page of a PDF as a picture, drawn in this process by poppler.
#pragma once

#include <QImage>
#include <QString>

namespace aq::preview {

// The longer side of the page picture, in pixels.
inline constexpr int kPdfPagePixels = 1200;

// Renders page 1 on white, antialiased, scaled so that its longer side is at
// most kPdfPagePixels whatever size the page claims. 0, or
// kErrInvalidParameter when the file is no readable PDF, is encrypted, or
// its page gives no picture.
int PdfFirstPage(const QString& path, QImage& picture);

// The same picture written as a JPEG to jpgOut (the preview's picture file).
// 0, kErrInvalidParameter when the page gives no picture, or the error of
// writing the file.
int PdfFirstPageToFile(const QString& path, const QString& jpgOut);

}  // namespace aq::preview
