// Where bytes are kept, down to the media: a folder's file system may lie on
// a partition of a disk, on a device-mapper or RAID device built over
// others, on a loop device whose backing file lies on yet another file
// system, or on an image file served through FUSE. Recovered files must never
// be written anywhere a source is read from; these are the facts that decide
// it, gathered from sysfs, the loop driver and /proc/self/mountinfo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace aq {

// A length that runs to the end of the disk or file.
inline constexpr uint64_t kToTheEnd = UINT64_MAX;

// One stretch of a whole disk, or of a file, that bytes may be kept on.
struct StoragePlace {
  enum class Kind { kDisk, kFile };
  Kind kind = Kind::kDisk;
  uint64_t device = 0;  // kDisk: the whole disk's device number; kFile: the device of the file's file system
  uint64_t inode = 0;   // kFile: the file's inode
  uint64_t startBytes = 0;
  uint64_t lengthBytes = kToTheEnd;
};

// Every place a file written into folder (or into its nearest existing
// ancestor, when it is still to be made) may end up on: the disk (and range)
// of the partition under its file system, every device a device-mapper or
// RAID device is built over, the backing file of every loop device on the
// way and, below it, the places of the file system holding that file. A
// file system on no block device (tmpfs, a network share) has none. Fails
// only when no ancestor of folder can be looked at.
[[nodiscard]] int FindFolderStorage(const std::filesystem::path& folder, std::vector<StoragePlace>& out);

// The places the byte range [startBytes, startBytes + lengthBytes) of a
// source is read from: for an image file the file itself; for a block-device
// node its disk range, the devices it is built over and, for a loop device,
// its backing file (not the file system holding that file: writing beside
// an image leaves the image alone).
[[nodiscard]] int FindSourceStorage(const std::filesystem::path& deviceOrImage, uint64_t startBytes, uint64_t lengthBytes,
                      std::vector<StoragePlace>& out);

// A block device that writes may reach a source through.
struct StackedDevice {
  uint64_t device = 0;         // its device number
  std::filesystem::path node;  // "/dev/sdb1", "/dev/dm-0"
};

// The devices whose writes reach the byte range [startBytes, startBytes +
// lengthBytes) of a block device: the partitions of a whole disk that overlap
// the range, every device built over one of them (device-mapper, RAID) and
// the device itself, each listed before the devices it is built over.
std::vector<StackedDevice> DevicesWritingTo(uint64_t device, uint64_t startBytes, uint64_t lengthBytes);

// The loop devices whose backing file is the file (device, inode).
std::vector<StackedDevice> LoopsBackedBy(uint64_t device, uint64_t inode);

}  // namespace aq
