// Block devices, volumes and the drive registry: the system's view of the
// disks attached to this machine. Drive number N is the position of a disk in
// the sorted list of whole-disk block devices under /sys/block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace aq {

struct DriveInfo {
  int number = -1;                // position in the sorted list
  std::string name;               // kernel name: "sda", "loop0", "mmcblk0"
  std::filesystem::path node;     // "/dev/sda"
  bool removable = false;         // removable flag, USB or SD bus
  std::string bus;                // "usb", "mmc", "ata", ... (empty when unknown)
  std::filesystem::path backingFile;  // loop devices: the image behind them
};

// Whole-disk block devices under <sysRoot>/sys/block, sorted by name: ram,
// zram and loop devices without a backing file are left out. sysRoot lets
// tests point the registry at a fixture tree.
std::vector<DriveInfo> ListDrives(const std::filesystem::path& sysRoot = "/");
// The drive of a number; 2 (not found) when no such drive exists.
[[nodiscard]] int FindDrive(int number, DriveInfo& out, const std::filesystem::path& sysRoot = "/");
// The drive number of a whole-disk node ("/dev/sdb"), -1 when none.
int DriveNumberOfNode(const std::filesystem::path& node, const std::filesystem::path& sysRoot = "/");

// Geometry of an open block device: logical sector size (BLKSSZGET) and
// length in bytes (BLKGETSIZE64). Fails on plain files.
[[nodiscard]] int QueryBlockSectorSize(int fd, uint32_t& bytesPerSector);
[[nodiscard]] int QueryBlockLength(int fd, uint64_t& bytes);
// Cylinders/heads/sectors from HDIO_GETGEO, else 255 heads x 63 sectors.
struct DiskGeometry {
  uint64_t cylinders = 0;
  uint32_t tracksPerCylinder = 255;
  uint32_t sectorsPerTrack = 63;
  uint32_t bytesPerSector = 512;
};
[[nodiscard]] int QueryGeometry(int fd, DiskGeometry& out);
bool IsBlockDevice(int fd);

// Free bytes of the file system mounted at mountPoint (statvfs).
[[nodiscard]] int GetVolumeFreeBytes(const std::filesystem::path& mountPoint, uint64_t& out);
// File-system name of a device or image as libblkid sees it, in the names the
// disk list shows ("FAT32", "FAT16", "FAT12", "NTFS", "exFAT", "EXT4", ...).
[[nodiscard]] int GetVolumeFileSystem(const std::filesystem::path& deviceOrImage, std::string& out, uint64_t offset = 0);
// Makes what the system still holds back for the byte range [startBytes,
// startBytes + lengthBytes) of a source reach it before a scan, so that the
// scan reads what the file systems wrote: every partition of the range and
// every device built over one (device-mapper, RAID) gets syncfs on the file
// system mounted from it, and fsync. node is a whole disk, a partition or an
// image file (then the loop devices attached to it are flushed). What this
// node cached before is dropped, since a partition's writes do not pass
// through its disk's cache. Does nothing when the node cannot be opened.
// (Defined with the storage stack it walks.)
void FlushVolume(const std::filesystem::path& node, uint64_t startBytes = 0, uint64_t lengthBytes = UINT64_MAX);

}  // namespace aq
