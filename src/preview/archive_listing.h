// The listing of an archive: what the preview shows for zip, rar, 7z, tar,
// cab, lzh, iso and the other containers libarchive reads.
#pragma once

#include <QString>

#include "preview/stop_flag.h"

namespace aq::preview {

// Entries listed; the rest are counted on one last line.
inline constexpr qsizetype kMaxListedEntries = 10000;
// Characters of the listing at most; entries past it are counted, not listed.
inline constexpr qsizetype kMaxListingChars = 2 * 1024 * 1024;

// One line "size  date  name" per entry (a single compressed stream lists
// its one member), then "... and N more entries" past kMaxListedEntries. 0;
// kErrInvalidParameter when the file is no archive libarchive reads (a
// damaged one that lists some entries gives them and a closing line saying
// the rest could not be read); kCancelCode when stopped.
int ArchiveListing(const QString& path, QString& text, const StopFlag* stop);

}  // namespace aq::preview
