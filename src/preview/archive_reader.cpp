/*
 * Wraps a forward-only libarchive handle. open chooses the formats, next reads each header into an
 * ArchiveEntryInfo with a name safe to show, and read pulls the current entry's data in 64 KiB
 * blocks. ParseEntryXml feeds those blocks to an incremental QXmlStreamReader and gives each token
 * to a handler, within byte, token and depth limits. ParseZipXml runs it over each ZIP entry a
 * selector picks. Calls go open, then next, then read for that entry.
 */
#include "preview/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <QFile>

namespace aq::preview {
namespace {

constexpr size_t kBlockBytes = 64 * 1024;
// Tokens of one XML part; far more than any real part of kMaxXmlPartBytes has.
constexpr qint64 kMaxXmlTokens = 32LL * 1024 * 1024;
// Nesting of one XML part; real documents stay below a hundred.
constexpr qsizetype kMaxXmlDepth = 512;
// Longest name shown for an entry.
constexpr qsizetype kMaxNameChars = 1024;

// Covers the C0 and C1 controls, the line and paragraph separators, the bidirectional embeddings,
// overrides and isolates, and the byte order mark.
bool MustReplace(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

QString SafeEntryName(const QByteArray& raw) {
  // Invalid sequences become U+FFFD here.
  const QString decoded = QString::fromUtf8(raw.left(kMaxNameChars * 4));
  QString safe;
  safe.reserve(std::min(decoded.size(), kMaxNameChars));
  // toUcs4 joins surrogate pairs, so a character above U+FFFF is checked and appended whole; the
  // loop stops once the result reaches kMaxNameChars UTF-16 units.
  for (char32_t c : decoded.toUcs4()) {
    if (safe.size() >= kMaxNameChars) break;
    if (MustReplace(c)) c = 0xFFFD;
    safe.append(QString::fromUcs4(&c, 1));
  }
  return safe;
}

ArchiveReader::~ArchiveReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

int ArchiveReader::open(const QString& path, Formats formats) {
  if (archive_ != nullptr) archive_read_free(archive_);
  archive_ = archive_read_new();
  if (archive_ == nullptr) return kErrNotEnoughMemory;
  if (formats == Formats::kZip) {
    archive_read_support_format_zip(archive_);
  } else {
    archive_read_support_filter_all(archive_);
    archive_read_support_format_all(archive_);
    // The raw format lets a lone compressed stream read as one entry; next then rejects a raw
    // entry that has no decompression filter.
    archive_read_support_format_raw(archive_);
  }
  const QByteArray name = QFile::encodeName(path);
  if (archive_read_open_filename(archive_, name.constData(), kBlockBytes) != ARCHIVE_OK) return kErrInvalidParameter;
  return kOk;
}

int ArchiveReader::next(ArchiveEntryInfo& info) {
  if (archive_ == nullptr) return kErrInvalidParameter;
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(archive_, &entry);
  if (rc == ARCHIVE_EOF) return kEndOfArchive;
  // ARCHIVE_WARN still gives a usable header, so only worse codes count as damage.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return kErrInvalidParameter;
  if (archive_format(archive_) == ARCHIVE_FORMAT_RAW) {
    // A file that is no archive at all also reads as one raw entry; only a
    // compressed stream is taken as an archive of one member.
    if (archive_filter_count(archive_) < 2) return kErrInvalidParameter;
    singleStream_ = true;
  }
  const char* utf8 = archive_entry_pathname_utf8(entry);
  // Uses the stored bytes when libarchive cannot give UTF-8, and an empty name when neither
  // exists.
  const char* raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
  info.name = SafeEntryName(QByteArray(raw != nullptr ? raw : ""));
  info.sizeBytes = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
  info.hasMtime = archive_entry_mtime_is_set(entry) != 0;
  info.mtime = info.hasMtime ? archive_entry_mtime(entry) : 0;
  info.isDirectory = archive_entry_filetype(entry) == AE_IFDIR;
  return kOk;
}

int ArchiveReader::read(QByteArray& block) {
  if (archive_ == nullptr) return kErrInvalidParameter;
  // Sized up front so libarchive writes straight into the block, then shrunk to the count read;
  // zero bytes leave an empty block, which marks the end of the entry.
  block.resize(kBlockBytes);
  const la_ssize_t got = archive_read_data(archive_, block.data(), kBlockBytes);
  if (got < 0) {
    block.clear();
    return kErrInvalidParameter;
  }
  block.resize(got);
  return kOk;
}

QString AttributeValue(const QXmlStreamReader& xml, QStringView localName) {
  for (const QXmlStreamAttribute& attribute : xml.attributes()) {
    if (attribute.name() == localName) return attribute.value().toString();
  }
  return {};
}

int ParseEntryXml(ArchiveReader& archive, const StopFlag* stop, const XmlHandler& handler) {
  QXmlStreamReader xml;
  QStringList open;
  qint64 bytes = 0;
  qint64 tokens = 0;
  bool allData = false;
  for (;;) {
    // Every token the data so far holds.
    for (;;) {
      const QXmlStreamReader::TokenType token = xml.readNext();
      if (xml.hasError()) {
        // Before the last block, this error only means the data so far stops mid-document, so the
        // loop fetches more; once allData is set, it means the part is truncated.
        if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && !allData) break;
        return kErrInvalidParameter;
      }
      if (token == QXmlStreamReader::EndDocument) return kOk;
      if (++tokens > kMaxXmlTokens) return kErrInvalidParameter;
      if (token == QXmlStreamReader::StartElement) {
        if (open.size() >= kMaxXmlDepth) return kErrInvalidParameter;
        open.append(xml.name().toString());
      }
      // The handler sees a start element already pushed and an end element not yet popped, so that
      // element's own name is last in both cases.
      const bool more = handler(xml, open);
      if (token == QXmlStreamReader::EndElement && !open.isEmpty()) open.removeLast();
      if (!more) return kOk;
    }
    if (Stopped(stop)) return kCancelCode;
    QByteArray block;
    if (const int rc = archive.read(block); rc != kOk) return rc;
    if (block.isEmpty()) {
      allData = true;
      // Tells the reader no more data comes, so an unfinished document is an error.
      xml.addData(QByteArray());
      continue;
    }
    // Compared by subtraction so the sum cannot overflow; bytes never exceeds kMaxXmlPartBytes.
    if (block.size() > kMaxXmlPartBytes - bytes) return kErrInvalidParameter;
    bytes += block.size();
    xml.addData(block);
  }
}

int ParseZipXml(const QString& zipPath, const std::function<XmlHandler(const QString& entryName)>& select,
                const StopFlag* stop) {
  ArchiveReader archive;
  if (const int rc = archive.open(zipPath, ArchiveReader::Formats::kZip); rc != kOk) return rc;
  int parsed = 0;
  ArchiveEntryInfo info;
  for (;;) {
    if (Stopped(stop)) return kCancelCode;
    const int rc = archive.next(info);
    if (rc == kEndOfArchive) break;
    if (rc != kOk) return rc;
    const XmlHandler handler = select(info.name);
    if (!handler) continue;
    // A declared size over the limit is refused before unpacking; an unknown size of -1 passes and
    // is bounded by the byte check in ParseEntryXml.
    if (info.sizeBytes > kMaxXmlPartBytes) return kErrInvalidParameter;
    if (const int parse = ParseEntryXml(archive, stop, handler); parse != kOk) return parse;
    ++parsed;
  }
  return parsed > 0 ? kOk : kErrInvalidParameter;
}

}  // namespace aq::preview
