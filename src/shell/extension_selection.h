// The kinds of files the user wants: the six categories of the start page
// and the file-type options of the file-type page, each option carrying its
// extensions ("jpg|jpeg") as its "userData" property. The selection is the
// extensions of the checked options; it becomes the pattern list of the
// search ("*.jpg|*.jpeg|...").
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

class QCheckBox;
class QWidget;

namespace aq::shell {

enum class Category { kPhoto, kAudio, kVideo, kOffice, kZip, kOther };
inline constexpr int kCategoryCount = 6;

// "FileTypePhoto", ..., "FileTypeOther": the group of a category on the file-type page.
const char* GroupName(Category c);
// "ChkPhoto", "ChkMusic", ...: its check box on the start page.
const char* CategoryBoxName(Category c);

class ExtensionSelection {
 public:
  // Finds the groups and their options on the file-type page (which must
  // hold all six groups). Every option starts checked.
  void Bind(QWidget* fileTypePage);

  // Checks every option of every group.
  void SelectAll();
  // Checks or clears every option of a category's group.
  void SetGroup(Category c, bool selected);
  // Reads the options again: call after an option changed by hand.
  void Rebuild();

  bool empty() const { return selection_.empty(); }
  bool GroupSelected(Category c) const;
  // "*.a|*.b|..." in extension order; every known type when nothing is selected.
  std::string BuildPatternList() const;
  // The checked option that carries ext (lower case, no dot), or null.
  QCheckBox* FindOption(const std::string& ext) const;
  // The options of a group, heading first.
  const std::vector<QCheckBox*>& Options(Category c) const { return options_[static_cast<int>(c)]; }
  QCheckBox* Heading(Category c) const { return headings_[static_cast<int>(c)]; }

 private:
  std::array<std::vector<QCheckBox*>, kCategoryCount> options_;
  std::array<QCheckBox*, kCategoryCount> headings_{};
  std::map<std::string, QCheckBox*> selection_;
};

// The pattern list in the form the search reads: "*" becomes "." (dropped
// right after "\"), and . ^ $ + ? { } [ ] get a "\" before them.
std::string ConvertPatternList(const std::string& patterns);

}  // namespace aq::shell
