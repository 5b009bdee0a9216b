#include "platform/storage_stack.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <tuple>

#include "platform/block_device.h"
#include "platform/errors.h"
#include "platform/sysfs_text.h"
#include "platform/sysfs_disks.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

// However a machine is stacked, a few levels reach the media; the bound
// keeps a looping or hostile stack from running on.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxPlaces = 1024;
constexpr uint64_t kSysfsUnit = 512;

bool ReadSysU64(const fs::path& p, uint64_t& v) { return ParseU64(ReadSysText(p), v); }

// "major:minor" as sysfs and mountinfo write it.
std::string DeviceText(uint64_t dev) {
  return std::to_string(major(static_cast<dev_t>(dev))) + ":" + std::to_string(minor(static_cast<dev_t>(dev)));
}

bool ParseDeviceText(const std::string& text, uint64_t& dev) {
  const size_t colon = text.find(':');
  uint64_t ma = 0, mi = 0;
  if (colon == std::string::npos || !ParseU64(std::string_view(text).substr(0, colon), ma) ||
      !ParseU64(std::string_view(text).substr(colon + 1), mi) || ma > UINT32_MAX || mi > UINT32_MAX) {
    return false;
  }
  dev = makedev(static_cast<unsigned>(ma), static_cast<unsigned>(mi));
  return true;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// [start, start + length) within a stretch of size bytes, clipped to it.
void Clip(uint64_t size, uint64_t& start, uint64_t& length) {
  start = std::min(start, size);
  length = std::min(length, size - start);
}

// The value of name=... in a comma-separated option list.
std::string OptionValue(const std::string& options, const std::string& name) {
  size_t at = 0;
  while (at <= options.size()) {
    size_t end = options.find(',', at);
    if (end == std::string::npos) end = options.size();
    const std::string_view item = std::string_view(options).substr(at, end - at);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

class StackWalker {
 public:
  StackWalker(bool followBackingFileSystems, std::vector<StoragePlace>& out)
      : followBacking_(followBackingFileSystems), out_(out) {}

  // A block device by number, and the byte range of it in question. False
  // when the number is not a block device sysfs knows.
  bool Device(uint64_t dev, uint64_t start, uint64_t length, int depth) {
    if (depth > kMaxDepth) return true;
    std::error_code ec;
    const fs::path sys = fs::canonical(fs::path("/sys/dev/block") / DeviceText(dev), ec);
    if (ec) return false;
    if (fs::exists(sys / "partition", ec)) {
      // A partition is a stretch of its disk; the disk decides the rest.
      uint64_t partStart = 0, partSize = 0, disk = 0;
      if (!ParseDeviceText(ReadSysText(sys.parent_path() / "dev"), disk)) {
        Add({StoragePlace::Kind::kDisk, dev, 0, start, length});
        return true;
      }
      if (!ReadSysU64(sys / "start", partStart) || !ReadSysU64(sys / "size", partSize)) {
        // Its place on the disk unknown: all of the disk may be written.
        Device(disk, 0, kToTheEnd, depth + 1);
        return true;
      }
      const uint64_t size = partSize > UINT64_MAX / kSysfsUnit ? UINT64_MAX : partSize * kSysfsUnit;
      Clip(size, start, length);
      const uint64_t diskStart = partStart > UINT64_MAX / kSysfsUnit ? UINT64_MAX : partStart * kSysfsUnit;
      Device(disk, SaturatingAdd(diskStart, start), length, depth + 1);
      return true;
    }
    if (!Add({StoragePlace::Kind::kDisk, dev, 0, start, length})) return true;
    if (fs::exists(sys / "loop", ec)) Loop(sys, start, length, depth);
    // Device-mapper and RAID devices: which stretch of each device below
    // holds which of this one is not told here, so all of each counts.
    for (const auto& e : fs::directory_iterator(sys / "slaves", ec)) {
      uint64_t below = 0;
      if (ParseDeviceText(ReadSysText(e.path() / "dev"), below)) Device(below, 0, kToTheEnd, depth + 1);
    }
    return true;
  }

  // The file system whose files carry device number dev.
  void FileSystem(uint64_t dev, int depth) {
    if (depth > kMaxDepth) return;
    if (Device(dev, 0, kToTheEnd, depth)) return;
    // No block device of that number: a file system with a device number of
    // its own (btrfs, an overlay, FUSE over an image file, tmpfs, a network
    // share). What it was mounted from tells where its bytes go.
    if (!mountsRead_) {
      mounts_ = ReadMountInfo();
      mountsRead_ = true;
    }
    const std::string text = DeviceText(dev);
    for (const auto& m : mounts_) {
      if (m.device != text) continue;
      if (m.fsType == "overlay") {
        // Writes go to the upper folder, on whatever holds it.
        const std::string upper = OptionValue(m.superOptions, "upperdir");
        struct stat st;
        if (!upper.empty() && ::stat(upper.c_str(), &st) == 0) FileSystem(st.st_dev, depth + 1);
        return;
      }
      struct stat st;
      if (m.source.empty() || m.source[0] != '/' || ::stat(m.source.c_str(), &st) != 0) continue;
      if (S_ISBLK(st.st_mode)) {
        Device(st.st_rdev, 0, kToTheEnd, depth + 1);
        if (m.fsType == "btrfs") BtrfsDevices(st.st_rdev, depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        BackingFile(st.st_dev, st.st_ino, 0, kToTheEnd, depth + 1);
      }
      return;
    }
  }

 private:
  // True when the place is new (and was added).
  bool Add(const StoragePlace& p) {
    if (out_.size() >= kMaxPlaces) return false;
    if (!seen_.emplace(static_cast<int>(p.kind), p.device, p.inode, p.startBytes, p.lengthBytes).second) return false;
    out_.push_back(p);
    return true;
  }

  void BackingFile(uint64_t dev, uint64_t inode, uint64_t start, uint64_t length, int depth) {
    if (!Add({StoragePlace::Kind::kFile, dev, inode, start, length})) return;
    if (followBacking_) FileSystem(dev, depth + 1);
  }

  // A loop device: the stretch of its backing file behind [start, +length).
  void Loop(const fs::path& sys, uint64_t start, uint64_t length, int depth) {
    uint64_t dev = 0, inode = 0, offset = 0, sizeLimit = 0;
    bool known = false;
    // The loop driver's own record names the file by device and inode,
    // whatever name it was attached by.
    const fs::path node = fs::path("/dev") / sys.filename();
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat st;
      loop_info64 info{};
      if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        dev = info.lo_device;
        inode = info.lo_inode;
        offset = info.lo_offset;
        sizeLimit = info.lo_sizelimit;
        known = true;
      }
      ::close(fd);
    }
    if (!known) {
      struct stat st;
      const std::string file = ReadSysText(sys / "loop/backing_file");
      if (file.empty() || ::stat(file.c_str(), &st) != 0) return;
      dev = st.st_dev;
      inode = st.st_ino;
      ReadSysU64(sys / "loop/offset", offset);
      ReadSysU64(sys / "loop/sizelimit", sizeLimit);
    }
    if (sizeLimit != 0) Clip(sizeLimit, start, length);
    BackingFile(dev, inode, SaturatingAdd(offset, start), length, depth);
  }

  // Every device of the btrfs file system that one of its devices belongs to.
  void BtrfsDevices(uint64_t member, int depth) {
    std::error_code ec;
    for (const auto& fsid : fs::directory_iterator("/sys/fs/btrfs", ec)) {
      std::vector<uint64_t> devices;
      std::error_code dec;
      for (const auto& d : fs::directory_iterator(fsid.path() / "devices", dec)) {
        uint64_t dev = 0;
        if (ParseDeviceText(ReadSysText(d.path() / "dev"), dev)) devices.push_back(dev);
      }
      if (std::find(devices.begin(), devices.end(), member) == devices.end()) continue;
      for (uint64_t dev : devices) Device(dev, 0, kToTheEnd, depth);
    }
  }

  bool followBacking_;
  std::vector<StoragePlace>& out_;
  std::set<std::tuple<int, uint64_t, uint64_t, uint64_t, uint64_t>> seen_;
  std::vector<MountEntry> mounts_;
  bool mountsRead_ = false;
};

}  // namespace

int FindFolderStorage(const fs::path& folder, std::vector<StoragePlace>& out) {
  out.clear();
  std::error_code ec;
  fs::path at = fs::absolute(folder, ec);
  if (ec) at = folder;
  // A folder still to be made will be made on the file system of its
  // nearest ancestor that exists. The path is not tidied first: "link/.."
  // must lead where the system takes it, as the folder's making will.
  struct stat st;
  while (::stat(at.c_str(), &st) != 0) {
    const fs::path up = at.parent_path();
    if (up.empty() || up == at) return LastError();
    at = up;
  }
  StackWalker walker(true, out);
  walker.FileSystem(st.st_dev, 0);
  return kOk;
}

int FindSourceStorage(const fs::path& deviceOrImage, uint64_t startBytes, uint64_t lengthBytes,
                      std::vector<StoragePlace>& out) {
  out.clear();
  struct stat st;
  if (::stat(deviceOrImage.c_str(), &st) != 0) return LastError();
  if (S_ISREG(st.st_mode)) {
    out.push_back({StoragePlace::Kind::kFile, st.st_dev, st.st_ino, startBytes, lengthBytes});
    return kOk;
  }
  if (!S_ISBLK(st.st_mode)) return kErrNotSupported;
  StackWalker walker(false, out);
  if (!walker.Device(st.st_rdev, startBytes, lengthBytes, 0)) {
    out.push_back({StoragePlace::Kind::kDisk, st.st_rdev, 0, startBytes, lengthBytes});
  }
  return kOk;
}


namespace {

// Each device built over dev (recursively), then dev itself.
void CollectWriters(uint64_t dev, const fs::path& sys, int depth, std::set<uint64_t>& seen,
                    std::vector<StackedDevice>& out) {
  if (depth > kMaxDepth || out.size() >= kMaxPlaces || !seen.insert(dev).second) return;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sys / "holders", ec)) {
    std::error_code hec;
    const fs::path holder = fs::canonical(e.path(), hec);
    uint64_t above = 0;
    if (!hec && ParseDeviceText(ReadSysText(holder / "dev"), above)) CollectWriters(above, holder, depth + 1, seen, out);
  }
  out.push_back({dev, fs::path("/dev") / sys.filename()});
}

