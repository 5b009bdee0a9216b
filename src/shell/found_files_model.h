// The found files of one extension (or all of them) as a list model: name,
// size, modified time and state, with a check box per file. The records
// stay in the main window's list and the checked ones in its map of
// selected files; the model only points into both, so a file stays checked
// while the person looks at other extensions.
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <vector>

#include "engine/scan_record.h"
#include "shell/selected_files.h"

namespace aq::shell {

class FoundFilesModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kName, kSize, kModified, kState, kColumnCount };

  // records and selected must outlive the model's use of them (Reset
  // tells it anew); rows: the indexes into records it shows, every record
  // when null.
  void Reset(const std::vector<ScanRecord>* records, SelectedFiles* selected, const std::vector<int>* rows = nullptr);
  // Checks or clears every row shown.
  void SetAllChecked(bool checked);
  bool IsChecked(int row) const;
  const ScanRecord& RecordAt(int row) const;
  // How many rows shown are checked.
  int CheckedRows() const;
  // The check marks changed outside the model (the type tree).
  void ChecksChangedOutside();
  // Header texts, from the current language.
  void SetHeaders(const QStringList& headers);
  void SetStateTexts(const QString& deleted, const QString& found);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // The record behind a row, for sorting.
  const ScanRecord* RecordOf(const QModelIndex& index) const {
    return index.isValid() && index.row() < rowCount() ? &RecordAt(index.row()) : nullptr;
  }

 signals:
  void checksChanged();

 private:
  const std::vector<ScanRecord>* records_ = nullptr;
  SelectedFiles* selected_ = nullptr;
  std::vector<int> rows_;
  QStringList headers_;
  QString deletedText_, foundText_;
};

// Sorts the found files by a column: sizes as numbers (folders before
// files), every other column by its text, ignoring case.
class FoundFilesSorter : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// "2024-5-17 09:03:41": a FILETIME as the record holds it, without time-zone
// conversion; empty for 0.
QString FormatFileTime(uint64_t fileTime);

}  // namespace aq::shell
