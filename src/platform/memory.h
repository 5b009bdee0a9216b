// Memory hints for the large lists the engines fill (scan-log listings).
#pragma once

#include <cstddef>

namespace aq {

// Hints that [data, data + bytes), about to be written for the first time,
// be backed by huge pages: filling a list of a few hundred megabytes then
// takes hundreds of page faults instead of tens of thousands. Only whole
// 2 MiB pages inside the range are advised; failure is ignored.
void AdviseLargeFill(void* data, size_t bytes);

}  // namespace aq
