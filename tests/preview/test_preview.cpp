// The preview's viewers on files made by the real programs (LibreOffice,
// Ghostscript, zip, tar, 7z), on damaged copies of them, and with helper
// programs that fail or hang.
#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

#include "preview/archive_listing.h"
#include "preview/bytes_as_characters.h"
#include "preview/document_view.h"
#include "preview/pdf_page.h"
#include "preview/sheet_cells.h"

using namespace aq::preview;

Q_DECLARE_METATYPE(aq::preview::DocumentKind)

namespace {

// Joins the folder named by the build-time macro AQ_PREVIEW_FILES with a file name, whether or not
// that file exists there; tools() checks existence itself and makes missing files.
QString Fixture(const QString& name) { return QStringLiteral(AQ_PREVIEW_FILES "/") + name; }

// The grid of r<row>c<column> cells the spreadsheet fixtures hold, as shown.
QString ExpectedGrid() {
  QString grid;
  for (int r = 1; r <= 10; ++r) {
    // Tabs go only between cells, so each of the ten lines has nine tabs and ends in a line break,
    // as in r1c1, tab, r1c2, and so on up to r1c10.
    for (int c = 1; c <= 10; ++c) grid += (c > 1 ? QStringLiteral("\t") : QString()) + QStringLiteral("r%1c%2").arg(r).arg(c);
    grid += u'\n';
  }
  return grid;
}

// Writes a tar archive with libarchive: empty files named by the raw bytes given.
void WriteTar(const QString& path, const QList<QByteArray>& names) {
  // QVERIFY inside this void helper returns only from the helper. A failed open marks the test
  // failed, but the calling test keeps running and its later checks fail too.
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  QVERIFY(archive_write_open_filename(writer, QFile::encodeName(path).constData()) == ARCHIVE_OK);
  for (const QByteArray& name : names) {
    archive_entry* entry = archive_entry_new();
    // The name is copied into the entry, so freeing the entry after its header is written is fine;
    // the raw bytes go in with no conversion.
    archive_entry_copy_pathname(entry, name.constData());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // With size 0, no data block has to follow each header.
    archive_entry_set_size(entry, 0);
    archive_write_header(writer, entry);
    archive_entry_free(entry);
  }
  // Close writes the archive's end, and only after that is the writer freed.
  archive_write_close(writer);
  archive_write_free(writer);
}

// A folder holding one executable script under `program`'s name.
void WriteTool(const QString& folder, const QString& program, const QByteArray& body) {
  // The script gets exactly the name of the program the viewer starts, so a ToolRunner given this
  // folder finds it.
  QFile script(QDir(folder).filePath(program));
  QVERIFY(script.open(QIODevice::WriteOnly));
  // The first line makes the system run the body with sh. The body has no final line break, so one
  // is added.
  script.write("#!/bin/sh\n" + body + "\n");
  script.close();
  // Owner-only read, write and execute. Without the execute bit the runner could not start the
  // script.
  QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// Packs parts (name, content) into a ZIP with the zip program.
QString ZipParts(const QTemporaryDir& dir, const QString& zipName, const QList<QPair<QString, QByteArray>>& parts) {
  QStringList names;
  for (const auto& [name, content] : parts) {
    // Each part lies under parts/, and zip runs from that folder, so the name stored in the ZIP is
    // the relative path, for example xl/workbook.xml.
    const QString file = dir.filePath(QStringLiteral("parts/") + name);
    QDir().mkpath(QFileInfo(file).path());
    // The QFile is closed by its destructor at the end of each pass, so all contents are on disk
    // before zip reads them.
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return {};
    out.write(content);
    names << name;
  }
  QProcess zip;
  zip.setWorkingDirectory(dir.filePath(QStringLiteral("parts")));
  zip.start(QStringLiteral("zip"), QStringList{QStringLiteral("-q"), dir.filePath(zipName)} + names);
  // A timeout after 60 s, or a non-zero exit, returns an empty path. Callers check for that with
  // QVERIFY(!isEmpty()).
  if (!zip.waitForFinished(60000) || zip.exitCode() != 0) return {};
  return dir.filePath(zipName);
}

// A one-page PDF whose page draws `count` small squares: slow to draw, a
// few hundred kilobytes to store. No tool writes such a page on purpose.
QByteArray SlowPdf(int count) {
  QByteArray content;
  content.reserve(count * 16);
  // Each line fills a red 2-by-2 rectangle at (9,9) with the standard PDF operators. For 3,000,000
  // squares that is 22 × 3,000,000 = 66,000,000 content bytes before compression.
  for (int i = 0; i < count; ++i) content += "1 0 0 rg 9 9 2 2 re f\n";
  // qCompress gives a zlib stream behind a 4-byte length: FlateDecode wants the stream.
  const QByteArray stream = qCompress(content, 1).mid(4);
  QByteArray pdf = "%PDF-1.4\n";
  QList<qsizetype> offsets;
  // Records each object's byte offset before writing it and numbers the object by the count so
  // far. The first call is therefore object 1, which matches the "1 0 R" style references in the
  // bodies.
  const auto object = [&](const QByteArray& body) {
    offsets.append(pdf.size());
    pdf += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  object("<< /Length " + QByteArray::number(stream.size()) + " /Filter /FlateDecode >>\nstream\n" + stream +
         "\nendstream");
  const qsizetype xref = pdf.size();
  // The five entries are object 0's free entry plus the four objects written above.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  // Each entry is a 10-digit zero-padded offset, the generation 00000 and n. That makes every line
  // exactly 20 bytes, as the cross-reference table needs.
  for (qsizetype offset : offsets) pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
  // startxref gives the byte offset where the xref table begins, taken before the table was
  // appended.
  pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
  return pdf;
}

// Looks for /proc/<pid>, so it depends on a /proc file system. A pid of 0 or less counts as not
// gone, so an unset process id fails the check.
bool ProcessGone(qint64 pid) { return pid > 0 && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }

}  // namespace

// QtTest runs each private slot as a test. A slot named X_data builds a table, and X runs once for
// each of its rows.
class PreviewTest : public QObject {
  Q_OBJECT

 private slots:
  void kinds_data();
  void kinds();
  void wordText_data();
  void wordText();
  void slides_data();
  void slides();
  void sheetGrid_data();
  void sheetGrid();
  void unreadable_data();
  void unreadable();
  void otherSheetTypes_data();
  void otherSheetTypes();
  void partCaps_data();
  void partCaps();
  void csvCells_data();
  void csvCells();
  void xlsxParts();
  void odsRepeats();
  void archiveListing_data();
  void archiveListing();
  void archiveNames();
  void archiveEntryCap();
  void stopped();
  void pdfPage();
  void pdfPageLimits();
  void pdfStopped();
  void pdfToFile();
  void tools_data();
  void tools();
  void toolStopped();
  void bytes_data();
  void bytes();
};

void PreviewTest::kinds_data() {
  QTest::addColumn<QString>("extension");
  QTest::addColumn<DocumentKind>("kind");
  QTest::newRow("doc") << "doc" << DocumentKind::kWord;
  QTest::newRow("odt") << "odt" << DocumentKind::kWord;
  QTest::newRow("pps") << "pps" << DocumentKind::kPresentation;
  QTest::newRow("xlsx") << "xlsx" << DocumentKind::kSpreadsheet;
  QTest::newRow("ods") << "ods" << DocumentKind::kSpreadsheet;
  QTest::newRow("vcf") << "vcf" << DocumentKind::kSpreadsheet;
  QTest::newRow("pdf") << "pdf" << DocumentKind::kPdf;
  QTest::newRow("gz") << "gz" << DocumentKind::kArchive;
  QTest::newRow("iso") << "iso" << DocumentKind::kArchive;
  // Parts of list items select nothing.
  QTest::newRow("oc") << "oc" << DocumentKind::kNone;
  QTest::newRow("p") << "p" << DocumentKind::kNone;
  QTest::newRow("ls") << "ls" << DocumentKind::kNone;
  QTest::newRow("docxx") << "docxx" << DocumentKind::kNone;
  QTest::newRow("*.doc") << "*.doc" << DocumentKind::kNone;
  QTest::newRow("empty") << "" << DocumentKind::kNone;
  QTest::newRow("jpg") << "jpg" << DocumentKind::kNone;
}

void PreviewTest::kinds() {
  QFETCH(QString, extension);
  QFETCH(DocumentKind, kind);
  QCOMPARE(DocumentKindFor(extension), kind);
}

void PreviewTest::wordText_data() {
  QTest::addColumn<QString>("file");
  for (const char* file : {"text.docx", "text.odt", "text.doc", "text.rtf"}) QTest::newRow(file) << file;
}

void PreviewTest::wordText() {
  QFETCH(QString, file);
  QString text;
  // 0 means success. A null stop flag means the call cannot be cancelled.
  QCOMPARE(DocumentText(Fixture(file), DocumentKind::kWord, text, nullptr), 0);
  // The document is longer than the cut.
  QCOMPARE(text.size(), kWordPreviewChars);
  // Empty lines are skipped because formats may put blank lines between paragraphs differently.
  const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
  QCOMPARE(lines.value(0).trimmed(), QStringLiteral("Ashlock preview first line"));
  QCOMPARE(lines.value(1).trimmed(), QStringLiteral("Line 01 of the preview text, long enough to pass the cut."));
  QVERIFY(text.contains(QStringLiteral("Line 20 of the preview text")));
  QVERIFY(!text.contains(QStringLiteral("Line 60")));
}

void PreviewTest::slides_data() {
  QTest::addColumn<QString>("file");
  QTest::newRow("pptx") << "slides.pptx";
  QTest::newRow("odp") << "slides.odp";
}

void PreviewTest::slides() {
  QFETCH(QString, file);
  QString expected;
  // An exact comparison: "Slide 1\n" through "Slide 20\n" in order, with no other text from either
  // format.
  for (int n = 1; n <= 20; ++n) expected += QStringLiteral("Slide %1\n").arg(n);
  QString text;
  QCOMPARE(DocumentText(Fixture(file), DocumentKind::kPresentation, text, nullptr), 0);
  QCOMPARE(text, expected);
}

void PreviewTest::sheetGrid_data() {
  QTest::addColumn<QString>("file");
  for (const char* file : {"grid.xlsx", "grid.ods", "grid.xls", "grid.csv"}) QTest::newRow(file) << file;
}

void PreviewTest::sheetGrid() {
  QFETCH(QString, file);
  QString text;
  QCOMPARE(DocumentText(Fixture(file), DocumentKind::kSpreadsheet, text, nullptr), 0);
  // Four different formats must all give the same tab-separated grid, character for character.
  QCOMPARE(text, ExpectedGrid());
}

void PreviewTest::unreadable_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<DocumentKind>("kind");
  QTest::newRow("damaged 7z") << "corrupt.7z" << DocumentKind::kArchive;
  QTest::newRow("damaged docx") << "corrupt.docx" << DocumentKind::kWord;
  QTest::newRow("damaged odt") << "corrupt.odt" << DocumentKind::kWord;
  QTest::newRow("damaged xlsx") << "corrupt.xlsx" << DocumentKind::kSpreadsheet;
  QTest::newRow("damaged pptx") << "corrupt.pptx" << DocumentKind::kPresentation;
  // Not an archive at all: a PDF is no raw stream to list.
  QTest::newRow("pdf as archive") << "page.pdf" << DocumentKind::kArchive;
  QTest::newRow("zip as docx") << "three.zip" << DocumentKind::kWord;
  QTest::newRow("pdf has no text") << "page.pdf" << DocumentKind::kPdf;
  QTest::newRow("missing") << "no-such-file.docx" << DocumentKind::kWord;
  QTest::newRow("no viewer") << "grid.csv" << DocumentKind::kNone;
}

void PreviewTest::unreadable() {
  QFETCH(QString, file);
  QFETCH(DocumentKind, kind);
  // The text starts filled, so the check below proves that a failed read empties the output and
  // does not leave old contents.
  QString text = QStringLiteral("left over");
  QVERIFY(DocumentText(Fixture(file), kind, text, nullptr) != 0);
  QVERIFY(text.isEmpty());
}

// ZIP members built by zip from a few kilobytes: one unpacks to more than an
// XML part may be, one nests deeper than any document does.
// The rest of the spreadsheet list: calendars and contact cards are text,
// the other formats have no viewer here and fall back to their bytes.
void PreviewTest::otherSheetTypes_data() {
  QTest::addColumn<QString>("extension");
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("text");
  const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:J\xc3\xb6rg Ashlock\r\nEND:VCARD\r\n";
  // The card's UTF-8 bytes must come back unchanged as text.
  QTest::newRow("vcf") << "vcf" << card << 0 << QString::fromUtf8(card);
  // The three leading bytes must be gone from the shown text.
  QTest::newRow("ics with BOM") << "ics" << QByteArray("\xef\xbb\xbf" "BEGIN:VCALENDAR\n") << 0 << "BEGIN:VCALENDAR\n";
  // 5000 bytes are cut to kWordPreviewChars characters, so the word cut also applies to these text
  // formats.
  QTest::newRow("long ics") << "ics" << QByteArray(5000, 'z') << 0 << QString(kWordPreviewChars, u'z');
  for (const char* other : {"odc", "vsd", "vsdx", "pub", "mpp", "msg"}) {
    // Even contents that start like a ZIP give result 87 and empty text for these extensions.
    QTest::newRow(other) << other << QByteArray("PK\x03\x04 anything") << 87 << "";
  }
}

void PreviewTest::otherSheetTypes() {
  QFETCH(QString, extension);
  QFETCH(QByteArray, content);
  QFETCH(int, result);
  QFETCH(QString, text);
  QTemporaryDir dir;
  // Every row passes the same kind, so the file name's extension and the contents are the only
  // things that differ.
  QFile file(dir.filePath(QStringLiteral("found.") + extension));
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(content);
  file.close();
  // Checks first that the extension maps to the spreadsheet kind. The result below then comes from
  // the viewer, not from a wrong kind.
  QCOMPARE(DocumentKindFor(extension), DocumentKind::kSpreadsheet);
  QString shown;
  QCOMPARE(DocumentText(file.fileName(), DocumentKind::kSpreadsheet, shown, nullptr), result);
  QCOMPARE(shown, text);
}

void PreviewTest::partCaps_data() {
  QTest::addColumn<QByteArray>("head");
  QTest::addColumn<QByteArray>("repeated");
  QTest::addColumn<int>("count");
  // 1024 spaces written 66,560 times gives 68,157,440 bytes in one part.
  QTest::newRow("65 MiB of spaces") << QByteArray("<w:document xmlns:w=\"w\"><w:body>") << QByteArray(1024, ' ')
                                    << 65 * 1024;
  // 100,000 paragraph tags are opened and never closed.
  QTest::newRow("nested 100000 deep") << QByteArray("<w:document xmlns:w=\"w\">") << QByteArray("<w:p>") << 100000;
  // l0 holds 15 characters and each later level holds ten references to the level before. &l9;
  // would therefore expand to 15 × 10^9 characters. This row writes its whole part in the head,
  // because count is 0.
  QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY l0 \"lollollollollol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += QStringLiteral("<!ENTITY l%1 \"").arg(i).toLatin1();
    for (int k = 0; k < 10; ++k) laughs += QStringLiteral("&l%1;").arg(i - 1).toLatin1();
    laughs += "\">";
  }
  laughs += "]><w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>&l9;</w:t></w:r></w:p></w:body></w:document>";
  QTest::newRow("entity expansion") << laughs << QByteArray() << 0;
}

