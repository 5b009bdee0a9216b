// What the system says identifies the medium behind an open block device:
// its length, the serial number and model the drive reports (sysfs, udev),
// and for a loop device the file behind it. A deep scan keeps these with its
// logs so that another medium in the same slot is never taken for the one
// it scanned.
#pragma once

#include <cstdint>
#include <string>

namespace aq {

struct DeviceIdentity {
  uint64_t lengthBytes = 0;  // BLKGETSIZE64
  std::string serial;        // empty when the drive reports none
  std::string model;         // vendor and model, empty when unknown
  // Loop devices: the backing file as sysfs names it, and the device and
  // inode numbers of the file the loop really reads (LOOP_GET_STATUS64),
  // with the offset and size limit it reads it at.
  std::string backingFile;
  uint64_t backingDevice = 0;
  uint64_t backingInode = 0;
  uint64_t backingOffset = 0;
  uint64_t backingSizeLimit = 0;
};

// The identity of the block device open as fd. 0; 87 when fd is not a block
// device; the error of the length query. Facts the system does not have are
// left empty.
[[nodiscard]] int ReadDeviceIdentity(int fd, DeviceIdentity& out);

}  // namespace aq
