/*
 * Enumerates whole disks from a sysfs tree, numbering them by sorted name, and wraps the kernel
 * calls that describe an open device or a mounted file system. ListDrives alone assigns drive
 * numbers: FindDrive and DriveNumberOfNode rebuild the list on every call, so a number holds only
 * while the set of block devices stays the same. QueryGeometry builds on the sector-size and
 * length queries.
 */
#include "platform/block_device.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "platform/errors.h"
#include "platform/file.h"

namespace aq {
namespace {

// Only the first line is kept, trailing newlines and spaces stripped; a file that cannot be opened
// reads as empty, so an unbacked loop device is skipped and a missing removable flag counts as not
// removable.
std::string ReadSysText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string UdevBus(const std::string& name) {
  struct udev* u = udev_new();
  if (!u) return {};
  std::string bus;
  // Both udev references are released before returning; an unknown device or one without ID_BUS
  // yields an empty bus.
  if (struct udev_device* d = udev_device_new_from_subsystem_sysname(u, "block", name.c_str())) {
    if (const char* v = udev_device_get_property_value(d, "ID_BUS")) bus = v;
    udev_device_unref(d);
  }
  udev_unref(u);
  return bus;
}

}  // namespace

std::vector<DriveInfo> ListDrives(const std::filesystem::path& sysRoot) {
  std::vector<DriveInfo> out;
  const auto blockDir = sysRoot / "sys/block";
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code overload turns a missing sys/block directory into an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(blockDir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // udev is asked only on the real system, since a fixture tree has no udev database behind its
  // names.
  const bool realSystem = sysRoot == "/";
  for (const auto& name : names) {
    if (StartsWith(name, "ram") || StartsWith(name, "zram")) continue;
    DriveInfo d;
    d.name = name;
    d.node = std::filesystem::path("/dev") / name;
    if (StartsWith(name, "loop")) {
      d.backingFile = ReadSysText(blockDir / name / "loop/backing_file");
      if (d.backingFile.empty()) continue;
    }
    d.removable = ReadSysText(blockDir / name / "removable") == "1";
    if (StartsWith(name, "mmcblk")) d.bus = "mmc";
    if (realSystem && d.bus.empty()) d.bus = UdevBus(name);
    if (d.bus == "usb" || d.bus == "mmc") d.removable = true;
    // Numbers are positions in the output, so skipped entries leave no gaps: with loop0 unbacked,
    // sda and sdb, sda is 0 and sdb is 1.
    d.number = static_cast<int>(out.size());
    out.push_back(std::move(d));
  }
  return out;
}

int FindDrive(int number, DriveInfo& out, const std::filesystem::path& sysRoot) {
  auto drives = ListDrives(sysRoot);
  if (number < 0 || static_cast<size_t>(number) >= drives.size()) return kErrFileNotFound;
  out = drives[static_cast<size_t>(number)];
  return kOk;
}

int DriveNumberOfNode(const std::filesystem::path& node, const std::filesystem::path& sysRoot) {
  for (const auto& d : ListDrives(sysRoot)) {
    // Paths are compared as written, so a partition such as /dev/sda1 returns -1.
    if (d.node == node) return d.number;
  }
  return -1;
}

bool IsBlockDevice(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

int QueryBlockSectorSize(int fd, uint32_t& bytesPerSector) {
  int v = 0;
  if (::ioctl(fd, BLKSSZGET, &v) != 0) return LastError();
  // A zero or negative size is refused, since QueryGeometry divides by it.
  if (v <= 0) return kErrInvalidParameter;
  bytesPerSector = static_cast<uint32_t>(v);
  return kOk;
}

int QueryBlockLength(int fd, uint64_t& bytes) {
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return LastError();
  return kOk;
}

int QueryGeometry(int fd, DiskGeometry& out) {
  out = DiskGeometry{};
  if (!IsBlockDevice(fd)) return kErrInvalidFunction;
  uint32_t bps = 512;
  if (QueryBlockSectorSize(fd, bps) == kOk) out.bytesPerSector = bps;
  struct hd_geometry g{};
  // Heads and sectors are taken only when both are nonzero, keeping the divisor below above zero.
  if (::ioctl(fd, HDIO_GETGEO, &g) == 0 && g.heads && g.sectors) {
    out.tracksPerCylinder = g.heads;
    out.sectorsPerTrack = g.sectors;
  }
  uint64_t len = 0;
  if (QueryBlockLength(fd, len) == kOk) {
    // With 512-byte sectors and the default 255 x 63, an 8 GiB device gives 16777216 / 16065 =
    // 1044 cylinders; a failed length query leaves 0, and kOk is returned all the same.
    out.cylinders = len / out.bytesPerSector / (uint64_t{out.tracksPerCylinder} * out.sectorsPerTrack);
  }
  return kOk;
}

int GetVolumeFreeBytes(const std::filesystem::path& mountPoint, uint64_t& out) {
  out = 0;
  if (mountPoint.empty()) return kErrInvalidParameter;
  struct statvfs s;
  if (::statvfs(mountPoint.c_str(), &s) != 0) return LastError();
  // f_bavail counts the blocks an unprivileged process may still use, in units of f_frsize.
  out = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  return kOk;
}

int GetVolumeFileSystem(const std::filesystem::path& deviceOrImage, std::string& out, uint64_t offset) {
  out.clear();
  File file;
  if (int rc = file.Open(deviceOrImage, OpenMode::kReadMedium)) return rc;
  const int fd = file.fd();
  blkid_probe pr = blkid_new_probe();
  if (!pr) return kErrNotEnoughMemory;
  int rc = kErrInvalidData;
  // A size of 0 lets the probe run from offset to the end of the device or image.
  if (blkid_probe_set_device(pr, fd, static_cast<blkid_loff_t>(offset), 0) == 0) {
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    // Any other answer (nothing found, or an ambiguous result) leaves rc at kErrInvalidData.
    if (blkid_do_safeprobe(pr) == 0) {
      const char* type = nullptr;
      const char* version = nullptr;
      blkid_probe_lookup_value(pr, "TYPE", &type, nullptr);
      blkid_probe_lookup_value(pr, "VERSION", &version, nullptr);
      std::string t = type ? type : "";
      std::string v = version ? version : "";
      if (t == "vfat") {
        out = v.empty() ? "FAT" : v;  // "FAT12", "FAT16", "FAT32"
      } else if (t == "ntfs") {
        out = "NTFS";
      } else if (t == "exfat") {
        out = "exFAT";
      } else {
        // Other types are shown upper-cased, so "ext4" becomes "EXT4".
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out = t;
      }
      rc = out.empty() ? kErrInvalidData : kOk;
    }
  }
  blkid_free_probe(pr);
  return rc;
}

}  // namespace aq
