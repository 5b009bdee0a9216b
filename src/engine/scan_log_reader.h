// Streams a scan log's records file in file order, for full listings.
#pragma once

#include <filesystem>
#include <functional>

#include "engine/scan_record.h"

namespace aq {

// Calls visit for every whole record of the file (a trailing partial record
// is ignored; names are forced NUL-terminated). Returns 0, an open/read
// error, or visit's non-zero answer.
[[nodiscard]] int VisitRecordsFile(const std::filesystem::path& recordsFile, const std::function<int(const ScanRecord&)>& visit);

}  // namespace aq