void PreviewTest::partCaps() {
  QFETCH(QByteArray, head);
  QFETCH(QByteArray, repeated);
  QFETCH(int, count);
  QTemporaryDir dir;
  QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("word")));
  QFile part(dir.filePath(QStringLiteral("word/document.xml")));
  QVERIFY(part.open(QIODevice::WriteOnly));
  part.write(head);
  // The part is written piece by piece, so the test never holds the whole part in memory.
  for (int i = 0; i < count; ++i) part.write(repeated);
  part.close();
  QProcess zip;
  zip.setWorkingDirectory(dir.path());
  zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-9"), QStringLiteral("bomb.docx"),
                                    QStringLiteral("word/document.xml")});
  QVERIFY(zip.waitForFinished(60000));
  QCOMPARE(zip.exitCode(), 0);
  // The ZIP itself stays under 200 KiB. Result 87 must then come from what the part unpacks to or
  // contains, not from the file's size.
  QVERIFY(QFileInfo(dir.filePath(QStringLiteral("bomb.docx"))).size() < 200 * 1024);
  QString text;
  QCOMPARE(DocumentText(dir.filePath(QStringLiteral("bomb.docx")), DocumentKind::kWord, text, nullptr), 87);
}

void PreviewTest::csvCells_data() {
  QTest::addColumn<QString>("csv");
  QTest::addColumn<QString>("grid");
  // Empty input gives empty output, not even a line break.
  QTest::newRow("empty") << "" << "";
  // A last record with no line break still ends its output line with one.
  QTest::newRow("no final line break") << "a,b" << "a\tb\n";
  // The window starts at the used range's top left, not at A1.
  QTest::newRow("used range inside") << ",,\n,,x,y\n,,,z\n" << "x\ty\n\tz\n";
  // Inside quotes a doubled quote becomes one quote, commas stay in the cell, and CRLF ends a
  // record.
  QTest::newRow("quotes") << "\"a,b\",\"say \"\"hi\"\"\"\r\nc,d\r\n" << "a,b\tsay \"hi\"\nc\td\n";
  QTest::newRow("line break in a quoted cell") << "\"two\nlines\",x\n" << "two\nlines\tx\n";
  // The window is as wide as its widest row, so the one-cell row gets two trailing tabs.
  QTest::newRow("ragged") << "a\nb,c,d\n" << "a\t\t\nb\tc\td\n";
  // Only the first ten columns are kept, which matches the window width used here.
  QTest::newRow("12 columns") << "1,2,3,4,5,6,7,8,9,10,11,12\n" << "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n";
}

