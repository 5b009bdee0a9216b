// The found files of one extension as a list model: name, size, modified
// and created time, folder path, type and state, with a check box per file.
// The records stay in the main window's list and the checked ones in its
// map of selected files; the model only points into both, so a file stays
// checked while the person looks at other extensions. It sorts itself on
// keys made once per sort, so that a hundred thousand rows sort in a blink.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <functional>
#include <vector>

#include "engine/scan_record.h"
#include "shell/selected_files.h"

namespace aq::shell {

class FoundFilesModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kName, kSize, kModified, kCreated, kPath, kType, kState, kColumnCount };

  // records and selected must outlive the model's use of them (Reset
  // tells it anew); rows: the indexes into records it shows, every record
  // when null. icon: the icon of the node the rows belong to.
  void Reset(const std::vector<ScanRecord>* records, SelectedFiles* selected, const std::vector<int>* rows = nullptr,
             const QIcon& icon = {});
  // The folder path of a record, asked once per record and kept.
  void SetPathSource(std::function<QString(const ScanRecord&)> path) { pathOf_ = std::move(path); }
  // Checks or clears every row shown.
  void SetAllChecked(bool checked);
  bool IsChecked(int row) const;
  const ScanRecord& RecordAt(int row) const;
  // How many rows shown are checked.
  int CheckedRows() const;
  // The check marks changed outside the model (the type tree).
  void ChecksChangedOutside();
  // Header texts, from the current language; the words for folders, files
  // without an extension, and the two states.
  void SetHeaders(const QStringList& headers);
  void SetTypeTexts(const QString& folder, const QString& file);
  void SetStateTexts(const QString& deleted, const QString& found);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // Sizes: folders before files, then by size; times by their value; every
  // other column by its text, ignoring case. Ties keep their order.
  void sort(int column, Qt::SortOrder order) override;

  // The row showing a record, or -1.
  int RowOf(const SelectedKey& key) const;

 signals:
  void checksChanged();

 private:
  QString TextOf(const ScanRecord& r, int column, int resultIndex) const;
  QString PathOf(int resultIndex) const;

  const std::vector<ScanRecord>* records_ = nullptr;
  SelectedFiles* selected_ = nullptr;
  std::vector<int> rows_;
  QIcon icon_;
  QStringList headers_;
  QString deletedText_, foundText_, folderText_ = QStringLiteral("folder"), fileText_ = QStringLiteral("file");
  std::function<QString(const ScanRecord&)> pathOf_;
  mutable QHash<int, QString> paths_;  // by index into records
};

// "2024-5-17 09:03:41": a FILETIME as the record holds it, without time-zone
// conversion; empty for 0.
QString FormatFileTime(uint64_t fileTime);

}  // namespace aq::shell
