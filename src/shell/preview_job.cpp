#include "shell/preview_job.h"

#include <QByteArray>
#include <QFile>
#include <vector>

#include "platform/errors.h"
#include "platform/user_folders.h"
#include "preview/bytes_as_characters.h"
#include "preview/document_kind.h"
#include "preview/document_view.h"
#include "preview/pdf_page.h"
#include "session/recovery_session.h"
#include "shell/picture_pane.h"

namespace aq::shell {
namespace {

QString PathText(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

QString ExtensionOf(const ScanRecord& record) {
  const std::string_view ext = NameExtension(record.Name());
  return QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size())).toLower();
}

PreviewContent Characters(PreviewContent c, const QString& path) {
  c.kind = PreviewContent::kText;
  c.text = preview::FileBytesAsCharacters(path);
  return c;
}

}  // namespace

PreviewContent MakePreview(RecoverySession& session, const ScanRecord& record,
                           const std::function<bool(int percent)>& percent, const preview::StopFlag& stop) {
  PreviewContent c;
  // Only as many bytes come into memory as the pane shows as characters.
  std::vector<uint8_t> memory(static_cast<size_t>(preview::kBytesShownAsCharacters));
  unsigned count = static_cast<unsigned>(memory.size());
  std::filesystem::path path;
  c.result = session.ExtractForPreview(record, path, memory.data(), &count, [&](int p) {
    return stop.stopped() || (percent && percent(p));
  });
  if (c.result == kCancelCode || stop.stopped()) {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
    return {};
  }
  c.file = path;
  const QString ext = ExtensionOf(record);
  const std::string name = path.filename().string();

  if (path.empty()) {
    // Memory: the bytes that came, as characters. A copy that failed before
    // any byte came says so instead of showing an empty pane.
    const QByteArray bytes(reinterpret_cast<const char*>(memory.data()),
                           static_cast<qsizetype>(std::min<size_t>(count, memory.size())));
    if (c.result != kOk && bytes.isEmpty()) {
      c.kind = PreviewContent::kUnreadable;
      return c;
    }
    c.kind = PreviewContent::kText;
    c.text = preview::BytesAsCharacters(bytes);
    return c;
  }
  if (c.result != kOk) {
    // The engine leaves no file behind a failed copy.
    c.kind = name == "tmp.jpg" ? PreviewContent::kPictureFailed : PreviewContent::kUnreadable;
    return c;
  }
  if (name == "tmp.avi") {
    c.kind = PreviewContent::kMedia;
    c.audio = ExtensionInList(ext.toStdString(), AudioTypeList);
    return c;
  }
  if (name == "tmp.jpg") {
    c.picture = ReadPicture(PathText(path));
    c.kind = c.picture.isNull() ? PreviewContent::kPictureFailed : PreviewContent::kPicture;
    return c;
  }
  // A document or an archive under its own name.
  const preview::DocumentKind kind = preview::DocumentKindFor(ext);
  if (kind == preview::DocumentKind::kPdf) {
    // The first page becomes the picture file of the scan-log folder.
    const QString jpg = PathText(ScanLogRoot() / "tmp.jpg");
    const int rc = preview::PdfFirstPageToFile(PathText(path), jpg, &stop);
    if (rc == kCancelCode || stop.stopped()) {
      PreviewContent stopped;
      stopped.file = c.file;
      return stopped;
    }
    if (rc != kOk) return Characters(c, PathText(path));
    c.picture = ReadPicture(jpg);
    c.kind = c.picture.isNull() ? PreviewContent::kPictureFailed : PreviewContent::kPicture;
    return c;
  }
  if (kind == preview::DocumentKind::kNone) return Characters(c, PathText(path));
  QString text;
  const int rc = preview::DocumentText(PathText(path), kind, text, &stop);
  if (rc == kCancelCode || stop.stopped()) {
    PreviewContent stopped;
    stopped.file = c.file;  // still to be deleted
    return stopped;
  }
  if (rc != kOk) return Characters(c, PathText(path));
  c.kind = PreviewContent::kText;
  c.text = text;
  c.grid = kind == preview::DocumentKind::kSpreadsheet;
  return c;
}

}  // namespace aq::shell
