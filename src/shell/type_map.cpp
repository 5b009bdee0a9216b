/*
 * NormalisedExtension reduces a name to a lower-cased extension with synonyms merged, and
 * BuildTypeMap files every result index under it, in ascending order because the results are
 * walked in order.
 */
#include "shell/type_map.h"

#include <algorithm>
#include <cctype>

namespace aq::shell {

std::string NormalisedExtension(const std::string& name) {
  // The last dot wins: "a.tar.gz" gives "gz", "Photo.JPEG" gives "jpg", and a name ending in a dot
  // gives an empty extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "unknow";
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> kMerges[] = {
      {"jpeg", "jpg"}, {"tiff", "tif"}, {"scr", "pcx"},  {"midi", "mid"}, {"m4p", "m4a"},
      {"docx", "doc"}, {"xlsx", "xls"}, {"pptx", "ppt"}, {"htm", "html"}};
  for (const auto& [from, to] : kMerges) {
    if (ext == from) return to;
  }
  return ext;
}

TypeMap BuildTypeMap(const std::vector<ScanRecord>& results) {
  TypeMap map;
  for (size_t i = 0; i < results.size(); ++i) map[NormalisedExtension(results[i].Name())].push_back(static_cast<int>(i));
  return map;
}

}  // namespace aq::shell
