#include "device/disk_enumerator.h"

#include <algorithm>
#include <utility>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/sysfs_disks.h"
#include "platform/text.h"

namespace aq {
namespace {

constexpr size_t kFileSystemChars = 31;  // the list's file-system field holds 32 characters
constexpr size_t kLabelChars = 127;      // and its label 128

// MBR extended partitions hold logical ones and no data of their own.
bool IsContainerType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::string Cut(const std::string& s, size_t chars) {
  std::vector<char> field(chars + 1);
  CopyToField(s, field.data(), field.size());
  return FieldText(field.data(), field.size());
}

// The name the list shows: FAT12 and FAT16 both show as "FAT".
std::string ListedFileSystem(const std::string& name) {
  if (name == "FAT12" || name == "FAT16") return "FAT";
  return Cut(name, kFileSystemChars);
}

// The type byte a volume is listed with: its table's, unless its file system
// says more.
uint8_t ListedType(uint8_t tableType, const std::string& fileSystem) {
  const std::string fs = AsciiLower(fileSystem);
  if (fs == "ntfs") return 7;
  if (fs == "exfat") return 7;  // exFAT partitions carry NTFS's type byte
  if (fs == "fat32") return 11;
  if (fs == "fat") return 6;
  return tableType;
}

// A volume as a list entry, start and length still in bytes; false when it
// is left out (an extended partition, or no type and no recognised file system).
bool EntryOfVolume(const SysVolume& v, PartitionEntry& e) {
  if (v.isContainer || IsContainerType(v.typeByte)) return false;
  e.fileSystem = ListedFileSystem(v.fileSystem);
  e.partitionType = ListedType(v.typeByte, e.fileSystem);
  // Every partition is listed, whatever its type byte (a GPT partition has
  // none, and an ext4, btrfs, exFAT or LUKS volume keeps its table's): it
  // can be imaged and scanned. A volume on a whole disk is listed when a
  // file system was found there.
  if (e.partitionType == 0 && v.number <= 0 && e.fileSystem.empty()) return false;
  e.label = Cut(v.label, kLabelChars);
  e.partitionNumber = v.number;
  e.start = v.startBytes;
  e.length = v.lengthBytes;
  e.deviceNode = v.node;
  e.mountPoint = v.mountPoint;
  e.spaceKnown = v.spaceKnown;
  if (v.spaceKnown) {
    e.totalBytes = v.totalBytes;
    e.freeBytes = std::min(v.freeBytes, v.totalBytes);
  } else {
    // Not mounted, or its free space cannot be read: shown full-size, 0 free.
    e.totalBytes = v.lengthBytes;
    e.freeBytes = 0;
  }
  e.usedBytes = e.totalBytes - e.freeBytes;
  return true;
}

PartitionEntry Unallocated(const PartitionEntry& disk, uint64_t start, uint64_t length) {
  PartitionEntry g;
  g.diskNumber = disk.diskNumber;
  g.partitionNumber = -1;
  g.partitionType = 0;
  g.start = start;
  g.length = length;
  g.bytesPerSector = disk.bytesPerSector;
  g.totalBytes = length * disk.bytesPerSector;
  g.freeBytes = g.totalBytes;
  g.usedBytes = 0;
  g.spaceKnown = true;
  g.deviceNode = disk.diskNode;
  g.diskNode = disk.diskNode;
  g.removable = disk.removable;
  return g;
}

bool ByStart(const PartitionEntry& a, const PartitionEntry& b) { return a.start < b.start; }

// The entries of one disk: its volumes (left out as above), then the
// stretches longer than one cylinder that no volume covers, or one entry for
// the whole disk when no volume is listed. Starts and lengths in sectors.
// Empty when the disk has no volume and no length (an empty card reader).
std::vector<PartitionEntry> BuildDiskEntries(const SysDisk& disk, int32_t diskNumber) {
  PartitionEntry proto;
  proto.diskNumber = diskNumber;
  proto.diskNode = disk.drive.node;
  proto.removable = disk.drive.removable;
  proto.bytesPerSector = disk.bytesPerSector ? disk.bytesPerSector : 512;
  const uint64_t bps = proto.bytesPerSector;
  const uint64_t diskSectors = disk.lengthBytes / bps;

  std::vector<PartitionEntry> list;
  for (const SysVolume& v : disk.volumes) {
    PartitionEntry e = proto;
    if (EntryOfVolume(v, e)) list.push_back(std::move(e));
  }
  if (list.empty()) {
    if (diskSectors == 0) return list;
    list.push_back(Unallocated(proto, 0, diskSectors));
    return list;
  }
  std::stable_sort(list.begin(), list.end(), ByStart);
  for (auto& e : list) {
    e.start /= bps;
    e.length /= bps;
  }
  // Gaps: the first usable sector is the first track's end; one cylinder of
  // slack is alignment, not a stretch worth listing.
  const uint64_t cylinder = uint64_t{disk.geometry.tracksPerCylinder} * disk.geometry.sectorsPerTrack;
  uint64_t previousEnd = disk.geometry.sectorsPerTrack;
  std::vector<PartitionEntry> gaps;
  for (const auto& e : list) {
    if (e.start > previousEnd && e.start - previousEnd > cylinder) {
      gaps.push_back(Unallocated(proto, previousEnd, e.start - previousEnd));
    }
    // Overlapping or nested entries never move the end backwards.
    previousEnd = std::max(previousEnd, e.start + e.length);
  }
  if (diskSectors > previousEnd && diskSectors - previousEnd > cylinder) {
    gaps.push_back(Unallocated(proto, previousEnd, diskSectors - previousEnd));
  }
  list.insert(list.end(), gaps.begin(), gaps.end());
  std::stable_sort(list.begin(), list.end(), ByStart);
  return list;
}

}  // namespace

DiskEnumerator::DiskEnumerator(std::filesystem::path root) : root_(std::move(root)) {}

int DiskEnumerator::EnumerateDisks() {
  disks_.clear();
  cursorDisk_ = INT32_MIN;
  cursorIndex_ = 0;
  std::vector<SysDisk> sys;
  if (ReadSysDisks(root_, sys) != kOk) return 0;
  for (const SysDisk& disk : sys) {
    auto entries = BuildDiskEntries(disk, disk.drive.number);
    if (!entries.empty()) disks_[disk.drive.number] = std::move(entries);
  }
  // Every entry is letterless here: each gets its position in the whole list.
  uint32_t position = 1;
  for (auto& [number, list] : disks_) {
    for (auto& e : list) {
      e.driveLetter = static_cast<uint16_t>(std::min<uint32_t>(position, 0xFFFF));
      ++position;
    }
  }
  return 1;
}

int DiskEnumerator::NextEntry(PartitionEntry& out) {
  auto it = disks_.lower_bound(cursorDisk_);
  size_t index = it != disks_.end() && it->first == cursorDisk_ ? cursorIndex_ : 0;
  while (it != disks_.end() && index >= it->second.size()) {
    ++it;
    index = 0;
  }
  // After the last entry the cursor stays where it is: every further call says 0.
  if (it == disks_.end()) return 0;
  cursorDisk_ = it->first;
  cursorIndex_ = index + 1;
  out = it->second[index];
  return 1;
}

int DiskEnumerator::CollectEntries(std::vector<PartitionEntry>& out) {
  out.clear();
  for (const auto& [number, list] : disks_) out.insert(out.end(), list.begin(), list.end());
  return 1;
}

int DiskEnumerator::FindRemovedEntries(const std::vector<PartitionEntry>& previous, std::vector<PartitionEntry>& out) {
  // The list it leaves (empty when enumeration failed) is what is compared.
  (void)EnumerateDisks();
  // Drive numbers are positions in the registry: when a disk leaves, the
  // disks after it move up. An entry whose number now names another disk
  // counts as gone too, so that nothing is opened through a stale number.
  bool appended = false;
  for (const auto& old : previous) {
    bool present = false;
    auto it = disks_.find(old.diskNumber);
    if (it != disks_.end()) {
      for (const auto& e : it->second) {
        if (e.start == old.start && e.diskNode == old.diskNode) {
          present = true;
          break;
        }
      }
    }
    if (!present) {
      out.push_back(old);
      appended = true;
    }
  }
  return appended ? 1 : 0;
}

int ListImagePartitions(const std::filesystem::path& image, std::vector<PartitionEntry>& out) {
  out.clear();
  SysDisk disk;
  disk.drive.node = image;
  disk.bytesPerSector = 512;
  if (int rc = GetFileLength(image, disk.lengthBytes)) return rc;
  disk.lengthBytes -= disk.lengthBytes % 512;
  PartitionTable table;
  if (ReadPartitionTable(image, table) == kOk) {
    for (const auto& t : table.entries) {
      SysVolume v;
      v.number = t.number;
      v.startBytes = t.startSector * 512;
      v.lengthBytes = t.sectorCount * 512;
      v.typeByte = t.typeByte;
      v.isContainer = t.isContainer;
      v.node = image;
      // A volume that cannot be probed is listed without a file system or label.
      if (!v.isContainer) (void)ProbeVolume(image, v.startBytes, v.lengthBytes, v.fileSystem, v.label);
      disk.volumes.push_back(std::move(v));
    }
  } else {
    SysVolume v;
    if (ProbeVolume(image, 0, 0, v.fileSystem, v.label) == kOk) {
      v.number = 0;
      v.lengthBytes = disk.lengthBytes;
      v.node = image;
      disk.volumes.push_back(std::move(v));
    }
  }
  out = BuildDiskEntries(disk, -1);
  uint16_t position = 1;
  for (auto& e : out) e.driveLetter = position++;
  return kOk;
}

}  // namespace aq