void PreviewTest::csvCells() {
  QFETCH(QString, csv);
  QFETCH(QString, grid);
  // The window is bounded by the row and column caps. CsvCells fills it, and text() joins cells
  // with tabs and rows with line breaks.
  CellWindow window(kSheetRows, kSheetColumns);
  CsvCells(csv, window);
  QCOMPARE(window.text(), grid);
}

// The first sheet the workbook names, through its relationship, with shared
// strings (phonetic runs left out), inline strings, booleans and numbers, in
// a used range that starts at B2.
void PreviewTest::xlsxParts() {
  QTemporaryDir dir;
  // The workbook lists Q before S, so the first sheet is quarter.xml through rId9. Its target is
  // absolute, while rId1's is relative to xl/. The 1 in sheet1.xml's A1 must not appear. The
  // inline cell has no r attribute, so it takes the next column after B2.
  const QString xlsx = ZipParts(dir, QStringLiteral("parts.xlsx"), {
      {"xl/workbook.xml", R"(<workbook xmlns:r="urn:r"><sheets><sheet name="Q" sheetId="7" r:id="rId9"/>)"
                          R"(<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
                                     R"(<Relationship Id="rId9" Target="/xl/worksheets/quarter.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>)"},
      {"xl/worksheets/quarter.xml",
       R"(<worksheet><dimension ref="B2:D3"/><sheetData><row r="2"><c r="B2" t="s"><v>1</v></c>)"
       R"(<c t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c><c r="D2" t="b"><v>1</v></c></row>)"
       R"(<row r="3"><c r="C3"><v>2.5</v></c><c r="D3" t="s"><v>0</v></c></row>)"
       R"(<row r="40"><c r="B40"><v>9</v></c></row></sheetData></worksheet>)"},
      {"xl/sharedStrings.xml", R"(<sst><si><t>zero</t></si><si><r><t>sh</t></r><r><t>ared</t></r>)"
                               R"(<rPh><t>phonetic</t></rPh></si></sst>)"},
  });
  QVERIFY(!xlsx.isEmpty());
  QString text;
  QCOMPARE(DocumentText(xlsx, DocumentKind::kSpreadsheet, text, nullptr), 0);
  // Traced: B2 is shared string 1, "sh" plus "ared" with the phonetic run dropped. C2 is "in" plus
  // "line". D2 is boolean 1, shown as TRUE. Row 3 leaves B3 empty, then 2.5, then shared string 0,
  // "zero". The expected text has two lines, so B40 is dropped.
  QCOMPARE(text, QStringLiteral("shared\tinline\tTRUE\n\t2.5\tzero\n"));
}

