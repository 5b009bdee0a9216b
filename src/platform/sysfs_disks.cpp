/*
 * Gathers the disk facts behind the disk list and behind placing a path on a disk. ReadSysDisks
 * drives most of it. For each drive from ListDrives it reads sizes and partition folders from
 * <root>/sys/block, and types from the disk's partition table through ReadPartitionTable. File
 * systems and labels come from ProbeVolume, and mount points and space from ReadMountInfo and
 * GetVolumeSpace. Device nodes and mount points go through NodeFile and UnderRoot, so a fixture
 * tree is read like a running system. LocatePath and LocatePartitionNode stand apart and always
 * read the running system's /sys.
 */
#include "platform/sysfs_disks.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/errors.h"
#include "platform/sysfs_text.h"
#include "platform/file.h"
#include "platform/text.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSysfsUnit = 512;  // sysfs counts starts and sizes in 512-byte units
// Offsets are kept no larger than INT64_MAX so they fit a signed file offset and blkid_loff_t;
// each byte count below is checked against it before it is multiplied or cast.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

// A count of 512-byte units from sysfs as bytes; false when it is missing or
// would not fit a file offset.
bool ReadSysBytes(const fs::path& p, uint64_t& bytes) {
  uint64_t units = 0;
  // The bound is checked before the multiplication, so units * 512 cannot wrap: 2048 units become
  // 1048576 bytes, and anything above kMaxOffset / 512 is refused.
  if (!ParseU64(ReadSysText(p), units) || units > kMaxOffset / kSysfsUnit) return false;
  bytes = units * kSysfsUnit;
  return true;
}

// Only the exact path "/" counts as the running system; any other spelling, even of the same
// folder, is treated as a fixture tree.
bool IsRealRoot(const fs::path& root) { return root == "/"; }

// The file that stands for device node <name>: /dev/<name> on a running
// system, <root>/dev/<name> in a fixture tree.
fs::path NodeFile(const fs::path& root, const std::string& name) {
  return IsRealRoot(root) ? fs::path("/dev") / name : root / "dev" / name;
}

// A path named by the system (a mount point) as seen below root.
fs::path UnderRoot(const fs::path& root, const fs::path& p) {
  // relative_path drops the leading slash, so root "/fx" and mount point "/media/a" give
  // "/fx/media/a"; appending the absolute path would replace root instead.
  return IsRealRoot(root) ? p : root / p.relative_path();
}

// The names libblkid gives, as the disk list shows them.
std::string FileSystemName(const std::string& type, const std::string& version) {
  // A FAT version from libblkid is shown as given, else plain "FAT"; types with no rule here are
  // upper-cased, so "ext4" becomes "EXT4".
  if (type == "vfat") return version.empty() ? "FAT" : version;  // "FAT12", "FAT16", "FAT32"
  if (type == "ntfs") return "NTFS";
  if (type == "exfat") return "exFAT";
  std::string t = type;
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits, the first at most 3 so the value fits a
    // byte, is decoded: "\040" gives 0*64 + 4*8 + 0 = 32, a blank. Any other backslash is copied
    // as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Closes the descriptor it holds when it leaves scope; a negative one, from a failed open, is left
// alone. Copying is deleted so the descriptor is closed once.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Holds a libblkid probe and frees it at scope exit; get() is null when allocation failed, and
// callers check that before any other blkid call.
class ProbeCloser {
 public:
  ProbeCloser() : pr_(blkid_new_probe()) {}
  ~ProbeCloser() {
    if (pr_) blkid_free_probe(pr_);
  }
  ProbeCloser(const ProbeCloser&) = delete;
  ProbeCloser& operator=(const ProbeCloser&) = delete;
  blkid_probe get() const { return pr_; }

 private:
  blkid_probe pr_;
};

}  // namespace

