// One scannable row of the disk list: a partition (or a gap, or a whole disk)
// of a disk, or an image file. It keeps the session of its last scan, whose
// records carry the target's key (the partition's position in the list, or
// 1001, 1002, ... for image files) so that each found file leads back here.
#pragma once

#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "device/disk_enumerator.h"
#include "session/recovery_session.h"

namespace aq::shell {

struct ScanTarget {
  std::optional<PartitionEntry> entry;  // none for an image file
  std::filesystem::path imagePath;      // image files
  char16_t key = 0;                     // what its records carry in driveLetter
  std::unique_ptr<RecoverySession> session;  // of its last scan
  bool lastScanDeep = false;
  // A worker is reading this target: a device removal waits until it is done.
  std::atomic<bool> inUse{false};
  // Held by whoever reads through the session's engine off the interface
  // thread (the preview window, the thumbnails): the engine serves one
  // reader at a time.
  std::mutex engineLock;

  bool isImage() const { return !entry.has_value(); }
  // The SOURCE text the session resolves: the image file, the volume's
  // device node, or disk:N:START:COUNT for a stretch without a volume.
  std::string Address() const {
    if (!entry) return imagePath.string();
    if (entry->partitionNumber >= 0 && !entry->deviceNode.empty()) return entry->deviceNode.string();
    return "disk:" + std::to_string(entry->diskNumber) + ":" + std::to_string(entry->start) + ":" +
           std::to_string(entry->length);
  }
  uint64_t SizeBytes() const {
    if (entry) return entry->totalBytes;
    std::error_code ec;
    const auto size = std::filesystem::file_size(imagePath, ec);
    return ec ? 0 : size;
  }
};

}  // namespace aq::shell