// Repeats as large as a sheet can be are counted, not expanded.
void PreviewTest::odsRepeats() {
  QTemporaryDir dir;
  // Two empty rows of 16,384 cells come first. Then 1,048,576 rows each hold one empty cell and
  // 16,384 cells reading "all". The second table must not appear.
  const QString ods = ZipParts(dir, QStringLiteral("repeats.ods"), {
      {"content.xml",
       R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body>)"
       R"(<office:spreadsheet><table:table table:name="one">)"
       R"(<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="16384"/>)"
       R"(</table:table-row><table:table-row table:number-rows-repeated="1048576">)"
       R"(<table:table-cell/><table:table-cell table:number-columns-repeated="16384"><text:p>all</text:p>)"
       R"(</table:table-cell></table:table-row></table:table><table:table table:name="two"><table:table-row>)"
       R"(<table:table-cell><text:p>second</text:p></table:table-cell></table:table-row></table:table>)"
       R"(</office:spreadsheet></office:body></office:document-content>)"},
  });
  QVERIFY(!ods.isEmpty());
  QString row;
  for (int c = 0; c < kSheetColumns; ++c) row += (c > 0 ? QStringLiteral("\t") : QString()) + QStringLiteral("all");
  QString grid;
  // Expected: a full window of "all" that starts at the first filled cell, past the empty rows and
  // the empty first column.
  for (int r = 0; r < kSheetRows; ++r) grid += row + u'\n';
  QElapsedTimer clock;
  clock.start();
  QString text;
  QCOMPARE(DocumentText(ods, DocumentKind::kSpreadsheet, text, nullptr), 0);
  QCOMPARE(text, grid);
  // Expanding every repeat would mean 1,048,576 × 16,385, or about 17.2 billion cells. Finishing
  // within 5 s shows that repeats are counted.
  QVERIFY(clock.elapsed() < 5000);
}

