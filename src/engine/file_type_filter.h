// Which kinds of files the user wants: the extension selection of the six
// categories and the pattern list handed to ListByType.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace aq {

enum class FileCategory { kPhoto, kAudio, kVideo, kOffice, kZip, kOther };

// The extensions (lower case, no dot) the options of one category carry.
const std::vector<std::string>& CategoryExtensions(FileCategory category);

class FileTypeFilter {
 public:
  // Every category selected, as at window start.
  void SelectAll();
  void Clear() { selection_.clear(); }
  void SetCategory(FileCategory category, bool selected);
  void AddExtension(const std::string& ext);  // lower-cased, without dot
  bool empty() const { return selection_.empty(); }
  // "*.a|*.b|..." in extension order; every list joined when nothing is selected.
  std::string BuildPatternList() const;

 private:
  std::map<std::string, FileCategory> selection_;
};

// The category folder a recovered file goes into: "photo", "audio", "video",
// "document", "archive" or "others", by the first type list holding its extension.
std::string CategoryOf(const std::string& fileName);
// The path itself when nothing exists there, else the first free
// NumberedName "<base>(n)<ext>", n = 1, 2, ... A hint only: the recovered-file
// writer itself never replaces a name, whatever appears there meanwhile.
std::string UniqueName(const std::string& path);

}  // namespace aq