int ReadPartitionTable(const fs::path& diskOrImage, PartitionTable& out) {
  out = PartitionTable{};
  File fd;
  if (int rc = fd.Open(diskOrImage, OpenMode::kReadMedium)) return rc;
  ProbeCloser pr;
  if (!pr.get()) return kErrNotEnoughMemory;
  // Offset and size 0 let libblkid look at the whole disk or image.
  if (blkid_probe_set_device(pr.get(), fd.fd(), 0, 0) != 0) return kErrInvalidData;
  blkid_probe_enable_superblocks(pr.get(), 0);
  // Only partition-table probing is switched on for this probe.
  blkid_probe_enable_partitions(pr.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(pr.get());
  if (!list) return kErrInvalidData;
  if (blkid_parttable table = blkid_partlist_get_table(list)) {
    if (const char* t = blkid_parttable_get_type(table)) out.scheme = t;
  }
  const int n = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < n; ++i) {
    blkid_partition par = blkid_partlist_get_partition(list, i);
    if (!par) continue;
    const blkid_loff_t start = blkid_partition_get_start(par);
    const blkid_loff_t size = blkid_partition_get_size(par);
    if (start < 0 || size < 0) continue;
    const uint64_t s = static_cast<uint64_t>(start), c = static_cast<uint64_t>(size);
    // libblkid gives start and size in 512-byte sectors. An entry is kept only when (start + size)
    // * 512 still fits kMaxOffset, checked without overflow by comparing against kMaxOffset / 512
    // and subtracting s first.
    if (s > kMaxOffset / kSysfsUnit || c > kMaxOffset / kSysfsUnit - s) continue;
    PartitionTableEntry e;
    e.number = blkid_partition_get_partno(par);
    e.startSector = s;
    e.sectorCount = c;
    const int type = blkid_partition_get_type(par);
    // Type codes outside 1..255, as on GPT, are stored as 0.
    e.typeByte = (type > 0 && type <= 0xFF) ? static_cast<uint8_t>(type) : 0;
    e.isContainer = blkid_partition_is_extended(par) != 0;
    out.entries.push_back(e);
  }
  // A table with a scheme but no entries still counts as found; only when neither is seen is it
  // invalid data.
  if (out.scheme.empty() && out.entries.empty()) return kErrInvalidData;
  return kOk;
}

int ProbeVolume(const fs::path& deviceOrImage, uint64_t offset, uint64_t size, std::string& fileSystem,
                std::string& label) {
  fileSystem.clear();
  label.clear();
  // Both values are handed on as signed blkid_loff_t, so values above INT64_MAX are refused before
  // the cast; 0 for both means the whole device or file.
  if (offset > kMaxOffset || size > kMaxOffset) return kErrInvalidParameter;
  File fd;
  if (int rc = fd.Open(deviceOrImage, OpenMode::kReadMedium)) return rc;
  ProbeCloser pr;
  if (!pr.get()) return kErrNotEnoughMemory;
  if (blkid_probe_set_device(pr.get(), fd.fd(), static_cast<blkid_loff_t>(offset),
                             static_cast<blkid_loff_t>(size)) != 0) {
    return kErrInvalidData;
  }
  blkid_probe_enable_partitions(pr.get(), 0);
  blkid_probe_enable_superblocks(pr.get(), 1);
  blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_LABEL);
  // blkid_do_safeprobe fails when nothing is found and also when several signatures disagree, so
  // an ambiguous volume gets no name.
  if (blkid_do_safeprobe(pr.get()) != 0) return kErrInvalidData;
  const char* type = nullptr;
  const char* version = nullptr;
  const char* text = nullptr;
  blkid_probe_lookup_value(pr.get(), "TYPE", &type, nullptr);
  blkid_probe_lookup_value(pr.get(), "VERSION", &version, nullptr);
  blkid_probe_lookup_value(pr.get(), "LABEL", &text, nullptr);
  // A probe that yields no TYPE is a failure even when a label was read.
  if (!type || !*type) return kErrInvalidData;
  fileSystem = FileSystemName(type, version ? version : "");
  if (text) {
    // FAT keeps its label in the OEM code page, and libblkid passes those
    // bytes on as they are.
    label = IsValidUtf8(text) ? std::string(text) : Cp437ToUtf8(text);
  }
  return kOk;
}

std::vector<MountEntry> ReadMountInfo(const fs::path& root) {
  std::vector<MountEntry> out;
  // When the file cannot be opened, getline fails at once and the list comes back empty.
  std::ifstream in(root / "proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (f.size() < 7) continue;
    // The number of optional fields before "-" varies, so the separator is searched from field 6
    // on, and type, source and super-options are taken relative to it. A line without "-", or with
    // nothing after it, is dropped.
    auto dash = std::find(f.begin() + 6, f.end(), "-");
    if (dash == f.end() || dash + 1 == f.end()) continue;
    MountEntry m;
    m.device = f[2];
    m.mountPoint = Unescape(f[4]);
    m.fsType = *(dash + 1);
    // A missing source or super-options field at the end of the line leaves that member empty.
    if (dash + 2 != f.end()) m.source = Unescape(*(dash + 2));
    if (dash + 3 < f.end()) m.superOptions = Unescape(*(dash + 3));
    out.push_back(std::move(m));
  }
  return out;
}

