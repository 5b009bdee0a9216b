#include "shell/found_files_model.h"

#include <ctime>

#include "shell/texts.h"

namespace aq::shell {

QString FormatFileTime(uint64_t fileTime) {
  if (fileTime == 0) return {};
  // 100 ns ticks since 1601 to seconds since 1970.
  constexpr uint64_t kEpochDelta = 11644473600ull;
  const uint64_t seconds = fileTime / 10000000ull;
  if (seconds < kEpochDelta) return {};
  const time_t t = static_cast<time_t>(seconds - kEpochDelta);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%d-%d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return QString::fromLatin1(buf);
}

void FoundFilesModel::Reset(const std::vector<ScanRecord>* records, SelectedFiles* selected,
                            const std::vector<int>* rows) {
  beginResetModel();
  records_ = records;
  selected_ = selected;
  rows_.clear();
  if (records && rows) {
    for (int i : *rows) {
      if (i >= 0 && static_cast<size_t>(i) < records->size()) rows_.push_back(i);
    }
  } else if (records) {
    for (size_t i = 0; i < records->size(); ++i) rows_.push_back(static_cast<int>(i));
  }
  endResetModel();
}

const ScanRecord& FoundFilesModel::RecordAt(int row) const { return (*records_)[static_cast<size_t>(rows_[row])]; }

bool FoundFilesModel::IsChecked(int row) const {
  return selected_ && row >= 0 && row < rowCount() && selected_->count(KeyOf(RecordAt(row))) != 0;
}

int FoundFilesModel::CheckedRows() const {
  int n = 0;
  for (int r = 0; r < rowCount(); ++r) n += IsChecked(r);
  return n;
}

void FoundFilesModel::ChecksChangedOutside() {
  if (rowCount() > 0) emit dataChanged(index(0, kName), index(rowCount() - 1, kName), {Qt::CheckStateRole});
}

void FoundFilesModel::SetAllChecked(bool checked) {
  if (!selected_ || rows_.empty()) return;
  for (int r = 0; r < rowCount(); ++r) {
    const ScanRecord& rec = RecordAt(r);
    if (checked) selected_->emplace(KeyOf(rec), rec);
    else selected_->erase(KeyOf(rec));
  }
  ChecksChangedOutside();
  emit checksChanged();
}

void FoundFilesModel::SetHeaders(const QStringList& headers) {
  headers_ = headers;
  emit headerDataChanged(Qt::Horizontal, 0, kColumnCount - 1);
}

void FoundFilesModel::SetStateTexts(const QString& deleted, const QString& found) {
  deletedText_ = deleted;
  foundText_ = found;
  if (rowCount() > 0) emit dataChanged(index(0, kState), index(rowCount() - 1, kState));
}

int FoundFilesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !records_ ? 0 : static_cast<int>(rows_.size());
}

int FoundFilesModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant FoundFilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !records_ || index.row() >= rowCount()) return {};
  const ScanRecord& r = RecordAt(index.row());
  if (role == Qt::CheckStateRole && index.column() == kName) {
    return IsChecked(index.row()) ? Qt::Checked : Qt::Unchecked;
  }
  if (role == Qt::TextAlignmentRole && index.column() == kSize) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case kName: return QString::fromStdString(r.Name());
    case kSize: return SizeText(r.size);
    case kModified: return FormatFileTime(r.modified);
    case kState: return r.deleted ? deletedText_ : foundText_;
    default: return {};
  }
}

bool FoundFilesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || index.column() != kName || index.row() >= rowCount() || !selected_) return false;
  const ScanRecord& rec = RecordAt(index.row());
  if (value.toInt() == Qt::Checked) selected_->emplace(KeyOf(rec), rec);
  else selected_->erase(KeyOf(rec));
  emit dataChanged(index, index, {Qt::CheckStateRole});
  emit checksChanged();
  return true;
}

Qt::ItemFlags FoundFilesModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.column() == kName) f |= Qt::ItemIsUserCheckable;
  return f;
}

QVariant FoundFilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < headers_.size()) return headers_[section];
  return QAbstractTableModel::headerData(section, orientation, role);
}

bool FoundFilesSorter::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto* model = static_cast<const FoundFilesModel*>(sourceModel());
  if (left.column() == FoundFilesModel::kSize) {
    const ScanRecord* a = model->RecordOf(left);
    const ScanRecord* b = model->RecordOf(right);
    if (a && b) {
      if ((a->isFolder != 0) != (b->isFolder != 0)) return a->isFolder != 0;
      return a->size < b->size;
    }
  }
  if (left.column() == FoundFilesModel::kModified) {
    const ScanRecord* a = model->RecordOf(left);
    const ScanRecord* b = model->RecordOf(right);
    if (a && b) return a->modified < b->modified;
  }
  return QString::compare(left.data().toString(), right.data().toString(), Qt::CaseInsensitive) < 0;
}

}  // namespace aq::shell
