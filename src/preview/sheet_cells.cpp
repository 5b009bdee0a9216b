/*
 * Fills a CellWindow from three spreadsheet sources, each read as a stream in row order so that
 * only the cells that can be shown are held. XlsxCells makes three passes over the zip: the
 * workbook and its relationships to find the first sheet's part, then that part's cells, then only
 * the shared strings the kept cells name. OdsCells reads the first table of content.xml, and
 * CsvCells walks comma-separated text already in memory. Each reader stops once
 * CellWindow::complete says no later row can change the window, and CellWindow::text then lays the
 * kept cells out.
 */
#include "preview/sheet_cells.h"

#include <QStringList>

#include "preview/archive_reader.h"

namespace aq::preview {
namespace {

// The largest sheet the spreadsheet programs know: 1,048,576 rows, 16,384 columns.
constexpr qint64 kMaxRow = 1048576;
constexpr qint64 kMaxColumn = 16384;
// Characters kept of one cell.
constexpr qsizetype kMaxCellChars = 4096;
// Entries of a workbook's relationship list looked at.
constexpr int kMaxRelationships = 4096;

// Repeat attributes of an .ods: missing or unparsable text counts as 1, and values are clamped to
// 1..kMaxRow, so "0" gives 1 and "5000000" gives 1048576.
qint64 RepeatCount(const QString& value) {
  bool ok = false;
  const qint64 count = value.toLongLong(&ok);
  return ok ? std::clamp<qint64>(count, 1, kMaxRow) : 1;
}

// Appends only as much of `more` as keeps `text` within kMaxCellChars; once the cell is full,
// further pieces of it are dropped.
void AppendCapped(QString& text, QStringView more) {
  if (text.size() < kMaxCellChars) text.append(more.left(kMaxCellChars - text.size()));
}

}  // namespace

// Ignored for an impossible range, and ignored once any cell has been kept, since those cells were
// chosen without it; a valid call made before any cell replaces an earlier one.
void CellWindow::setUsedRange(qint64 firstRow, qint64 firstColumn, qint64 lastRow, qint64 lastColumn) {
  if (firstRow < 1 || firstColumn < 1 || lastRow < firstRow || lastColumn < firstColumn) return;
  if (!cells_.empty()) return;
  firstRow_ = firstRow;
  firstColumn_ = firstColumn;
  lastRow_ = lastRow;
  lastColumn_ = lastColumn;
}

// Text longer than kMaxCellChars is cut before it is kept.
void CellWindow::add(qint64 row, qint64 column, const QString& text) {
  if (text.isEmpty()) return;
  keep(row, column, Cell{text.left(kMaxCellChars), -1});
}

void CellWindow::addShared(qint64 row, qint64 column, qint64 index) {
  if (index < 0) return;
  keep(row, column, Cell{QString(), index});
}

// Two ways to choose the window. With a stated range, only cells inside the rows_ x columns_ block
// at its top left are kept and the block never moves. Without one, the first row is the smallest
// row seen so far. Rows or columns below 1 are ignored.
void CellWindow::keep(qint64 row, qint64 column, Cell cell) {
  if (row < 1 || column < 1) return;
  if (lastRow_) {
    // A stated used range fixes the window.
    if (row < *firstRow_ || row >= *firstRow_ + rows_ || column < *firstColumn_ ||
        column >= *firstColumn_ + columns_) {
      return;
    }
    cells_[row][column] = std::move(cell);
    return;
  }
  // Otherwise the window starts at the first row that holds something, and at
  // the leftmost column of its rows.
  if (!firstRow_ || row < *firstRow_) {
    firstRow_ = row;
    // A row arriving above the window shifts it up and drops kept rows that now fall off its
    // bottom: with rows_ 10 and rows 5..14 kept, row 3 erases rows 13 and 14, leaving 3..12.
    cells_.erase(cells_.lower_bound(row + rows_), cells_.end());
  }
  // Rows past the window are dropped without being stored.
  if (row >= *firstRow_ + rows_) return;
  auto& cells = cells_[row];
  cells[column] = std::move(cell);
  // Whatever the leftmost column turns out to be, a row's shown cells are
  // among its columns_ leftmost ones.
  while (static_cast<qsizetype>(cells.size()) > columns_) cells.erase(std::prev(cells.end()));
}

// Meaningful only for rows read in increasing order: without a stated range a later, smaller row
// could still move the window up. False while no first row is known.
bool CellWindow::complete(qint64 row) const { return firstRow_ && row >= *firstRow_ + rows_; }

std::set<qint64> CellWindow::sharedIndices() const {
  std::set<qint64> indices;
  for (const auto& [row, cells] : cells_) {
    for (const auto& [column, cell] : cells) {
      if (cell.sharedIndex >= 0) indices.insert(cell.sharedIndex);
    }
  }
  return indices;
}

void CellWindow::resolveShared(const std::map<qint64, QString>& strings) {
  for (auto& [row, cells] : cells_) {
    for (auto& [column, cell] : cells) {
      if (cell.sharedIndex < 0) continue;
      if (const auto found = strings.find(cell.sharedIndex); found != strings.end()) cell.text = found->second;
    }
  }
}

// With a stated range, the block is that range clipped to rows_ x columns_, so a range of 3 rows
// prints exactly 3 lines even when they are empty. Without one, columns run from the leftmost kept
// column across at most columns_, and rows from firstRow_ to the last kept row: kept rows 3 and 5
// with columns 2..4 give 3 lines, the middle one just two tabs.
QString CellWindow::text() const {
  if (!firstRow_) return {};
  qint64 firstColumn = 0;
  qint64 rowCount = 0;
  qint64 columnCount = 0;
  if (lastRow_) {
    firstColumn = *firstColumn_;
    rowCount = std::min<qint64>(rows_, *lastRow_ - *firstRow_ + 1);
    columnCount = std::min<qint64>(columns_, *lastColumn_ - firstColumn + 1);
  } else {
    if (cells_.empty()) return {};
    // Starts above any valid column so that the first row's leftmost column replaces it.
    firstColumn = kMaxColumn + 1;
    qint64 lastColumn = 0;
    for (const auto& [row, cells] : cells_) {
      if (cells.empty()) continue;
      firstColumn = std::min(firstColumn, cells.begin()->first);
      lastColumn = std::max(lastColumn, cells.rbegin()->first);
    }
    if (lastColumn == 0) return {};
    rowCount = cells_.rbegin()->first - *firstRow_ + 1;
    columnCount = std::min<qint64>(columns_, lastColumn - firstColumn + 1);
  }
  QString text;
  // Every line holds columnCount - 1 tabs, even for a row with no kept cells, so the columns stay
  // aligned.
  for (qint64 r = 0; r < rowCount; ++r) {
    const auto row = cells_.find(*firstRow_ + r);
    for (qint64 c = 0; c < columnCount; ++c) {
      if (c > 0) text.append(u'\t');
      if (row == cells_.end()) continue;
      if (const auto cell = row->second.find(firstColumn + c); cell != row->second.end()) text.append(cell->second.text);
    }
    text.append(u'\n');
  }
  return text;
}

// Letters give the column in bijective base 26 (A=1, Z=26, AA=27, XFD=16384), at most three ASCII
// letters; then 1 to 8 digits give the row. The whole string must be consumed, so "$A$1", "A" and
// "A1B" fail.
bool ParseCellReference(QStringView reference, qint64& row, qint64& column) {
  qsizetype i = 0;
  column = 0;
  // toLatin1() != 0 rejects characters outside Latin-1; accented Latin-1 letters pass here but are
  // refused by the A..Z test below.
  while (i < reference.size() && i < 3 && reference[i].isLetter() && reference[i].toLatin1() != 0) {
    const char letter = QChar::toUpper(reference[i].unicode());
    if (letter < 'A' || letter > 'Z') return false;
    column = column * 26 + (letter - 'A' + 1);
    ++i;
  }
  if (i == 0 || column > kMaxColumn) return false;
  row = 0;
  const qsizetype digits = i;
  while (i < reference.size() && i - digits < 8 && reference[i] >= u'0' && reference[i] <= u'9') {
    row = row * 10 + (reference[i].unicode() - u'0');
    ++i;
  }
  // The row must lie in 1..kMaxRow; with at most 8 digits the sum cannot overflow.
  return i == reference.size() && i > digits && row >= 1 && row <= kMaxRow;
}

// A cancel code from the first pass is returned; any other failure there only falls back to
// sheet1.xml, while any failure of the later passes is returned.
int XlsxCells(const QString& path, CellWindow& window, const StopFlag* stop) {
  // First: which part holds the first sheet the workbook names.
  QString firstSheetId;
  std::map<QString, QString> targets;
  const XmlHandler workbook = [&](QXmlStreamReader& xml, const QStringList&) {
    // Only the first <sheet> counts; its relationship id is the namespaced attribute whose local
    // name is id.
    if (xml.isStartElement() && xml.name() == u"sheet" && firstSheetId.isEmpty()) {
      for (const QXmlStreamAttribute& attribute : xml.attributes()) {
        if (attribute.name() == u"id" && !attribute.namespaceUri().isEmpty()) firstSheetId = attribute.value().toString();
      }
    }
    return true;
  };
  const XmlHandler relationships = [&](QXmlStreamReader& xml, const QStringList&) {
    if (xml.isStartElement() && xml.name() == u"Relationship") {
      targets[AttributeValue(xml, u"Id")] = AttributeValue(xml, u"Target");
    }
    // Returns false once kMaxRelationships distinct Ids are held; a repeated Id overwrites its
    // earlier Target.
    return static_cast<int>(targets.size()) < kMaxRelationships;
  };
  int rc = ParseZipXml(
      path,
      [&](const QString& name) {
        if (name == u"xl/workbook.xml") return workbook;
        if (name == u"xl/_rels/workbook.xml.rels") return relationships;
        return XmlHandler();
      },
      stop);
  if (rc == kCancelCode) return rc;
  QString sheetPart = QStringLiteral("xl/worksheets/sheet1.xml");
  if (const auto found = targets.find(firstSheetId); rc == kOk && found != targets.end() && !found->second.isEmpty()) {
    const QString& target = found->second;
    // A Target starting with / is relative to the package root, others to xl/:
    // "worksheets/sheet2.xml" becomes "xl/worksheets/sheet2.xml", and "/xl/worksheets/sheet2.xml"
    // just loses its slash.
    sheetPart = target.startsWith(u'/') ? target.mid(1) : QStringLiteral("xl/") + target;
  }

  // Then the sheet's cells, row by row, until the window is full.
  qint64 row = 0;
  qint64 column = 0;
  QString type;
  QString value;
  QString inlineText;
  bool done = false;
  const XmlHandler sheet = [&](QXmlStreamReader& xml, const QStringList& open) {
    const QStringView name = xml.name();
    switch (xml.tokenType()) {
      case QXmlStreamReader::StartElement:
        // In SpreadsheetML <dimension> precedes <sheetData>, so the range reaches setUsedRange
        // while the window is still empty; a single-cell ref such as "A1" has no colon and is not
        // used.
        if (name == u"dimension") {
          const QStringList ends = AttributeValue(xml, u"ref").split(u':');
          qint64 r1 = 0, c1 = 0, r2 = 0, c2 = 0;
          if (ends.size() == 2 && ParseCellReference(ends[0], r1, c1) && ParseCellReference(ends[1], r2, c2)) {
            window.setUsedRange(r1, c1, r2, c2);
          }
        } else if (name == u"row") {
          bool ok = false;
          const qint64 number = AttributeValue(xml, u"r").toLongLong(&ok);
          // A missing or out-of-range r counts as the row after the previous one; returning false
          // once the row is past the window ends the reading of the sheet.
          row = ok && number >= 1 && number <= kMaxRow ? number : row + 1;
          column = 0;
          if (window.complete(row)) {
            done = true;
            return false;
          }
        } else if (name == u"c") {
          qint64 r = 0, c = 0;
          // Only the column of the cell reference is used, the row comes from the enclosing <row>;
          // a cell without a usable r takes the next column.
          column = ParseCellReference(AttributeValue(xml, u"r"), r, c) ? c : column + 1;
          type = AttributeValue(xml, u"t");
          value.clear();
          inlineText.clear();
        }
        break;
      case QXmlStreamReader::Characters:
        // <v> directly under <c> holds the stored value or a shared-string index; the text of
        // every <t> inside <is> forms the inline string, rich runs joined.
        if (open.size() >= 2 && open.last() == u"v" && open[open.size() - 2] == u"c") AppendCapped(value, xml.text());
        if (open.contains(QStringLiteral("is")) && open.last() == u"t") AppendCapped(inlineText, xml.text());
        break;
      case QXmlStreamReader::EndElement:
        // Cells met before any <row> are ignored.
        if (name != u"c" || row < 1) break;
        // t="s" is an index into the shared strings, resolved in the last pass; any other or
        // missing type keeps the stored text, so numbers and dates appear as their raw values.
        if (type == u"s") {
          bool ok = false;
          const qint64 index = value.toLongLong(&ok);
          if (ok) window.addShared(row, column, index);
        } else if (type == u"inlineStr") {
          window.add(row, column, inlineText);
        } else if (type == u"b") {
          window.add(row, column, value == u"1" ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
        } else {
          window.add(row, column, value);
        }
        break;
      default:
        break;
    }
    return true;
  };
  rc = ParseZipXml(path, [&](const QString& name) { return name == sheetPart ? sheet : XmlHandler(); }, stop);
  if (rc != kOk) return rc;
  (void)done;

  // Last: the shared strings the shown cells use.
  const std::set<qint64> needed = window.sharedIndices();
  if (needed.empty()) return kOk;
  // Shared strings are counted from index 0, so the handler returns false at the first <si> past
  // the largest index needed: for needed {0, 7} it stops on index 8.
  const qint64 lastNeeded = *needed.rbegin();
  std::map<qint64, QString> strings;
  qint64 index = -1;
  const XmlHandler shared = [&](QXmlStreamReader& xml, const QStringList& open) {
    if (xml.isStartElement() && xml.name() == u"si") {
      if (++index > lastNeeded) return false;
    } else if (xml.isCharacters() && index >= 0 && open.last() == u"t" && !open.contains(QStringLiteral("rPh")) &&
               needed.count(index) != 0) {
      AppendCapped(strings[index], xml.text());
    }
    return true;
  };
  rc = ParseZipXml(
      path, [&](const QString& name) { return name == u"xl/sharedStrings.xml" ? shared : XmlHandler(); }, stop);
  if (rc != kOk) return rc;
  window.resolveShared(strings);
  return kOk;
}

// A row's cells are buffered until its end tag, because a row repeated n times is written to the
// window once for each copy.
int OdsCells(const QString& path, CellWindow& window, const StopFlag* stop) {
  struct PendingCell {
    qint64 column;
    qint64 repeat;
    QString text;
  };
  qsizetype tableDepth = -1;
  qint64 row = 1;
  qint64 rowRepeat = 1;
  qint64 column = 1;
  qint64 columnRepeat = 1;
  int paragraphs = 0;
  QString cellText;
  std::vector<PendingCell> rowCells;
  const XmlHandler handler = [&](QXmlStreamReader& xml, const QStringList& open) {
    const QStringView name = xml.name();
    switch (xml.tokenType()) {
      case QXmlStreamReader::StartElement:
        if (tableDepth < 0) {
          // The first table:table inside office:spreadsheet; `open` includes the element just
          // started, so tableDepth is the table's own depth, and an end tag at that same depth is
          // the table's end and stops reading.
          if (name == u"table" && open.contains(QStringLiteral("spreadsheet"))) tableDepth = open.size();
          break;
        }
        if (name == u"table-row") {
          rowRepeat = RepeatCount(AttributeValue(xml, u"number-rows-repeated"));
          column = 1;
          rowCells.clear();
        } else if (name == u"table-cell" || name == u"covered-table-cell") {
          columnRepeat = RepeatCount(AttributeValue(xml, u"number-columns-repeated"));
          cellText.clear();
          paragraphs = 0;
        } else if (name == u"p") {
          // Paragraphs of one cell are joined by a single space; text:s adds one space whatever
          // its count.
          if (paragraphs++ > 0) AppendCapped(cellText, u" ");
        } else if (name == u"s") {
          AppendCapped(cellText, u" ");
        }
        break;
      case QXmlStreamReader::Characters:
        // Text of an annotation inside a cell is left out.
        if (tableDepth >= 0 && open.contains(QStringLiteral("p")) && !open.contains(QStringLiteral("annotation"))) {
          AppendCapped(cellText, xml.text());
        }
        break;
      case QXmlStreamReader::EndElement:
        if (tableDepth < 0) break;
        if (open.size() == tableDepth) return false;  // the first table is all that is shown
        if (name == u"table-cell" || name == u"covered-table-cell") {
          // A row's leftmost cells are enough (see CellWindow).
          if (!cellText.isEmpty() && rowCells.size() < 64 && column <= kMaxColumn) {
            rowCells.push_back({column, columnRepeat, cellText});
          }
          column += columnRepeat;
        } else if (name == u"table-row") {
          // A repeated row is written at most rows() times and a repeated cell across at most
          // columns() columns, which already fill the window: with a 10-row window, a row repeated
          // 1,000,000 times costs at most 10 copies, an empty one none.
          const qint64 copies = std::min<qint64>(rowRepeat, window.rows());
          for (qint64 r = 0; r < copies && !rowCells.empty(); ++r) {
            for (const PendingCell& cell : rowCells) {
              const qint64 spread = std::min<qint64>(cell.repeat, window.columns());
              for (qint64 c = 0; c < spread; ++c) window.add(row + r, cell.column + c, cell.text);
            }
          }
          row += rowRepeat;
          // row advances by the whole repeat count, so a long empty repeat at the end moves past
          // the window or kMaxRow and ends the read.
          if (window.complete(row) || row > kMaxRow) return false;
        }
        break;
      default:
        break;
    }
    return true;
  };
  const int rc =
      ParseZipXml(path, [&](const QString& name) { return name == u"content.xml" ? handler : XmlHandler(); }, stop);
  return rc;
}

// Fields go to the window as they end: empty fields only advance the column, and each line break,
// with \r\n counted once, starts the next row. Reading stops once the window is complete.
void CsvCells(QStringView csv, CellWindow& window) {
  qint64 row = 1;
  qint64 column = 1;
  QString field;
  bool quoted = false;
  qsizetype i = 0;
  const auto endField = [&] {
    window.add(row, column, field);
    field.clear();
    ++column;
  };
  while (i < csv.size()) {
    const QChar c = csv[i++];
    // Inside quotes, commas and line breaks are part of the field; "" gives one quote and a lone
    // quote ends quoting, so "a"b reads as ab.
    if (quoted) {
      if (c == u'"') {
        if (i < csv.size() && csv[i] == u'"') {
          field.append(u'"');
          ++i;
        } else {
          quoted = false;
        }
      } else if (field.size() < kMaxCellChars) {
        field.append(c);
      }
      continue;
    }
    // A quote opens quoting only at the start of a field; anywhere else it is kept as text.
    if (c == u'"' && field.isEmpty()) {
      quoted = true;
    } else if (c == u',') {
      endField();
    } else if (c == u'\n' || c == u'\r') {
      if (c == u'\r' && i < csv.size() && csv[i] == u'\n') ++i;
      endField();
      ++row;
      column = 1;
      if (window.complete(row)) return;
    } else if (field.size() < kMaxCellChars) {
      field.append(c);
    }
  }
  // A last line without a line break still yields its final field; after a trailing break nothing
  // is pending.
  if (!field.isEmpty()) endField();
}

}  // namespace aq::preview