bool Overlaps(uint64_t aStart, uint64_t aLength, uint64_t bStart, uint64_t bLength) {
  return aStart < SaturatingAdd(bStart, bLength) && bStart < SaturatingAdd(aStart, aLength);
}

}  // namespace

std::vector<StackedDevice> DevicesWritingTo(uint64_t device, uint64_t startBytes, uint64_t lengthBytes) {
  std::vector<StackedDevice> out;
  std::error_code ec;
  const fs::path sys = fs::canonical(fs::path("/sys/dev/block") / DeviceText(device), ec);
  if (ec) return out;
  std::set<uint64_t> seen;
  if (!fs::exists(sys / "partition", ec)) {
    for (const auto& e : fs::directory_iterator(sys, ec)) {
      std::error_code pec;
      if (!fs::exists(e.path() / "partition", pec)) continue;
      uint64_t start = 0, size = 0, dev = 0;
      if (!ReadSysU64(e.path() / "start", start) || !ReadSysU64(e.path() / "size", size) ||
          !ParseDeviceText(ReadSysText(e.path() / "dev"), dev)) {
        continue;
      }
      if (start > UINT64_MAX / kSysfsUnit || size > UINT64_MAX / kSysfsUnit) continue;
      if (Overlaps(start * kSysfsUnit, size * kSysfsUnit, startBytes, lengthBytes)) {
        CollectWriters(dev, e.path(), 0, seen, out);
      }
    }
  }
  CollectWriters(device, sys, 0, seen, out);
  return out;
}

