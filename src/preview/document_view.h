// The text a document preview shows: the opening of a Word-processing file,
// the shapes' texts of the first slides, the first cells of a spreadsheet,
// the listing of an archive. Runs on the preview's worker thread; every call
// is bounded in time and memory and may be stopped through its StopFlag.
#pragma once

#include <QString>
#include <QStringView>

#include "preview/document_kind.h"
#include "preview/stop_flag.h"
#include "preview/tool_runner.h"

namespace aq::preview {

// Characters of a Word-processing document shown.
inline constexpr qsizetype kWordPreviewChars = 2048;
// Slides of a presentation shown.
inline constexpr int kPresentationSlides = 20;
// Rows and columns of a spreadsheet shown, from the top left of its used range.
inline constexpr int kSheetRows = 10;
inline constexpr int kSheetColumns = 10;

// Puts into `text` what the preview shows of the file at `path` for `kind`
// (the extension of `path` chooses the format inside the kind). 0 on
// success; kErrInvalidParameter (87) when the file cannot be read this way,
// or for the old binary formats the helper program's failure
// (kErrFileNotFound: no such program, kErrToolTimedOut); on any of these the
// caller shows the file's bytes as characters. kCancelCode when stopped.
// kPdf has no text: PdfFirstPage gives its picture.
//
// Word: the first kWordPreviewChars characters, paragraphs as lines.
// Presentation: the text of each shape of the first kPresentationSlides
// slides, each followed by a line break.
// Spreadsheet: up to kSheetRows x kSheetColumns cells, a tab between the
// cells of a row, a line break after each row.
// Archive: one line "size  date  name" per entry (ArchiveListing).
int DocumentText(const QString& path, DocumentKind kind, QString& text, const StopFlag* stop);
// The same, with the helper programs for the old binary formats run through `tools`.
int DocumentText(const QString& path, DocumentKind kind, QString& text, const StopFlag* stop,
                 const ToolRunner& tools);

}  // namespace aq::preview
