// quarrendel devices: the disk list as the main window shows it, one disk row
// followed by its partition, gap and whole-disk rows.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "device/disk_enumerator.h"
#include "platform/terminal_text.h"
#include "platform/text.h"

namespace aq::cli {
namespace {

std::string SizeText(uint64_t bytes) { return FormatSize(static_cast<int64_t>(bytes)); }

// ordered_json keeps the keys in this order in every line; paths are written as plain strings.
nlohmann::ordered_json EntryJson(const PartitionEntry& e) {
  return {{"disk", e.diskNumber},
          {"device", e.diskNode.string()},
          {"node", e.deviceNode.string()},
          {"removable", e.removable},
          {"partition", e.partitionNumber},
          {"letter", e.driveLetter},
          {"type", e.partitionType},
          {"fileSystem", e.fileSystem},
          {"label", e.label},
          {"start", e.start},
          {"length", e.length},
          {"bytesPerSector", e.bytesPerSector},
          {"totalBytes", e.totalBytes},
          {"usedBytes", e.usedBytes},
          {"freeBytes", e.freeBytes},
          {"spaceKnown", e.spaceKnown},
          {"mountPoint", e.mountPoint.string()}};
}

// The second column depends on partitionNumber: a positive number shows the partition's node, zero
// shows the node marked as the whole disk, and a negative number shows either a volume-less whole
// disk (start 0) or an unpartitioned gap.
void PrintEntryRow(const PartitionEntry& e) {
  std::string what;
  if (e.partitionNumber > 0) {
    what = e.deviceNode.string();
  } else if (e.partitionNumber == 0) {
    what = e.deviceNode.string() + " (whole disk)";
  } else if (e.start == 0) {
    what = "whole disk, no volume";
  } else {
    what = "unpartitioned";
  }
  char type[8];
  // The type is printed as two uppercase hex digits; for example, type 7 becomes "0x07".
  std::snprintf(type, sizeof type, "0x%02X", e.partitionType);
  std::cout << "  " << e.driveLetter << "  " << what << "  " << (e.fileSystem.empty() ? "-" : e.fileSystem) << "  "
            << type;
  if (!e.label.empty()) {
    std::string label;
    // Labels come from the medium, so they pass through AppendForTerminal before reaching the
    // terminal.
    AppendForTerminal(label, e.label);
    std::cout << "  \"" << label << "\"";
  }
  std::cout << "  total " << SizeText(e.totalBytes);
  // Used and free sizes are printed only when spaceKnown is set; otherwise the row says why they
  // are missing.
  if (e.spaceKnown) {
    std::cout << ", used " << SizeText(e.usedBytes) << ", free " << SizeText(e.freeBytes);
  } else {
    std::cout << ", used and free unknown (not mounted)";
  }
  std::cout << "  start " << e.start << " length " << e.length;
  if (!e.mountPoint.empty()) std::cout << "  on " << e.mountPoint.string();
  std::cout << "\n";
}

}  // namespace

int RunDevices(const DevicesOptions& opt) {
  DiskEnumerator disks;
  if (!disks.EnumerateDisks()) {
    std::cerr << "quarrendel: the system's disk list (/sys/block) cannot be read\n";
    return kExitFailed;
  }
  PartitionEntry e;
  // INT32_MIN means no disk row has been printed yet; it also makes the column header appear once,
  // before the first row.
  int32_t shownDisk = INT32_MIN;
  while (disks.NextEntry(e)) {
    if (opt.json) {
      // In JSON mode each entry is one line with no header or disk rows, and invalid UTF-8 is
      // replaced instead of making dump throw.
      std::cout << EntryJson(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      continue;
    }
    if (shownDisk == INT32_MIN) {
      // The leading number of each row is the entry's position in the list.
      std::cout << "  #  device  file system  type  \"label\"  size  start and length in sectors  mount point\n";
    }
    // A disk row is printed every time the disk number differs from the previous entry's, so each
    // disk's entries appear below their own disk row.
    if (e.diskNumber != shownDisk) {
      shownDisk = e.diskNumber;
      std::cout << "Disk " << e.diskNumber << " (" << (e.removable ? "removable" : "fixed") << ") "
                << e.diskNode.string() << "\n";
    }
    PrintEntryRow(e);
  }
  return kExitOk;
}

}  // namespace aq::cli
