/*
 * Presents scan records as a checkable table for a Qt view. Reset points the model at a record
 * vector, a shared selection and an optional list of record indexes. The model's rows are
 * positions in rows_, each holding an index into the records, so sorting reorders rows_ and never
 * the records. Check state lives in the selection, keyed by KeyOf; setData and SetAllChecked emit
 * checksChanged after changing it. Paths come from pathOf_ and are cached per record index.
 */
#include "shell/found_files_model.h"

#include <algorithm>
#include <ctime>

#include "shell/texts.h"

namespace aq::shell {
namespace {

// What an empty time or a path the engine does not know shows.
const QString kNoValue = QStringLiteral("    ----    ");

}  // namespace

// Example: 116444736000000000 ticks are 11644473600 seconds, which is time zero, shown in UTC as
// "1970-1-1 00:00:00". Month and day are not zero-padded, and times before 1970 give an empty
// text.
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
                            const std::vector<int>* rows, const QIcon& icon) {
  beginResetModel();
  // The cache is keyed by record index, so it is only valid for the same vector.
  if (records != records_) paths_.clear();
  records_ = records;
  selected_ = selected;
  icon_ = icon;
  rows_.clear();
  if (records && rows) {
    for (int i : *rows) {
      // Out-of-range indexes are dropped. With no row list, every record appears in its stored
      // order; with no records, there are no rows.
      if (i >= 0 && static_cast<size_t>(i) < records->size()) rows_.push_back(i);
    }
  } else if (records) {
    for (size_t i = 0; i < records->size(); ++i) rows_.push_back(static_cast<int>(i));
  }
  endResetModel();
}

// There is no bounds check, so row must be below rowCount().
const ScanRecord& FoundFilesModel::RecordAt(int row) const { return (*records_)[static_cast<size_t>(rows_[row])]; }

bool FoundFilesModel::IsChecked(int row) const {
  return selected_ && row >= 0 && row < rowCount() && selected_->count(KeyOf(RecordAt(row))) != 0;
}

int FoundFilesModel::CheckedRows() const {
  int n = 0;
  // Counts only the rows shown, not the whole selection.
  for (int r = 0; r < rowCount(); ++r) n += IsChecked(r);
  return n;
}

void FoundFilesModel::ChecksChangedOutside() {
  // Only the name column carries check state, so only that column is reported as changed.
  if (rowCount() > 0) emit dataChanged(index(0, kName), index(rowCount() - 1, kName), {Qt::CheckStateRole});
}

void FoundFilesModel::SetAllChecked(bool checked) {
  if (!selected_ || rows_.empty()) return;
  for (int r = 0; r < rowCount(); ++r) {
    const ScanRecord& rec = RecordAt(r);
    // Only the shown rows change; selected records that are filtered out stay as they were.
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

void FoundFilesModel::SetTypeTexts(const QString& folder, const QString& file) {
  folderText_ = folder;
  fileText_ = file;
  if (rowCount() > 0) emit dataChanged(index(0, kType), index(rowCount() - 1, kType));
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

QString FoundFilesModel::PathOf(int resultIndex) const {
  if (!pathOf_) return {};
  auto it = paths_.constFind(resultIndex);
  if (it != paths_.constEnd()) return *it;
  QString path = pathOf_((*records_)[static_cast<size_t>(resultIndex)]);
  // Paths are cached even when empty, so pathOf_ runs at most once per record until the record
  // vector changes.
  paths_.insert(resultIndex, path);
  return path;
}

QString FoundFilesModel::TextOf(const ScanRecord& r, int column, int resultIndex) const {
  switch (column) {
    case kName: return QString::fromStdString(r.Name());
    case kSize: return r.isFolder ? QString() : SizeText(r.size);
    case kModified: return r.modified ? FormatFileTime(r.modified) : kNoValue;
    case kCreated: return r.created ? FormatFileTime(r.created) : kNoValue;
    case kPath: {
      const QString path = PathOf(resultIndex);
      // An unknown path shows as the placeholder, and a known one gets a leading slash.
      return path.isEmpty() ? kNoValue : QLatin1Char('/') + path;
    }
    case kType: {
      if (r.isFolder) return folderText_;
      const std::string_view ext = NameExtension(r.Name());
      return ext.empty() ? fileText_ : QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size()));
    }
    case kState: return r.deleted ? deletedText_ : foundText_;
    default: return {};
  }
}

QVariant FoundFilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !records_ || index.row() >= rowCount()) return {};
  const int resultIndex = rows_[static_cast<size_t>(index.row())];
  const ScanRecord& r = (*records_)[static_cast<size_t>(resultIndex)];
  if (role == Qt::CheckStateRole && index.column() == kName) {
    return IsChecked(index.row()) ? Qt::Checked : Qt::Unchecked;
  }
  if (role == Qt::DecorationRole && index.column() == kName) return icon_;
  if (role == Qt::TextAlignmentRole && index.column() == kSize) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  // Tool tips show the same text as the cell.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  return TextOf(r, index.column(), resultIndex);
}