void PreviewTest::archiveListing_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QStringList>("names");
  // The same three entries come from the zip, tar.gz and 7z fixtures.
  const QStringList three{"alpha.txt", "beta/gamma.txt", "delta.bin"};
  QTest::newRow("zip") << "three.zip" << three;
  QTest::newRow("tar.gz") << "three.tar.gz" << three;
  QTest::newRow("7z") << "three.7z" << three;
  QTest::newRow("gz") << "one.txt.gz" << QStringList{"one.txt"};
  QTest::newRow("bz2") << "one.txt.bz2" << QStringList{"one.txt"};
  // Overwritten from a third in: what comes before the damage is still
  // worth seeing, and the last line says the rest is lost.
  QTest::newRow("damaged zip") << "corrupt.zip"
                               << QStringList{"alpha.txt", "beta/gamma.txt", "the rest of the archive cannot be read"};
}

void PreviewTest::archiveListing() {
  QFETCH(QString, file);
  QFETCH(QStringList, names);
  QString text;
  QCOMPARE(DocumentText(Fixture(file), DocumentKind::kArchive, text, nullptr), 0);
  const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
  // The counts must be equal, so the note about damage counts as one line and no extra lines may
  // appear.
  QCOMPARE(lines.size(), names.size());
  for (qsizetype i = 0; i < names.size(); ++i) {
    // Note lines start with "..." and are compared whole, as "... " followed by the expected text.
    if (lines[i].startsWith(QStringLiteral("..."))) {
      QCOMPARE(lines[i], QStringLiteral("... ") + names[i]);
      continue;
    }
    // "size  date  name"; gzip -n stores no date, so a dash stands for it.
    QVERIFY2(lines[i].endsWith(QStringLiteral("  ") + names[i]), qPrintable(lines[i]));
    // Byte sizes of the fixtures' members. A name missing from this table would give 0.
    static const QHash<QString, qint64> kSizes{{"alpha.txt", 11}, {"beta/gamma.txt", 19}, {"delta.bin", 9}, {"one.txt", 11}};
    // The size field fills the first 12 characters of a line. It is trimmed and then parsed.
    QCOMPARE(lines[i].left(12).trimmed().toLongLong(), kSizes.value(names[i]));
  }
}

