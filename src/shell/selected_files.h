// The checked found files, in the order a recovery writes them: by the
// target's key, then the engine that found them, then their place in its
// scan log.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "engine/scan_record.h"

namespace aq::shell {

using SelectedKey = std::pair<uint32_t, uint32_t>;
using SelectedFiles = std::map<SelectedKey, ScanRecord>;

inline SelectedKey KeyOf(const ScanRecord& r) {
  return {static_cast<uint32_t>(r.driveLetter) * 65536u + (static_cast<uint32_t>(r.source) & 0xFFFFu),
          static_cast<uint32_t>(r.recordIndex)};
}

}  // namespace aq::shell
