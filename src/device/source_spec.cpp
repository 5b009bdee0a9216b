/*
 * Resolves a SOURCE text into a SourceSpec, opens it into a caller-owned SectorSource, and tests
 * whether an output folder lies on the bytes it reads. ResolveSourceSpec parses
 * "disk:N[:START:COUNT]" itself, treats an existing regular file as a whole image, maps a
 * block-device node to its drive through sysfs, and retries a missing name as IMAGE:N through
 * ResolveImagePartition. FolderLiesOnSource reuses OpenSource to learn a drive's sector size
 * before converting the spec's sectors to bytes.
 */
#include "device/source_spec.h"

#include <charconv>
#include <fstream>

#include "device/disk_image_writer.h"
#include "platform/block_device.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/sysfs_disks.h"

namespace aq {
namespace {

// Accepts only a number that fills the whole string: "12" parses, while "", "12a" or "-1" fail,
// and a value beyond uint64_t fails through from_chars.
bool ParseU64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Returns the first line of a sysfs attribute, or an empty string when the file cannot be read,
// which ParseU64 then rejects.
std::string ReadSysText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// "1 partition", "3 partitions".
std::string PartitionCount(size_t n) { return std::to_string(n) + (n == 1 ? " partition" : " partitions"); }

// IMAGE:N: partition N of the partition table of a whole-disk image file.
// Tried only when no file is named exactly as written; false when the text
// before the last ":" names no image file.
bool ResolveImagePartition(const std::string& text, SourceSpec& out, std::string& reason) {
  reason.clear();
  const size_t colon = text.rfind(':');
  // For "img.dd:3" the last colon gives file "img.dd" and number "3"; returning false lets the
  // caller report the name as missing.
  if (colon == std::string::npos || colon == 0) return false;
  const std::string file = text.substr(0, colon);
  if (KindOfNode(file) != NodeKind::kRegularFile) return false;
  PartitionTable table;
  // Once the file exists, every outcome returns true, with reason empty only on success.
  if (ReadPartitionTable(file, table) != kOk) {
    reason = file + " holds no partition table; give the image itself as SOURCE";
    return true;
  }
  size_t usable = 0;
  for (const auto& e : table.entries) usable += (!e.isContainer && e.sectorCount > 0) ? 1 : 0;
  uint64_t number = 0;
  // Partition numbers start at 1, and the bound keeps the int casts in range.
  if (!ParseU64(std::string_view(text).substr(colon + 1), number) || number == 0 || number > 100000) {
    reason = "'" + text.substr(colon + 1) + "' is not a partition number: IMAGE:N takes partition N (from 1) of " +
             file + ", which has " + PartitionCount(usable);
    return true;
  }
  for (const auto& e : table.entries) {
    if (e.number != static_cast<int>(number)) continue;
    if (e.isContainer) {
      reason = "partition " + std::to_string(number) + " is an extended partition that holds others";
      return true;
    }
    // A matching entry of zero sectors is treated as not existing.
    if (e.sectorCount == 0) break;
    out.isImage = true;
    out.path = file;
    out.imagePartition = static_cast<int>(number);
    out.startSector = e.startSector;
    out.sectorCount = e.sectorCount;
    return true;
  }
  reason = "partition " + std::to_string(number) + " does not exist in " + file + " (it has " +
           PartitionCount(usable) + ")";
  return true;
}

}  // namespace

bool ResolveSourceSpec(const std::string& text, SourceSpec& out, std::string& reason) {
  out = SourceSpec{};
  out.text = text;
  if (text.rfind("disk:", 0) == 0) {
    // Past "disk:", "7:0:100" gives drive 7, start 0 and count 100, while "7" alone reads the
    // whole disk with count 0.
    std::string_view rest = std::string_view(text).substr(5);
    uint64_t n = 0, start = 0, count = 0;
    size_t c1 = rest.find(':');
    if (!ParseU64(rest.substr(0, c1), n) || n > 100000) {
      reason = "not a drive number";
      return false;
    }
    if (c1 != std::string_view::npos) {
      std::string_view tail = rest.substr(c1 + 1);
      size_t c2 = tail.find(':');
      if (c2 == std::string_view::npos || !ParseU64(tail.substr(0, c2), start) ||
          !ParseU64(tail.substr(c2 + 1), count)) {
        reason = "expected disk:N:START:COUNT (numbers of sectors)";
        return false;
      }
      if (count == 0) {
        reason = "a range of 0 sectors holds nothing to read (COUNT must be 1 or more)";
        return false;
      }
    }
    DriveInfo d;
    if (FindDrive(static_cast<int>(n), d) != kOk) {
      reason = "there is no drive " + std::to_string(n) + " ('quarrendel devices' lists them)";
      return false;
    }
    out.driveNumber = static_cast<int>(n);
    out.path = d.node;
    out.startSector = start;
    out.sectorCount = count;
    return true;
  }
  int err = kOk;
  const NodeKind kind = KindOfNode(text, &err);
  if (kind == NodeKind::kMissing) {
    if (ResolveImagePartition(text, out, reason)) {
      out.text = text;
      return reason.empty();
    }
    reason = err == kErrAccessDenied ? "permission denied" : "no such file or device";
    return false;
  }
  if (kind != NodeKind::kRegularFile && kind != NodeKind::kBlockDevice) {
    // Reading a FIFO, a socket or a terminal would wait for ever on
    // whatever writes into it; none of them is a medium.
    reason = std::string("is ") + NodeKindText(kind) + ", not an image file or a block device";
    return false;
  }
  if (kind == NodeKind::kRegularFile) {
    out.isImage = true;
    out.path = text;
    return true;
  }
  // A block device: a whole disk, or a partition read through its disk.
  std::filesystem::path node = std::filesystem::canonical(text);
  // A node found in the drive list is a whole disk and is read from its start.
  int number = DriveNumberOfNode(node);
  if (number >= 0) {
    out.driveNumber = number;
    out.path = node;
    return true;
  }
  const std::string name = node.filename().string();
  // A partition's sysfs entry holds its start and size; a node without them is reported as not in
  // the drive list.
  const std::filesystem::path sys = std::filesystem::path("/sys/class/block") / name;
  uint64_t start = 0, size = 0;
  if (!ParseU64(ReadSysText(sys / "start"), start) || !ParseU64(ReadSysText(sys / "size"), size)) {
    reason = "block device not in the drive list";
    return false;
  }
  std::error_code ec;
  // The parent of a partition's sysfs directory is its disk, whose name is then looked up under
  // /dev.
  const std::string disk = std::filesystem::canonical(sys / "..", ec).filename().string();
  number = DriveNumberOfNode(std::filesystem::path("/dev") / disk);
  if (number < 0) {
    reason = "its disk is not in the drive list";
    return false;
  }
  // sysfs counts 512-byte units; the disk's own sectors may be larger.
  SectorSource probe;
  uint32_t bps = 512;
  // Falls back to 512 when the disk cannot be opened.
  if (OpenNodeSource(probe, std::filesystem::path("/dev") / disk) == kOk) bps = probe.bytesPerSector;
  out.driveNumber = number;
  out.path = std::filesystem::path("/dev") / disk;
  // At 4096-byte sectors a start of 2048 units becomes 2048 * 512 / 4096 = 256.
  out.startSector = start * 512 / bps;
  out.sectorCount = size * 512 / bps;
  return true;
}

int OpenSource(const SourceSpec& src, SectorSource& out) {
  // Opens the whole image or disk; the spec's start and count are not applied here.
  if (src.isImage) return OpenImageSource(src.path, out);
  return OpenNodeSource(out, src.path);
}

bool FolderLiesOnSource(const SourceSpec& src, const std::filesystem::path& folder) {
  // The byte range read: a whole image or disk, or the sectors of a range.
  uint64_t bps = 512;
  if (!src.isImage) {
    SectorSource s;
    // Only a drive is opened, and only to learn its sector size.
    if (OpenSource(src, s) == kOk && s.bytesPerSector) bps = s.bytesPerSector;
  }
  uint64_t start = 0, length = kToTheEnd;
  const bool ranged = src.isImage ? src.imagePartition > 0 : src.sectorCount != 0;
  // Both bounds keep sector times bps from overflowing; past them the range falls back to a
  // start-only range for drives, or to the whole source.
  if (ranged && src.startSector <= UINT64_MAX / bps && src.sectorCount <= UINT64_MAX / bps) {
    start = src.startSector * bps;
    length = src.sectorCount * bps;
  } else if (!src.isImage && src.startSector <= UINT64_MAX / bps) {
    start = src.startSector * bps;  // disk:N:START:0 and partitions read to the end
  }
  return LiesOnSource(folder, src.path, start, length);
}


}  // namespace aq