int GetVolumeSpace(const fs::path& mountPoint, uint64_t& totalBytes, uint64_t& freeBytes) {
  totalBytes = freeBytes = 0;
  // Both totals are reset first, so callers see zeros after any failure; an empty mount point is
  // refused before statvfs is called.
  if (mountPoint.empty()) return kErrInvalidParameter;
  struct statvfs s;
  if (::statvfs(mountPoint.c_str(), &s) != 0) return LastError();
  // Both counts are in f_frsize units, and f_bfree counts the blocks reserved for root, unlike
  // f_bavail.
  totalBytes = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  freeBytes = static_cast<uint64_t>(s.f_bfree) * s.f_frsize;
  return kOk;
}

int ReadSysDisks(const fs::path& root, std::vector<SysDisk>& out) {
  out.clear();
  const fs::path blockDir = root / "sys/block";
  std::error_code ec;
  if (!fs::is_directory(blockDir, ec)) return kErrPathNotFound;
  const std::vector<MountEntry> mounts = ReadMountInfo(root);
  // Returns the first mount of a "major:minor" device in file order, so a device mounted in
  // several places reports the first listed; an empty device matches nothing.
  auto mountOf = [&](const std::string& device) -> const MountEntry* {
    if (device.empty()) return nullptr;
    for (const auto& m : mounts) {
      if (m.device == device) return &m;
    }
    return nullptr;
  };
  auto fillMount = [&](SysVolume& v) {
    const MountEntry* m = mountOf(v.device);
    if (!m) return;
    v.mountPoint = m->mountPoint;
    // spaceKnown stays false, with both sizes at zero, when statvfs of the mount point under root
    // fails.
    v.spaceKnown = GetVolumeSpace(UnderRoot(root, m->mountPoint), v.totalBytes, v.freeBytes) == kOk;
    // A mounted volume whose own bytes may not be read here (a sandbox, a
    // device only the kernel may open) is still named by its mount.
    if (v.fileSystem.empty() && !m->fsType.empty()) v.fileSystem = FileSystemName(m->fsType, "");
  };

  for (DriveInfo& drive : ListDrives(root)) {
    SysDisk disk;
    const fs::path dir = blockDir / drive.name;
    disk.device = ReadSysText(dir / "dev");
    uint64_t bps = 0;
    // The logical sector size is taken only when it is a power of two from 512 to 65536, else 512
    // stays: for 4096, 4096 & 4095 is 0 and it passes.
    if (ParseU64(ReadSysText(dir / "queue/logical_block_size"), bps) && bps >= 512 && bps <= 65536 &&
        (bps & (bps - 1)) == 0) {
      disk.bytesPerSector = static_cast<uint32_t>(bps);
    }
    disk.geometry.bytesPerSector = disk.bytesPerSector;
    if (!ReadSysBytes(dir / "size", disk.lengthBytes)) disk.lengthBytes = 0;
    const fs::path diskFile = NodeFile(root, drive.name);
    // The drive node is opened for its geometry only on the running system and only when sysfs
    // gives it a size; on failure the default heads and sectors stay.
    if (IsRealRoot(root) && disk.lengthBytes > 0) {
      FdCloser fd(::open(diskFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      DiskGeometry g;
      if (fd.get() >= 0 && QueryGeometry(fd.get(), g) == kOk) {
        disk.geometry.tracksPerCylinder = g.tracksPerCylinder;
        disk.geometry.sectorsPerTrack = g.sectorsPerTrack;
      }
    }
    // Cylinders follow from the size: with 255 heads, 63 sectors and 512-byte sectors a cylinder
    // is 8225280 bytes, so an 8225280000-byte disk has 1000. A zero factor gives 0 instead of a
    // division by zero.
    const uint64_t perCylinder =
        uint64_t{disk.geometry.tracksPerCylinder} * disk.geometry.sectorsPerTrack * disk.bytesPerSector;
    disk.geometry.cylinders = perCylinder ? disk.lengthBytes / perCylinder : 0;

    // Partitions: sub-folders that carry a "partition" file.
    std::vector<std::string> names;
    // A listing error ends the loop through ec, and a child that cannot be checked is skipped, so
    // a partial listing still gives a disk.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::error_code fec;
      if (e.is_directory(fec) && fs::exists(e.path() / "partition", fec)) names.push_back(e.path().filename().string());
    }
    PartitionTable table;
    // Without a table the partitions are still listed, without their types.
    if (!names.empty()) (void)ReadPartitionTable(diskFile, table);
    for (const auto& name : names) {
      SysVolume v;
      v.name = name;
      v.node = fs::path("/dev") / name;
      v.device = ReadSysText(dir / name / "dev");
      uint64_t number = 0;
      // A partition is left out when its number is unreadable or too large for int, or when its
      // start and length are missing or their sum would pass kMaxOffset.
      if (!ParseU64(ReadSysText(dir / name / "partition"), number) || number > 0x7FFFFFFF) continue;
      v.number = static_cast<int>(number);
      if (!ReadSysBytes(dir / name / "start", v.startBytes) || !ReadSysBytes(dir / name / "size", v.lengthBytes) ||
          v.lengthBytes > kMaxOffset - v.startBytes) {
        continue;
      }
      // Type byte and container flag come from the table entry with the same number; with no match
      // they stay 0 and false.
      for (const auto& t : table.entries) {
        if (t.number == v.number) {
          v.typeByte = t.typeByte;
          v.isContainer = t.isContainer;
        }
      }
      // The partition's own node when there is one; else the disk at the
      // partition's offset (the same bytes).
      if (ProbeVolume(NodeFile(root, name), 0, 0, v.fileSystem, v.label) != kOk && !v.isContainer) {
        // A volume that cannot be probed is listed without a file system or label.
        (void)ProbeVolume(diskFile, v.startBytes, v.lengthBytes, v.fileSystem, v.label);
      }
      // fillMount runs after probing, so a file-system name from libblkid wins over the mount's
      // type.
      fillMount(v);
      disk.volumes.push_back(std::move(v));
    }
    // Volumes end up ordered by partition number, whatever order the folder listing gave.
    std::sort(disk.volumes.begin(), disk.volumes.end(),
              [](const SysVolume& a, const SysVolume& b) { return a.number < b.number; });

    // A disk without partitions may carry a file system of its own (a stick
    // formatted without a partition table, an attached volume image).
    if (names.empty() && disk.lengthBytes > 0) {
      // A whole-disk entry is kept only when probing or the mount table names a file system;
      // otherwise the disk has no volumes.
      SysVolume v;
      const bool probed = ProbeVolume(diskFile, 0, 0, v.fileSystem, v.label) == kOk;
      v.name = drive.name;
      v.node = drive.node;
      v.device = disk.device;
      v.number = 0;
      v.startBytes = 0;
      v.lengthBytes = disk.lengthBytes;
      fillMount(v);
      if (probed || !v.fileSystem.empty()) disk.volumes.push_back(std::move(v));
    }
    disk.drive = std::move(drive);
    out.push_back(std::move(disk));
  }
  return kOk;
}

int LocatePath(const fs::path& path, PathLocation& out) {
  out = PathLocation{};
  struct stat st;
  fs::path at = path;
  if (::stat(at.c_str(), &st) != 0) {
    // A file about to be made: its folder decides.
    at = path.parent_path();
    // A bare file name has an empty parent, so the current folder is looked at instead.
    if (at.empty()) at = ".";
    if (::stat(at.c_str(), &st) != 0) return LastError();
  }
  // The device number is spelled "major:minor", the link name under /sys/dev/block; canonical
  // resolves that link to the device's own folder, such as one ending in sdb/sdb1.
  const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code ec;
  const fs::path sys = fs::canonical(fs::path("/sys/dev/block") / device, ec);
  if (ec) return kErrFileNotFound;
  const std::string name = sys.filename().string();
  std::string disk = name;
  uint64_t start = 0, length = 0;
  // A folder with a "partition" file is a partition, and its parent folder names the whole disk; a
  // whole disk keeps start 0.
  if (fs::exists(sys / "partition", ec)) {
    disk = sys.parent_path().filename().string();
    if (!ReadSysBytes(sys / "start", start)) return kErrFileNotFound;
  }
  if (!ReadSysBytes(sys / "size", length)) return kErrFileNotFound;
  out.diskNode = fs::path("/dev") / disk;
  out.node = fs::path("/dev") / name;
  out.device = device;
  out.startBytes = start;
  out.lengthBytes = length;
  return kOk;
}

int ResolveNodePath(const fs::path& node, fs::path& out) {
  std::error_code ec;
  out = fs::canonical(node, ec);
  if (ec) {
    out.clear();
    return kErrFileNotFound;
  }
  return kOk;
}

int LocatePartitionNode(const fs::path& node, PartitionPlace& out) {
  out = PartitionPlace{};
  const fs::path sys = fs::path("/sys/class/block") / node.filename();
  // start and size stay in raw 512-byte units; a node without them, such as a whole disk, is
  // reported as not found.
  if (!ParseU64(ReadSysText(sys / "start"), out.start512) || !ParseU64(ReadSysText(sys / "size"), out.size512)) {
    return kErrFileNotFound;
  }
  // The partition's folder lies inside its disk's.
  std::error_code ec;
  // sys / ".." is resolved through the link, so its last part is the disk's folder: for sdb1, sdb.
  out.diskNode = fs::path("/dev") / fs::canonical(sys / "..", ec).filename();
  return kOk;
}

}  // namespace aq
