// The found files grouped by extension, the way the result page's type tree
// shows them: one entry per normalised extension ("jpeg" and "jpg" are one),
// "unknow" for names without one, each with its records in result order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/scan_record.h"

namespace aq::shell {

using TypeMap = std::map<std::string, std::vector<int>>;  // extension -> indexes into the results

// The lower-cased text after a name's last ".", with the merges jpeg → jpg,
// tiff → tif, scr → pcx, midi → mid, m4p → m4a, docx → doc, xlsx → xls,
// pptx → ppt, htm → html; "unknow" without a dot.
std::string NormalisedExtension(const std::string& name);

TypeMap BuildTypeMap(const std::vector<ScanRecord>& results);

}  // namespace aq::shell
