// What the preview pane shows of one found file, made on the preview
// window's worker thread: the file is copied out of the medium through its
// engine (a preview file in the scan-log root folder, or its first bytes in
// memory), then read by the viewer its type calls for. Nothing here touches
// a widget: the main window shows the result once the worker is done.
#pragma once

#include <QImage>
#include <QString>
#include <filesystem>
#include <functional>

#include "engine/scan_record.h"
#include "preview/stop_flag.h"

namespace aq {
class RecoverySession;
}

namespace aq::shell {

struct PreviewContent {
  enum Kind {
    kNothing,        // stopped, or nothing to show
    kText,           // text: a document's text, a listing, bytes as characters
    kPicture,        // picture: a photo, or a PDF's first page
    kPictureFailed,  // a picture that does not decode (the pane says so)
    kMedia,          // file: a sound or a video, played in the pane
    kUnreadable,     // the file could not be read from the medium
  };
  Kind kind = kNothing;
  QString text;
  QImage picture;
  std::filesystem::path file;  // the preview file written, when one was
  bool audio = false;
  bool grid = false;           // text: a spreadsheet's cells, tab-separated rows
  int result = 0;              // the engine's answer to the copy
};

// Copies record out through session and reads it. percent(0..100) is
// called as the bytes come and answers true to stop; stop is also what the
// viewers look at. Runs on a worker thread; the session must not be used
// by another thread meanwhile.
PreviewContent MakePreview(RecoverySession& session, const ScanRecord& record,
                           const std::function<bool(int percent)>& percent, const preview::StopFlag& stop);

}  // namespace aq::shell
