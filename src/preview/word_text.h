// The opening text of the XML Word-processing formats.
#pragma once

#include <QString>

#include "preview/stop_flag.h"

namespace aq::preview {

// word/document.xml of a .docx/.docm/.dotx/.dotm: paragraphs as lines, tabs
// and breaks kept, at most maxChars characters. 0, kErrInvalidParameter, kCancelCode.
int DocxText(const QString& path, qsizetype maxChars, QString& text, const StopFlag* stop);
// content.xml of an .odt, the same way.
int OdtText(const QString& path, qsizetype maxChars, QString& text, const StopFlag* stop);

// Cuts text to at most maxChars characters without splitting a surrogate pair.
void CutText(QString& text, qsizetype maxChars);

}  // namespace aq::preview
