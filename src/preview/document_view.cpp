#include "preview/document_view.h"

#include <QFile>
#include <QFileInfo>

#include "preview/archive_listing.h"
#include "preview/sheet_cells.h"
#include "preview/slide_text.h"
#include "preview/word_text.h"

namespace aq::preview {
namespace {

// Bytes of a .csv read; far more than ten rows of any sane sheet.
constexpr qint64 kMaxCsvBytes = 1024 * 1024;
// Bytes of a calendar or contact card read to show its opening.
constexpr qint64 kMaxCardBytes = 64 * 1024;
// Characters of the old presentation format's text kept.
constexpr qsizetype kMaxPptChars = 64 * 1024;

bool OneOf(QStringView value, std::initializer_list<const char16_t*> items) {
  for (const char16_t* item : items) {
    if (value == QStringView(item)) return true;
  }
  return false;
}

// A helper program's output as text; nothing to show counts as a failure,
// so the preview falls back to the bytes instead of an empty pane.
int RunTool(const ToolRunner& tools, const QString& program, const QString& path, QString& text,
            const StopFlag* stop, const QStringList& more = {}) {
  QByteArray output;
  const int rc = tools.run(program, QStringList{QStringLiteral("-d"), QStringLiteral("utf-8")} + more, path, output, stop);
  if (rc != kOk) return rc;
  text = QString::fromUtf8(output);
  if (text.trimmed().isEmpty()) return kErrInvalidParameter;
  return kOk;
}

int ReadStart(const QString& path, qint64 maxBytes, QString& text) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return kErrInvalidParameter;
  QByteArray bytes = file.read(maxBytes);
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  text = QString::fromUtf8(bytes);
  return kOk;
}

int WordText(const QString& path, QStringView extension, QString& text, const StopFlag* stop,
             const ToolRunner& tools) {
  int rc = kErrInvalidParameter;
  if (OneOf(extension, {u"docx", u"dotx", u"docm", u"dotm"})) {
    rc = DocxText(path, kWordPreviewChars, text, stop);
  } else if (extension == u"odt") {
    rc = OdtText(path, kWordPreviewChars, text, stop);
  } else if (OneOf(extension, {u"doc", u"dot", u"rtf"})) {
    // -w: paragraphs on one line each, as the XML formats give them.
    rc = RunTool(tools, QStringLiteral("catdoc"), path, text, stop, {QStringLiteral("-w")});
  }
  if (rc == kOk) CutText(text, kWordPreviewChars);
  return rc;
}

int PresentationText(const QString& path, QStringView extension, QString& text, const StopFlag* stop,
                     const ToolRunner& tools) {
  if (OneOf(extension, {u"pptx", u"pptm", u"ppsx", u"ppsm"})) return PptxText(path, kPresentationSlides, text, stop);
  if (extension == u"odp") return OdpText(path, kPresentationSlides, text, stop);
  if (OneOf(extension, {u"ppt", u"pps"})) {
    const int rc = RunTool(tools, QStringLiteral("catppt"), path, text, stop);
    if (rc == kOk) CutText(text, kMaxPptChars);
    return rc;
  }
  return kErrInvalidParameter;
}

int SpreadsheetText(const QString& path, QStringView extension, QString& text, const StopFlag* stop,
                    const ToolRunner& tools) {
  CellWindow window(kSheetRows, kSheetColumns);
  int rc = kErrInvalidParameter;
  if (OneOf(extension, {u"xlsx", u"xlsm"})) {
    rc = XlsxCells(path, window, stop);
  } else if (extension == u"ods") {
    rc = OdsCells(path, window, stop);
  } else if (extension == u"csv") {
    QString csv;
    rc = ReadStart(path, kMaxCsvBytes, csv);
    if (rc == kOk) CsvCells(csv, window);
  } else if (extension == u"xls") {
    QString csv;
    rc = RunTool(tools, QStringLiteral("xls2csv"), path, csv, stop);
    // xls2csv ends each sheet with a form feed; the first sheet is shown.
    if (rc == kOk) CsvCells(QStringView(csv).left(csv.indexOf(u'\f')), window);
  } else if (OneOf(extension, {u"ics", u"vcf"})) {
    // Calendars and contact cards are text: their opening is shown.
    rc = ReadStart(path, kMaxCardBytes, text);
    if (rc == kOk) CutText(text, kWordPreviewChars);
    return rc;
  }
  if (rc == kOk) text = window.text();
  return rc;
}

}  // namespace

int DocumentText(const QString& path, DocumentKind kind, QString& text, const StopFlag* stop) {
  return DocumentText(path, kind, text, stop, ToolRunner(ToolFolder(), CurrentToolLimits()));
}

int DocumentText(const QString& path, DocumentKind kind, QString& text, const StopFlag* stop,
                 const ToolRunner& tools) {
  text.clear();
  if (!QFileInfo(path).isFile()) return kErrInvalidParameter;
  const QString extension = QFileInfo(path).suffix().toLower();
  int rc = kErrInvalidParameter;
  switch (kind) {
    case DocumentKind::kWord:
      rc = WordText(path, extension, text, stop, tools);
      break;
    case DocumentKind::kPresentation:
      rc = PresentationText(path, extension, text, stop, tools);
      break;
    case DocumentKind::kSpreadsheet:
      rc = SpreadsheetText(path, extension, text, stop, tools);
      break;
    case DocumentKind::kArchive:
      rc = ArchiveListing(path, text, stop);
      break;
    case DocumentKind::kPdf:
    case DocumentKind::kNone:
      break;
  }
  if (rc != kOk) text.clear();
  return rc;
}

}  // namespace aq::preview
