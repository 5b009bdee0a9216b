// The shapes' texts of the first slides of the XML presentation formats.
#pragma once

#include <QString>

#include "preview/stop_flag.h"

namespace aq::preview {

// ppt/slides/slide1.xml .. slide<maxSlides>.xml of a .pptx/.pptm/.ppsx/.ppsm
// in slide order: the text of each shape that holds a text body, its
// paragraphs on lines of their own, followed by a line break.
int PptxText(const QString& path, int maxSlides, QString& text, const StopFlag* stop);
// The first maxSlides <draw:page> of an .odp's content.xml, the same way.
int OdpText(const QString& path, int maxSlides, QString& text, const StopFlag* stop);

}  // namespace aq::preview
