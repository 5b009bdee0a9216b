// Which viewer a found file goes to, by its extension.
#pragma once

#include <QStringView>

namespace aq::preview {

enum class DocumentKind { kNone, kWord, kPresentation, kSpreadsheet, kPdf, kArchive };

// The viewer for an extension (lower case, without the dot). The lists are
// tried in the order Word, presentation, spreadsheet, PDF, archive, and an
// extension must equal an item: "oc" or "p" selects nothing.
DocumentKind DocumentKindFor(QStringView extension);

}  // namespace aq::preview