bool FoundFilesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || index.column() != kName || index.row() >= rowCount() || !selected_) return false;
  const ScanRecord& rec = RecordAt(index.row());
  // Any value other than Qt::Checked clears the record from the selection.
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

void FoundFilesModel::sort(int column, Qt::SortOrder order) {
  // With no records or fewer than two rows there is nothing to sort, and no layout signals are
  // sent.
  if (!records_ || column < 0 || column >= kColumnCount || rows_.size() < 2) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<int> oldRows = rows_;
  // One key per row, made once: numbers for sizes and times, case-folded
  // texts for the rest.
  struct Key {
    uint64_t number = 0;
    QString text;
    int row = 0;
  };
  std::vector<Key> keys(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ScanRecord& r = (*records_)[static_cast<size_t>(rows_[i])];
    Key& k = keys[i];
    k.row = rows_[i];
    switch (column) {
      // Folders come before files in the ascending order.
      case kSize: k.number = r.isFolder ? 0 : r.size + 1; break;
      case kModified: k.number = r.modified; break;
      case kCreated: k.number = r.created; break;
      default: k.text = TextOf(r, column, rows_[i]).toCaseFolded(); break;
    }
  }
  const bool numeric = column == kSize || column == kModified || column == kCreated;
  const auto less = [numeric](const Key& a, const Key& b) {
    return numeric ? a.number < b.number : a.text < b.text;
  };
  if (order == Qt::AscendingOrder) {
    // The stable sort keeps the previous order among equal keys. Descending order swaps the
    // comparator's arguments rather than reversing the result, so ties keep that order too.
    std::stable_sort(keys.begin(), keys.end(), less);
  } else {
    std::stable_sort(keys.begin(), keys.end(), [&less](const Key& a, const Key& b) { return less(b, a); });
  }
  for (size_t i = 0; i < keys.size(); ++i) rows_[i] = keys[i].row;
  // Selections and the current row follow their records.
  std::vector<int> newPlace(records_->size(), -1);
  // Maps each record index to its new row; records that are not shown stay at -1.
  for (size_t i = 0; i < rows_.size(); ++i) newPlace[static_cast<size_t>(rows_[i])] = static_cast<int>(i);
  QModelIndexList after;
  after.reserve(before.size());
  for (const QModelIndex& i : before) {
    // Each persistent index goes from old row to record index to new row, so selected and current
    // items stay on their records.
    const int moved = newPlace[static_cast<size_t>(oldRows[static_cast<size_t>(i.row())])];
    after.push_back(index(moved, i.column()));
  }
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// A linear search over the shown rows; it returns -1 when the key is not shown or there are no
// records.
int FoundFilesModel::RowOf(const SelectedKey& key) const {
  if (!records_) return -1;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (KeyOf((*records_)[static_cast<size_t>(rows_[i])]) == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace aq::shell
