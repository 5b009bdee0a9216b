// What a source holds, before any scan: how the boot area classifies it, the
// geometry its boot sector gives, and for a whole-disk image its partitions
// (each one scannable as IMAGE:N). The command line's probe and the desktop
// program's source list show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/disk_enumerator.h"
#include "device/source_address.h"
#include "session/recovery_session.h"

namespace aq {

// One value of the geometry, named as the listing names it.
struct ProbeField {
  std::string name;
  bool isText = false;
  std::string text;
  uint64_t number = 0;
};

struct SourceProbe {
  std::string className;  // "fat", "ntfs", "exfat", "ext", "other"
  uint32_t bytesPerSector = 512;
  uint64_t totalSectors = 0;
  bool ranged = false;  // a partition or a range of a disk: startSector says where
  uint64_t startSector = 0;
  std::vector<ProbeField> geometry;          // in listing order
  std::vector<PartitionEntry> partitions;    // a whole-disk image's table, else empty
};

[[nodiscard]] SessionError ProbeSource(const SourceAddress& source, SourceProbe& out);

}  // namespace aq