void PreviewTest::archiveNames() {
  QTemporaryDir dir;
  const QString tar = dir.filePath(QStringLiteral("names.tar"));
  // The four names carry control bytes, invalid UTF-8, a line break with a carriage return, and a
  // character the check below bans by its code point.
  WriteTar(tar, {QByteArray("clear\x1b[2J\x07name.txt"), QByteArray("bad\xff\xfeutf8.txt"),
                 QByteArray("line\nbreak\rname.txt"), QByteArray("right\xe2\x80\xaeto-left.txt")});
  QString text;
  QCOMPARE(ArchiveListing(tar, text, nullptr), 0);
  // Exactly four line breaks, one per entry, so the breaks inside the third name were replaced and
  // did not split it.
  QCOMPARE(text.count(u'\n'), 4);
  // Every character other than a line break must be at or above space, and must not be 0x7F or
  // U+202E.
  for (QChar c : text) QVERIFY2(c == u'\n' || (c >= u' ' && c != QChar(0x202E) && c != QChar(0x7F)), "control character");
  // Each bad byte becomes one U+FFFD. For example, the two bytes \xff\xfe in the second name give
  // two replacement characters.
  QVERIFY(text.contains(QStringLiteral("clear\uFFFD[2J\uFFFDname.txt")));
  QVERIFY(text.contains(QStringLiteral("bad\uFFFD\uFFFDutf8.txt")));
  QVERIFY(text.contains(QStringLiteral("line\uFFFDbreak\uFFFDname.txt")));
}

void PreviewTest::archiveEntryCap() {
  QTemporaryDir dir;
  const QString tar = dir.filePath(QStringLiteral("many.tar"));
  QList<QByteArray> names;
  // kMaxListedEntries + 5 empty members, named f0, f1 and so on in order.
  for (int i = 0; i < kMaxListedEntries + 5; ++i) names.append("f" + QByteArray::number(i));
  WriteTar(tar, names);
  QString text;
  QCOMPARE(ArchiveListing(tar, text, nullptr), 0);
  const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
  // Exactly kMaxListedEntries listed lines plus one summary line.
  QCOMPARE(lines.size(), kMaxListedEntries + 1);
  // The last listed line is f9999, so the listing keeps archive order. For this check to hold,
  // kMaxListedEntries must be 10,000.
  QVERIFY(lines[kMaxListedEntries - 1].endsWith(QStringLiteral("  f9999")));
  // The summary counts exactly the five members left out.
  QCOMPARE(lines.last(), QStringLiteral("... and 5 more entries"));
}

// A stop asked for before or while a viewer runs ends it with the cancel code.
void PreviewTest::stopped() {
  // The flag is set before any call, so each viewer must look at it before it returns a result.
  StopFlag stop;
  stop.stop();
  QString text;
  QCOMPARE(DocumentText(Fixture("three.zip"), DocumentKind::kArchive, text, &stop), aq::kCancelCode);
  QCOMPARE(DocumentText(Fixture("text.docx"), DocumentKind::kWord, text, &stop), aq::kCancelCode);
  QCOMPARE(DocumentText(Fixture("grid.xlsx"), DocumentKind::kSpreadsheet, text, &stop), aq::kCancelCode);

  // A listing that would take long is ended soon after the stop.
  QTemporaryDir dir;
  const QString tar = dir.filePath(QStringLiteral("long.tar"));
  QList<QByteArray> names;
  // 50,000 entries, so the listing must still be running when the other thread sets the flag after
  // 20 ms.
  for (int i = 0; i < 50000; ++i) names.append("entry" + QByteArray::number(i));
  WriteTar(tar, names);
  StopFlag later;
  // The flag is set from another thread while ArchiveListing reads it, so StopFlag has to work
  // across threads.
  std::thread stopper([&later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.stop();
  });
  const int rc = ArchiveListing(tar, text, &later);
  // Join before any QCOMPARE. A failed compare returns at once, and a std::thread still joinable
  // when it is destroyed ends the program.
  stopper.join();
  QCOMPARE(rc, aq::kCancelCode);
}

