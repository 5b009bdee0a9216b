// A forward-only reader of the entries of an archive through libarchive: the
// ZIP containers of office documents, and every archive the listing shows.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>
#include <functional>

#include "preview/stop_flag.h"

struct archive;

namespace aq::preview {

// The end of the archive (not an error).
inline constexpr int kEndOfArchive = -1;
// An XML part larger than this, unpacked, is not read: a few kilobytes of
// ZIP can claim gigabytes.
inline constexpr qint64 kMaxXmlPartBytes = 64LL * 1024 * 1024;

struct ArchiveEntryInfo {
  QString name;          // made safe to show: invalid UTF-8 and control characters replaced
  qint64 sizeBytes = -1;  // -1 when the archive does not say
  qint64 mtime = 0;       // seconds since 1970, when hasMtime
  bool hasMtime = false;
  bool isDirectory = false;
};

class ArchiveReader {
 public:
  enum class Formats { kZip, kAny };

  ArchiveReader() = default;
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // 0, or kErrInvalidParameter when the file is no archive of these formats.
  // kAny also takes a single compressed stream (.gz, .bz2, .xz) as an
  // archive of one member.
  int open(const QString& path, Formats formats);
  // 0 with the next entry, kEndOfArchive, or kErrInvalidParameter on damage.
  int next(ArchiveEntryInfo& info);
  // The next block of the current entry: 0 with an empty block at its end,
  // kErrInvalidParameter when it cannot be unpacked (damaged, encrypted).
  int read(QByteArray& block);
  // The archive is one compressed stream, not a container.
  bool isSingleStream() const { return singleStream_; }

 private:
  archive* archive_ = nullptr;
  bool singleStream_ = false;
};

// Replaces what must not reach a text pane in a name read from an archive:
// invalid UTF-8, control characters and bidirectional overrides become U+FFFD.
QString SafeEntryName(const QByteArray& raw);

// What an XML handler sees: the reader at the current token, and the local
// names of the open elements (for a start or end element, its own name last).
using XmlHandler = std::function<bool(QXmlStreamReader& xml, const QStringList& openElements)>;

// The value of the current element's attribute with this local name,
// whatever its prefix; empty when it has none.
QString AttributeValue(const QXmlStreamReader& xml, QStringView localName);

// Reads the current entry as XML block by block and gives each token to
// `handler` until the document ends or the handler returns false. 0, or
// kErrInvalidParameter when the part is larger than kMaxXmlPartBytes, not
// well-formed or nested too deep, or kCancelCode.
int ParseEntryXml(ArchiveReader& archive, const StopFlag* stop, const XmlHandler& handler);

// Opens the ZIP at zipPath and parses every entry for which `select` gives a
// handler. 0 when at least one was parsed, kErrInvalidParameter when none was
// found or one could not be read, kCancelCode.
int ParseZipXml(const QString& zipPath, const std::function<XmlHandler(const QString& entryName)>& select,
                const StopFlag* stop);

}  // namespace aq::preview
