#include "preview/archive_listing.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimeZone>

#include "preview/archive_reader.h"

namespace aq::preview {
namespace {

// Entries looked at before the count of the rest gives up: walking the
// headers of a solid or compressed archive costs unpacking it.
constexpr qint64 kMaxCountedEntries = 10'000'000;
// Bytes of a single compressed stream unpacked to learn its size.
constexpr qint64 kMaxStreamBytesCounted = 256LL * 1024 * 1024;

// Local time through one parsed zone: converting through the C library
// looks at /etc/localtime again for every entry, which made the listing of
// ten thousand entries twice as slow.
QString Line(const QTimeZone& zone, qint64 sizeBytes, bool sizeKnown, bool hasTime, qint64 mtime,
             const QString& name) {
  const QString size = sizeKnown ? QString::number(sizeBytes) : QStringLiteral("?");
  const QString date = hasTime ? QDateTime::fromSecsSinceEpoch(mtime, zone).toString(QStringLiteral("yyyy-MM-dd hh:mm"))
                               : QStringLiteral("----------------");
  return QStringLiteral("%1  %2  %3\n").arg(size, 12).arg(date, name);
}

// The unpacked size of a single compressed stream, which its header does not
// give: read through it (bounded, stoppable).
int StreamSize(ArchiveReader& archive, const StopFlag* stop, qint64& sizeBytes, bool& known) {
  sizeBytes = 0;
  known = false;
  QByteArray block;
  for (;;) {
    if (Stopped(stop)) return kCancelCode;
    if (const int rc = archive.read(block); rc != kOk) return rc;
    if (block.isEmpty()) break;
    sizeBytes += block.size();
    if (sizeBytes > kMaxStreamBytesCounted) return kOk;
  }
  known = true;
  return kOk;
}

}  // namespace

int ArchiveListing(const QString& path, QString& text, const StopFlag* stop) {
  text.clear();
  ArchiveReader archive;
  if (const int rc = archive.open(path, ArchiveReader::Formats::kAny); rc != kOk) return rc;
  const QTimeZone zone = QTimeZone::systemTimeZone();
  qint64 listed = 0;
  qint64 more = 0;
  bool damaged = false;
  ArchiveEntryInfo info;
  for (qint64 step = 0; step < kMaxCountedEntries; ++step) {
    if (Stopped(stop)) return kCancelCode;
    const int rc = archive.next(info);
    if (rc == kEndOfArchive) break;
    if (rc != kOk) {
      damaged = true;
      break;
    }
    if (listed >= kMaxListedEntries || text.size() >= kMaxListingChars) {
      ++more;
      continue;
    }
    qint64 size = info.sizeBytes;
    bool sizeKnown = size >= 0;
    QString name = info.name;
    if (archive.isSingleStream()) {
      // The member of a .gz or .bz2 is the file without that extension.
      name = QFileInfo(path).completeBaseName();
      if (const int sized = StreamSize(archive, stop, size, sizeKnown); sized == kCancelCode) return sized;
    }
    if (info.isDirectory && !name.endsWith(u'/')) name.append(u'/');
    text.append(Line(zone, size, sizeKnown, info.hasMtime, info.mtime, name));
    ++listed;
  }
  if (listed == 0) return kErrInvalidParameter;
  if (more > 0) text.append(QStringLiteral("... and %1 more entries\n").arg(more));
  if (damaged) text.append(QStringLiteral("... the rest of the archive cannot be read\n"));
  return kOk;
}

}  // namespace aq::preview
