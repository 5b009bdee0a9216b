// The found files of the last search as a list model: name, size, modified
// time and state, with a check box per file. The records stay in the main
// window's list; the model only points into it.
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "engine/scan_record.h"

namespace aq::shell {

class FoundFilesModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kName, kSize, kModified, kState, kColumnCount };

  // records must outlive the model's use of them (Reset tells it anew).
  void Reset(const std::vector<ScanRecord>* records);
  void SetAllChecked(bool checked);
  bool IsChecked(int row) const { return row >= 0 && row < static_cast<int>(checked_.size()) && checked_[row]; }
  const ScanRecord& RecordAt(int row) const { return (*records_)[static_cast<size_t>(row)]; }
  // Header texts, from the current language.
  void SetHeaders(const QStringList& headers);
  void SetStateTexts(const QString& deleted, const QString& found);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 signals:
  void checksChanged();

 private:
  const std::vector<ScanRecord>* records_ = nullptr;
  std::vector<char> checked_;
  QStringList headers_;
  QString deletedText_, foundText_;
};

// "2024-5-17 09:03:41": a FILETIME as the record holds it, without time-zone
// conversion; empty for 0.
QString FormatFileTime(uint64_t fileTime);

}  // namespace aq::shell
