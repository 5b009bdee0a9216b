/*
 * Binds the file-type page's check boxes to the six categories and keeps the chosen extensions in
 * one map from extension to option box. SelectAll and SetGroup rebuild the map at once; changes
 * made by hand need a Rebuild call. The map feeds both the pattern list and the lookup of an
 * extension's option.
 */
#include "shell/extension_selection.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QVariant>

#include "engine/file_type_filter.h"

namespace aq::shell {

const char* GroupName(Category c) {
  static const char* const kNames[] = {"FileTypePhoto",  "FileTypeAudio", "FileTypeVideo",
                                       "FileTypeOffice", "FileTypeZip",   "FileTypeOther"};
  // Indexed by the enum's value, so the order of these arrays must follow Category.
  return kNames[static_cast<int>(c)];
}

const char* CategoryBoxName(Category c) {
  static const char* const kNames[] = {"ChkPhoto", "ChkMusic", "ChkVideo", "ChkOffice", "ChkArchive", "ChkOther"};
  return kNames[static_cast<int>(c)];
}

void ExtensionSelection::Bind(QWidget* page) {
  for (int i = 0; i < kCategoryCount; ++i) {
    options_[i].clear();
    headings_[i] = nullptr;
    auto* group = page->findChild<QGroupBox*>(GroupName(static_cast<Category>(i)));
    if (!group) continue;
    // Layout order: the layout file lists the options row by row.
    for (QCheckBox* box : group->findChildren<QCheckBox*>()) {
      // Boxes that have neither property are not kept.
      if (box->property("heading").toBool()) {
        headings_[i] = box;
      } else if (box->property("userData").isValid()) {
        options_[i].push_back(box);
      }
    }
  }
  SelectAll();
}

void ExtensionSelection::SelectAll() {
  for (int i = 0; i < kCategoryCount; ++i) SetGroup(static_cast<Category>(i), true);
}

void ExtensionSelection::SetGroup(Category c, bool selected) {
  const int i = static_cast<int>(c);
  for (QCheckBox* box : options_[i]) {
    // Blocks the box's signals so setting many boxes fires no per-box handlers; the map is rebuilt
    // once below.
    const QSignalBlocker quiet(box);
    box->setChecked(selected);
  }
  if (headings_[i]) {
    const QSignalBlocker quiet(headings_[i]);
    headings_[i]->setChecked(selected);
  }
  Rebuild();
}

void ExtensionSelection::Rebuild() {
  selection_.clear();
  for (const auto& group : options_) {
    for (QCheckBox* box : group) {
      if (!box->isChecked()) continue;
      for (const QString& ext : box->property("userData").toString().split('|', Qt::SkipEmptyParts)) {
        // An extension carried by two options belongs to the later one.
        selection_[ext.trimmed().toLower().toStdString()] = box;
      }
    }
  }
}

bool ExtensionSelection::GroupSelected(Category c) const {
  for (QCheckBox* box : options_[static_cast<int>(c)]) {
    if (box->isChecked()) return true;
  }
  return false;
}

std::string ExtensionSelection::BuildPatternList() const {
  // Nothing chosen: every known type (the engines' joined type lists).
  if (selection_.empty()) return FileTypeFilter().BuildPatternList();
  std::string out;
  for (const auto& [ext, option] : selection_) {
    if (!out.empty()) out += '|';
    out += "*." + ext;
  }
  return out;
}

QCheckBox* ExtensionSelection::FindOption(const std::string& ext) const {
  const auto it = selection_.find(ext);
  return it == selection_.end() ? nullptr : it->second;
}

std::string ConvertPatternList(const std::string& patterns) {
  std::string out;
  out.reserve(patterns.size() * 2);
  for (size_t i = 0; i < patterns.size(); ++i) {
    const char c = patterns[i];
    if (c == '*') {
      // Example: "*.jpg|*.png" becomes ".\.jpg|.\.png".
      if (i == 0 || patterns[i - 1] != '\\') out += '.';
    } else if (std::string_view(".^$+?{}[]").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace aq::shell