void PreviewTest::pdfPage() {
  QImage picture;
  QCOMPARE(PdfFirstPage(Fixture("page.pdf"), picture), 0);
  // The longer side equals kPdfPagePixels exactly, so the page is scaled to fit that cap.
  QCOMPARE(std::max(picture.width(), picture.height()), kPdfPagePixels);
  QVERIFY(picture.width() > 800);
  const QColor centre = picture.pixelColor(picture.width() / 2, picture.height() / 2);
  // The exact centre colour is pure red from the fixture's rectangle.
  QCOMPARE(centre, QColor(255, 0, 0));
  // Outside the rectangle the page is white.
  QCOMPARE(picture.pixelColor(10, picture.height() / 2), QColor(255, 255, 255));
}

void PreviewTest::pdfPageLimits() {
  QImage picture;
  // A page 200 inches wide stays within the picture's size.
  QCOMPARE(PdfFirstPage(Fixture("wide.pdf"), picture), 0);
  // Both sides stay within the cap, even though the page is far wider than it is tall.
  QVERIFY(picture.width() <= kPdfPagePixels && picture.height() <= kPdfPagePixels);
  QCOMPARE(picture.pixelColor(picture.width() / 2, picture.height() / 2), QColor(0, 0, 255));
  // Asked to stop before drawing.
  StopFlag stop;
  stop.stop();
  // The picture still holds the wide page from the call above, so this checks that a stopped call
  // clears it.
  QCOMPARE(PdfFirstPage(Fixture("page.pdf"), picture, &stop), aq::kCancelCode);
  QVERIFY(picture.isNull());
  // A locked PDF, a damaged PDF, a ZIP and a missing file each return 87 and leave the picture
  // null.
  for (const char* file : {"locked.pdf", "corrupt.pdf", "three.zip", "no-such.pdf"}) {
    QVERIFY2(PdfFirstPage(Fixture(file), picture) == 87, file);
    QVERIFY(picture.isNull());
  }
}

// A page that takes long to draw is given up soon after a stop.
void PreviewTest::pdfStopped() {
  QTemporaryDir dir;
  QFile slow(dir.filePath(QStringLiteral("slow.pdf")));
  QVERIFY(slow.open(QIODevice::WriteOnly));
  // 3,000,000 squares, which is about 66 MB of drawing operators, so the page is still being drawn
  // when the stop comes at 300 ms.
  slow.write(SlowPdf(3'000'000));
  slow.close();
  StopFlag stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.stop();
  });
  QElapsedTimer clock;
  clock.start();
  QImage picture;
  const int rc = PdfFirstPage(slow.fileName(), picture, &stop);
  // Join before the checks, for the same reason as in stopped(): a failed check returns while the
  // thread is still joinable.
  stopper.join();
  QCOMPARE(rc, aq::kCancelCode);
  QVERIFY(picture.isNull());
  // The message shows the measured milliseconds when the check fails.
  QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void PreviewTest::pdfToFile() {
  QTemporaryDir dir;
  const QString jpg = dir.filePath(QStringLiteral("tmp.jpg"));
  QCOMPARE(PdfFirstPageToFile(Fixture("page.pdf"), jpg), 0);
  QImage written(jpg, "jpg");
  QVERIFY(!written.isNull());
  const QColor centre = written.pixelColor(written.width() / 2, written.height() / 2);
  // JPEG is lossy, so the centre is compared within a range and not as exact red.
  QVERIFY(centre.red() > 230 && centre.green() < 30 && centre.blue() < 30);
  QVERIFY(PdfFirstPageToFile(Fixture("corrupt.pdf"), jpg) != 0);
  // Writing into a folder that does not exist must give a non-zero result.
  QVERIFY(PdfFirstPageToFile(Fixture("page.pdf"), dir.filePath(QStringLiteral("no/such/folder/tmp.jpg"))) != 0);
}

// Stand-ins for the helper programs, found in a tool folder before PATH.
void PreviewTest::tools_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("file");
  QTest::addColumn<DocumentKind>("kind");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("text");
  // The file comes last, after the output encoding, with no shell between.
  QTest::newRow("arguments") << "catdoc" << QByteArray("printf '%s|' \"$@\"") << "text.doc" << DocumentKind::kWord << 0
                             << QStringLiteral("-d|utf-8|-w|%1|").arg(Fixture("text.doc"));
  // Two CSV rows, a form feed, then a third row. Only the rows before the form feed appear, and
  // the quoted "b,c" stays one cell.
  QTest::newRow("xls2csv first sheet") << "xls2csv" << QByteArray("printf '\"a\",1\\n\"b,c\",2\\n\\f\"next\",3\\n'")
                                       << "grid.xls" << DocumentKind::kSpreadsheet << 0 << "a\t1\nb,c\t2\n";
  // A word request on a .pptx gives 87 and empty text, even though a catppt script exists in the
  // folder.
  QTest::newRow("catppt") << "catppt" << QByteArray("echo 'Slide text'") << "slides.pptx" << DocumentKind::kWord
                          << 87 << "";
  // Output printed before a non-zero exit is thrown away.
  QTest::newRow("non-zero exit") << "catdoc" << QByteArray("echo partial; exit 3") << "text.doc" << DocumentKind::kWord
                                 << 87 << "";
  // An exit of 0 with nothing written still counts as failure.
  QTest::newRow("nothing written") << "catdoc" << QByteArray("exit 0") << "text.rtf" << DocumentKind::kWord << 87
                                   << "";
  // exec replaces the shell with sleep, so the process the runner started is the sleeping one
  // itself.
  QTest::newRow("hangs") << "catdoc" << QByteArray("exec sleep 60") << "text.doc" << DocumentKind::kWord
                         << kErrToolTimedOut << "";
  // Text already written is thrown away when the time runs out. x.ppt is not a fixture, so tools()
  // makes an empty one.
  QTest::newRow("hangs after writing") << "catppt" << QByteArray("echo some; exec sleep 60") << "x.ppt"
                                       << DocumentKind::kPresentation << kErrToolTimedOut << "";
}

