// Pictures in the preview pane: a picture file shown at its natural size on
// white, inserted where the pane's cursor is. The caller learns whether the
// picture could be read, so that it can say so instead of showing nothing.
#pragma once

#include <QString>

class QTextEdit;

namespace aq::shell {

// true when the picture was read and inserted; false (the pane unchanged)
// when the file is missing or does not decode.
bool InsertPicture(QTextEdit* pane, const QString& path);

}  // namespace aq::shell
