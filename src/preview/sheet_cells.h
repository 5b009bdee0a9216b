// The first cells of a spreadsheet: its used range from the top left, at
// most kSheetRows x kSheetColumns of them.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <set>

#include "preview/stop_flag.h"

namespace aq::preview {

// Collects the cells of a sheet given in row order and keeps only those
// that can fall in the shown window, so a sheet of a million rows costs no
// more memory than ten. Rows and columns are 1-based.
class CellWindow {
 public:
  CellWindow(int rows, int columns) : rows_(rows), columns_(columns) {}
  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // The used range as the file states it (an xlsx <dimension>), when it does.
  void setUsedRange(qint64 firstRow, qint64 firstColumn, qint64 lastRow, qint64 lastColumn);
  // A cell; empty texts do not widen the used range.
  void add(qint64 row, qint64 column, const QString& text);
  // A cell that holds entry `index` of a table of shared strings, resolved later.
  void addShared(qint64 row, qint64 column, qint64 index);
  // The shared-string entries the kept cells refer to.
  std::set<qint64> sharedIndices() const;
  // Fills in the shared cells; an index the table lacks stays empty.
  void resolveShared(const std::map<qint64, QString>& strings);
  // No row at or after `row` can change the window any more: the reader may stop.
  bool complete(qint64 row) const;
  // Cells by row, a tab between cells and a line break after each row.
  QString text() const;

 private:
  int rows_;
  int columns_;
  std::optional<qint64> firstRow_;
  std::optional<qint64> firstColumn_;
  std::optional<qint64> lastRow_;     // from the stated used range only
  std::optional<qint64> lastColumn_;  // from the stated used range only
  struct Cell {
    QString text;
    qint64 sharedIndex = -1;
  };
  void keep(qint64 row, qint64 column, Cell cell);
  std::map<qint64, std::map<qint64, Cell>> cells_;
};

// "B12" -> row 12, column 2; false for anything else.
bool ParseCellReference(QStringView reference, qint64& row, qint64& column);

// xl/worksheets of an .xlsx/.xlsm: the first sheet the workbook names (or
// sheet1.xml), shared and inline strings, numbers as stored.
int XlsxCells(const QString& path, CellWindow& window, const StopFlag* stop);
// The first table of an .ods's content.xml; repeated rows and columns are
// counted, not expanded.
int OdsCells(const QString& path, CellWindow& window, const StopFlag* stop);
// Comma-separated text (a .csv file, or what xls2csv writes): quoted fields
// with "" for a quote, rows ended by line breaks.
void CsvCells(QStringView csv, CellWindow& window);

}  // namespace aq::preview
