/*
 * Turns a SOURCE text into a SourceAddress, then opens it as a shared sector source.
 * ResolveSourceAddress picks the form. A "disk:" prefix goes to ResolveDriveText, an existing
 * regular file is a whole image, a block device goes to ResolveBlockDevice, and a missing name is
 * retried as IMAGE:N by ResolveImagePartition. OpenSource turns the address into a
 * FileSectorSource plus a SourceRange in that source's own sectors. FolderLiesOnSource converts
 * the same address into a byte range and tests an output folder against it. Each helper reports
 * failure through reason, worded to follow the source's name.
 */
#include "device/source_address.h"

#include "device/disk_image_writer.h"
#include "platform/block_device.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/storage_stack.h"
#include "platform/sysfs_disks.h"
#include "platform/sysfs_text.h"

namespace aq {
namespace {

// "1 partition", "3 partitions".
std::string PartitionCount(size_t n) { return std::to_string(n) + (n == 1 ? " partition" : " partitions"); }

// IMAGE:N: partition N of the partition table of a whole-disk image file.
// Tried only when no file is named exactly as written; false when the text
// before the last ":" names no image file.
bool ResolveImagePartition(const std::string& text, SourceAddress& out, std::string& reason) {
  reason.clear();
  // The last colon splits file from number, so for "img.dd:2" the file is "img.dd" and the number
  // is "2"; a colon at 0 leaves no file name and the text is not IMAGE:N.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string file = text.substr(0, colon);
  if (KindOfNode(file) != NodeKind::kRegularFile) return false;
  PartitionTable table;
  // From here on the text is taken as IMAGE:N, so every failure returns true with reason set; the
  // caller treats the result as success only when reason stays empty.
  if (ReadPartitionTable(file, table) != kOk) {
    reason = file + " holds no partition table; give the image itself as SOURCE";
    return true;
  }
  size_t usable = 0;
  // Counted for the messages only: container entries and entries of zero sectors are not counted
  // as partitions.
  for (const auto& e : table.entries) usable += (!e.isContainer && e.sectorCount > 0) ? 1 : 0;
  uint64_t number = 0;
  // Numbers start at 1, and the upper bound keeps the casts to int below in range.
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
    // A matching entry of zero sectors is treated as absent and falls through to the not-found
    // message.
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

// disk:N[:START:COUNT]
bool ResolveDriveText(const std::string& text, SourceAddress& out, std::string& reason) {
  // Skips the 5 characters of "disk:"; for "disk:1:2048:100" rest is "1:2048:100", giving drive 1,
  // start 2048 and count 100.
  std::string_view rest = std::string_view(text).substr(5);
  uint64_t n = 0, start = 0, count = 0;
  size_t c1 = rest.find(':');
  // With no colon c1 is npos and substr takes all of rest, so "disk:3" reads drive 3 with start
  // and count 0, the whole disk.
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

// A block device: a whole disk, or a partition read through its disk.
bool ResolveBlockDevice(const std::string& text, SourceAddress& out, std::string& reason) {
  std::filesystem::path node;
  if (ResolveNodePath(text, node) != kOk) {
    reason = "no such file or device";
    return false;
  }
  // A whole-disk node found in the drive list is used as it is, read from sector 0 to the end.
  int number = DriveNumberOfNode(node);
  if (number >= 0) {
    out.driveNumber = number;
    out.path = node;
    return true;
  }
  PartitionPlace place;
  // Otherwise the node must be a partition, read through its disk at its place there.
  if (LocatePartitionNode(node, place) != kOk) {
    reason = "block device not in the drive list";
    return false;
  }
  number = DriveNumberOfNode(place.diskNode);
  if (number < 0) {
    reason = "its disk is not in the drive list";
    return false;
  }
  // sysfs counts 512-byte units; the disk's own sectors may be larger.
  FileSectorSource probe;
  uint32_t bps = 512;
  // If the disk cannot be opened, the 512 default stays.
  if (OpenNodeSource(probe, place.diskNode) == kOk) bps = probe.bytesPerSector;
  out.driveNumber = number;
  out.path = place.diskNode;
  // Converts sysfs units to the disk's sectors: a partition at 2048 units on a disk of 4096-byte
  // sectors starts at 2048 * 512 / 4096 = 256.
  out.startSector = place.start512 * 512 / bps;
  out.sectorCount = place.size512 * 512 / bps;
  return true;
}

}  // namespace

bool ResolveSourceAddress(const std::string& text, SourceAddress& out, std::string& reason) {
  // Clears any earlier result so that fields of a previous address never carry over.
  out = SourceAddress{};
  out.text = text;
  if (text.rfind("disk:", 0) == 0) return ResolveDriveText(text, out, reason);
  int err = kOk;
  const NodeKind kind = KindOfNode(text, &err);
  // A missing name may still be IMAGE:N; it is reported as denied access or as absent only when
  // the part before the last colon names no regular file.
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
  return ResolveBlockDevice(text, out, reason);
}

int OpenSource(const SourceAddress& address, std::shared_ptr<SectorSource>& out, SourceRange& range) {
  out.reset();
  range = SourceRange{};
  auto source = std::make_shared<FileSectorSource>();
  if (address.isImage) {
    if (int rc = OpenImageSource(address.path, *source)) return rc;
    // imagePartition 0 marks the whole file: the range spans every sector, and whole makes
    // EngineCount give kWholeSource.
    range.whole = address.imagePartition == 0;
    range.startSector = range.whole ? 0 : address.startSector;
    range.sectorCount = range.whole ? source->totalSectors : address.sectorCount;
  } else {
    if (int rc = OpenNodeSource(*source, address.path)) return rc;
    source->origin.driveNumber = address.driveNumber;
    range.startSector = address.startSector;
    range.sectorCount = address.sectorCount;
    // A drive count of 0 means to the end: start 2048 on a disk of 10000 sectors gives 7952, while
    // a start at or past the end leaves the count 0.
    if (range.sectorCount == 0 && source->totalSectors > address.startSector) {
      range.sectorCount = source->totalSectors - address.startSector;
    }
  }
  out = std::move(source);
  return kOk;
}

bool FolderLiesOnSource(const SourceAddress& address, const std::filesystem::path& folder) {
  // The byte range read: a whole image or disk, or the sectors of a range.
  uint64_t bps = 512;
  // Only drives are probed for their sector size; image addresses are converted at 512 bytes per
  // sector.
  if (!address.isImage) {
    FileSectorSource s;
    if (OpenNodeSource(s, address.path) == kOk && s.bytesPerSector) bps = s.bytesPerSector;
  }
  uint64_t start = 0, length = kToTheEnd;
  // An image is ranged only for IMAGE:N, a drive only when it has a nonzero count.
  const bool ranged = address.isImage ? address.imagePartition > 0 : address.sectorCount != 0;
  // The bounds keep the byte products from overflowing; start 2048 and count 1000 at 512 bytes
  // give start 1048576 and length 512000.
  if (ranged && address.startSector <= UINT64_MAX / bps && address.sectorCount <= UINT64_MAX / bps) {
    start = address.startSector * bps;
    length = address.sectorCount * bps;
  } else if (!address.isImage && address.startSector <= UINT64_MAX / bps) {
    start = address.startSector * bps;  // disk:N:START:0 and partitions read to the end
  }
  return LiesOnSource(folder, address.path, start, length);
}

}  // namespace aq