void PreviewTest::tools() {
  QFETCH(QString, program);
  QFETCH(QByteArray, body);
  QFETCH(QString, file);
  QFETCH(DocumentKind, kind);
  QFETCH(int, result);
  QFETCH(QString, text);
  QTemporaryDir folder;
  WriteTool(folder.path(), program, body);
  QString path = Fixture(file);
  // A file not found among the fixtures is made empty in the tool folder, so the viewer still gets
  // a path that exists.
  if (!QFileInfo::exists(path)) {
    path = folder.filePath(file);
    QFile empty(path);
    QVERIFY(empty.open(QIODevice::WriteOnly));
  }
  const ToolRunner tools(folder.path(), ToolLimits{300, 1024});
  QElapsedTimer clock;
  clock.start();
  QString shown;
  QCOMPARE(DocumentText(path, kind, shown, nullptr, tools), result);
  QCOMPARE(shown, text);
  // Ended after its time, not after the 60 s it meant to sleep, and gone.
  QVERIFY(clock.elapsed() < 10000);
  // lastProcessId is the last program the runner started. After a timeout that process must no
  // longer exist.
  if (result == kErrToolTimedOut) QVERIFY(ProcessGone(ToolRunner::lastProcessId()));
}

void PreviewTest::toolStopped() {
  QTemporaryDir folder;
  WriteTool(folder.path(), QStringLiteral("catdoc"), "exec sleep 60");
  const ToolRunner tools(folder.path(), ToolLimits{30000, 1024});
  StopFlag stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.stop();
  });
  QElapsedTimer clock;
  clock.start();
  QString text;
  const int rc = DocumentText(Fixture("text.doc"), DocumentKind::kWord, text, &stop, tools);
  // Join before checking, for the same reason as in stopped().
  stopper.join();
  QCOMPARE(rc, aq::kCancelCode);
  QVERIFY(clock.elapsed() < 10000);
  // Cancelling also ends the sleeping program, not just the wait for it.
  QVERIFY(ProcessGone(ToolRunner::lastProcessId()));
  // A program that is nowhere.
  QByteArray output;
  // A program found neither in the folder nor on PATH returns 2.
  QCOMPARE(tools.run(QStringLiteral("aq-no-such-program"), {}, Fixture("text.doc"), output, nullptr), 2);
}

void PreviewTest::bytes_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("text");
  // Empty input still gives one line break.
  QTest::newRow("empty") << QByteArray() << "\n";
  // Zero bytes are shown as '.'.
  QTest::newRow("zeros") << QByteArray("a\0b\0", 4) << "a.b.\n";
  // Each byte above 0x7F maps to the code point of the same value, so 0xE9 becomes U+00E9.
  QTest::newRow("high bytes") << QByteArray("\xe9\xff") << QStringLiteral("\u00e9\u00ff\n");
  // An existing line break is kept, and another one ends the text.
  QTest::newRow("ends with a line break") << QByteArray("a\n") << "a\n\n";
  QTest::newRow("one line") << QByteArray(1024, 'x') << QString(1024, u'x') + u'\n';
  // Lines break every 1024 characters, so 1025 bytes give a full line and then a line of one
  // character.
  QTest::newRow("one more") << QByteArray(1025, 'x') << QString(1024, u'x') + u'\n' + u'x' + u'\n';
  QString capped;
  for (int i = 0; i < 8; ++i) capped += QString(1024, u'y') + u'\n';
  // Output stops after 8192 input bytes, so 20,000 bytes give eight full lines of 1024.
  QTest::newRow("8192 cap") << QByteArray(20000, 'y') << capped;
}

void PreviewTest::bytes() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, text);
  QCOMPARE(BytesAsCharacters(bytes), text);
}

// QTEST_MAIN builds the application object and runs the slots. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(PreviewTest)
#include "test_preview.moc"