std::vector<StackedDevice> LoopsBackedBy(uint64_t device, uint64_t inode) {
  std::vector<StackedDevice> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::error_code lec;
    if (!fs::exists(e.path() / "loop", lec)) continue;
    std::vector<StoragePlace> places;
    uint64_t dev = 0;
    if (!ParseDeviceText(ReadSysText(e.path() / "dev"), dev)) continue;
    StackWalker walker(false, places);
    walker.Device(dev, 0, kToTheEnd, 0);
    for (const auto& p : places) {
      if (p.kind == StoragePlace::Kind::kFile && p.device == device && p.inode == inode) {
        out.push_back({dev, fs::path("/dev") / name});
        break;
      }
    }
  }
  return out;
}

namespace {

// syncfs on the file system mounted from dev, when it is mounted.
void SyncMountedFileSystem(uint64_t dev, const std::vector<MountEntry>& mounts) {
  const std::string text = DeviceText(dev);
  for (const auto& m : mounts) {
    if (m.device != text) continue;
    const int fd = ::open(m.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // A folder mounted over since is another file system.
    struct stat st;
    const bool same = ::fstat(fd, &st) == 0 && st.st_dev == dev;
    if (same) ::syncfs(fd);
    ::close(fd);
    if (same) return;
  }
}

void FsyncNode(const fs::path& node) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) ::fsync(fd);
  ::close(fd);
}

// Everything written to the byte range of a device through the devices and
// file systems above it reaches the device.
void FlushWriters(uint64_t device, uint64_t startBytes, uint64_t lengthBytes, const std::vector<MountEntry>& mounts) {
  for (const auto& d : DevicesWritingTo(device, startBytes, lengthBytes)) {
    SyncMountedFileSystem(d.device, mounts);
    FsyncNode(d.node);
  }
}

}  // namespace

void FlushVolume(const fs::path& node, uint64_t startBytes, uint64_t lengthBytes) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const std::vector<MountEntry> mounts = ReadMountInfo();
  bool written = false;
  if (S_ISBLK(st.st_mode)) {
    FlushWriters(st.st_rdev, startBytes, lengthBytes, mounts);
    written = true;
  } else if (S_ISREG(st.st_mode)) {
    // An image file attached to loop devices: what the file systems on
    // them hold back goes into the file.
    for (const auto& loop : LoopsBackedBy(st.st_dev, st.st_ino)) {
      FlushWriters(loop.device, 0, kToTheEnd, mounts);
      written = true;
    }
  }
  if (written) {
    // A partition and its disk (a loop device and its file, when the loop
    // bypasses the page cache) are cached apart: what was read through
    // this node before the change must be read again.
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  ::close(fd);
}

}  // namespace aq
