// The disk list: every disk of the drive registry with its volumes, the
// stretches no recognised volume covers, and a whole-disk entry for a disk
// without any, so that the user can scan any part of any disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace aq {

// One entry of the disk list: a volume, a gap or a whole disk.
struct PartitionEntry {
  // Linux has no drive letters: every entry carries its 1-based position in
  // the whole list instead (what a letterless entry gets).
  uint16_t driveLetter = 0;
  // MBR type byte, overridden to 7 for NTFS, 11 for FAT32 and 6 for FAT; 0 for
  // gaps and whole-disk entries.
  uint8_t partitionType = 0;
  int32_t diskNumber = -1;       // drive number in the registry; -1 for an image file
  int32_t partitionNumber = -1;  // -1 for gaps and whole disks; 0 for a file system on the whole disk
  uint64_t totalBytes = 0;
  uint64_t usedBytes = 0;  // total - free
  uint64_t freeBytes = 0;
  // False when the volume is not mounted or its free space cannot be read:
  // used and free are then shown as unknown (the numbers say 0 free).
  bool spaceKnown = false;
  uint64_t start = 0;   // sectors of the disk (bytes only while the list is being built)
  uint64_t length = 0;  // sectors of the disk (bytes only while the list is being built)
  std::string fileSystem;  // "NTFS", "FAT32", "FAT", "exFAT", "EXT4", ...; empty when not recognised
  std::string label;
  std::filesystem::path deviceNode;  // the partition's node, else the disk's
  std::filesystem::path diskNode;    // the whole disk (or the image file)
  std::filesystem::path mountPoint;  // empty when not mounted
  bool removable = false;            // of its disk
  uint32_t bytesPerSector = 512;     // of its disk
};

class DiskEnumerator {
 public:
  // root: "/" for this machine, a fixture tree in tests.
  explicit DiskEnumerator(std::filesystem::path root = "/");

  // Refills the map; 0 when the system's disk list cannot be read (the map is
  // then empty), else 1.
  [[nodiscard]] int EnumerateDisks();
  // The next entry (disks in ascending number, entries in ascending start)
  // and 1; 0 after the last.
  [[nodiscard]] int NextEntry(PartitionEntry& out);
  // Clears out, then appends every entry of every disk in order; 1.
  [[nodiscard]] int CollectEntries(std::vector<PartitionEntry>& out);
  // Enumerates again, then appends to out each entry of previous that has no
  // entry with the same disk number, disk node and start sector any more.
  // 1 when any entry was appended.
  [[nodiscard]] int FindRemovedEntries(const std::vector<PartitionEntry>& previous, std::vector<PartitionEntry>& out);

  const std::map<int32_t, std::vector<PartitionEntry>>& disks() const { return disks_; }

 private:
  std::filesystem::path root_;
  std::map<int32_t, std::vector<PartitionEntry>> disks_;
  int32_t cursorDisk_ = INT32_MIN;
  size_t cursorIndex_ = 0;
};

// The entries of a whole-disk image file, built as a disk's are (volumes of
// its partition table, gaps, or one whole-disk entry when it has no table),
// numbered from 1, with diskNumber -1 and 512-byte sectors. 0 with the entries,
// or the error that kept the file from being read.
[[nodiscard]] int ListImagePartitions(const std::filesystem::path& image, std::vector<PartitionEntry>& out);

}  // namespace aq
