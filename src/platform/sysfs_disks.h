// What Linux says about the disks, their partitions and the volumes on them:
// sysfs for the partitions, libblkid for partition tables, file systems and
// labels, /proc/self/mountinfo for mount points, statvfs for sizes. Only facts
// are gathered here; which of them make up the disk list is decided above.
//
// Every reader takes a root folder: "/" on a running system, a fixture tree in
// tests. Under a root other than "/" device nodes are looked up as files
// <root>/dev/<name>, and mount points as folders below the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/block_device.h"

namespace aq {

// One entry of a partition table (MBR or GPT) as libblkid reads it.
struct PartitionTableEntry {
  int number = 0;            // as the table numbers it: MBR logical partitions from 5
  uint64_t startSector = 0;  // 512-byte units from the start of the disk or image
  uint64_t sectorCount = 0;  // 512-byte units
  uint8_t typeByte = 0;      // MBR type byte; 0 on GPT
  bool isContainer = false;  // an MBR extended partition (holds logical ones, no data)
};

struct PartitionTable {
  std::string scheme;  // "dos" or "gpt"
  std::vector<PartitionTableEntry> entries;
};

// Reads the partition table of a whole disk or a disk image file. 13 (invalid
// data) when there is none, 0 with the entries otherwise. Entries whose range
// lies outside a 64-bit byte offset are dropped.
[[nodiscard]] int ReadPartitionTable(const std::filesystem::path& diskOrImage, PartitionTable& out);

// File-system name (in the names the disk list shows: "FAT32", "FAT16",
// "FAT12", "NTFS", "exFAT", "EXT4", ...) and label of the volume that starts
// offset bytes into a device or file and is size bytes long (0: to the end).
// 13 when no file system is recognised there.
[[nodiscard]] int ProbeVolume(const std::filesystem::path& deviceOrImage, uint64_t offset, uint64_t size, std::string& fileSystem,
                std::string& label);

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string device;                // "major:minor" of the mounted device
  std::filesystem::path mountPoint;  // octal escapes (\040 ...) decoded
  std::string fsType;                // "vfat", "ntfs3", "ext4", ...
  std::string source;                // what was mounted: "/dev/sdb1", an image file, "tmpfs" (escapes decoded)
  std::string superOptions;          // "rw,upperdir=...": where an overlay writes, among others
};
// The mounts listed in <root>/proc/self/mountinfo, in file order; empty when it
// cannot be read. Malformed lines are skipped.
std::vector<MountEntry> ReadMountInfo(const std::filesystem::path& root = "/");

// Size and free bytes of the file system mounted at mountPoint (statvfs; free
// counts the blocks reserved for root as well, as the disk list shows them).
[[nodiscard]] int GetVolumeSpace(const std::filesystem::path& mountPoint, uint64_t& totalBytes, uint64_t& freeBytes);

// A partition of a disk as sysfs lists it, with what libblkid and the mount
// table say about the volume on it.
struct SysVolume {
  std::string name;                  // "sdb1"
  std::filesystem::path node;        // "/dev/sdb1"
  std::string device;                // "major:minor"
  int number = -1;                   // partition number; 0 for a file system on the whole disk
  uint64_t startBytes = 0;           // from the start of the disk
  uint64_t lengthBytes = 0;
  uint8_t typeByte = 0;              // MBR type byte from the disk's table; 0 when unknown or GPT
  bool isContainer = false;          // MBR extended partition
  std::string fileSystem;            // empty when none is recognised
  std::string label;
  std::filesystem::path mountPoint;  // empty when not mounted
  bool spaceKnown = false;           // statvfs of the mount point worked
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
};

struct SysDisk {
  DriveInfo drive;
  std::string device;                // "major:minor"
  uint32_t bytesPerSector = 512;     // logical sector size
  uint64_t lengthBytes = 0;          // 0 when sysfs has no size (an empty card reader)
  DiskGeometry geometry;             // heads and sectors per track (255 x 63 unless the drive says)
  std::vector<SysVolume> volumes;    // partitions in sysfs order, or the whole disk's own file system
};

// The disks of the drive registry under root with their partitions and
// volumes. 3 (path not found) when <root>/sys/block cannot be read.
[[nodiscard]] int ReadSysDisks(const std::filesystem::path& root, std::vector<SysDisk>& out);

// Where a path lies: the whole-disk node and the byte range of the partition
// (or disk) whose file system holds it. 2 when the path is not on a block
// device of the drive registry (tmpfs, network, overlay file systems).
struct PathLocation {
  std::filesystem::path diskNode;  // "/dev/sdb"
  std::filesystem::path node;      // "/dev/sdb1", or the disk itself
  std::string device;              // "major:minor" of node
  uint64_t startBytes = 0;
  uint64_t lengthBytes = 0;
};
[[nodiscard]] int LocatePath(const std::filesystem::path& path, PathLocation& out);

// A block-device node with its links resolved ("/dev/disk/by-id/..." ->
// "/dev/sdb1"); 2 when it cannot be resolved.
[[nodiscard]] int ResolveNodePath(const std::filesystem::path& node, std::filesystem::path& out);

// Where a partition node lies on its whole disk, as sysfs tells it: the
// disk's node ("/dev/sdb") and the partition's start and length in 512-byte
// units (whatever the disk's own sector size). 2 when sysfs gives no start
// and size for the node (it is no partition).
struct PartitionPlace {
  std::filesystem::path diskNode;
  uint64_t start512 = 0;
  uint64_t size512 = 0;
};
[[nodiscard]] int LocatePartitionNode(const std::filesystem::path& node, PartitionPlace& out);

}  // namespace aq
