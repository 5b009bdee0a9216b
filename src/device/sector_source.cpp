#include "device/sector_source.h"

#include <algorithm>
#include <cstring>

#include "device/rescue_map.h"
#include "platform/block_device.h"
#include "platform/errors.h"

namespace aq {
namespace {

constexpr size_t kPiece = 65536;

}  // namespace

const std::vector<UnreadableArea>& SectorSource::UnreadableAreas() const {
  static const std::vector<UnreadableArea> none;
  return none;
}

uint64_t FirstUnreadableByte(const std::vector<UnreadableArea>& areas, uint64_t offset, uint64_t length) {
  const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  // The first area that ends after offset.
  auto it = std::upper_bound(areas.begin(), areas.end(), offset, [](uint64_t off, const UnreadableArea& a) {
    return off < a.offset || off - a.offset < a.length;
  });
  if (it == areas.end() || it->offset >= end) return end;
  return std::max(it->offset, offset);
}

int FileSectorSource::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& got) {
  if (unreadable.empty()) return handle.ReadAt(offset, buffer, length, got);
  got = 0;
  const uint64_t good = FirstUnreadableByte(unreadable, offset, length) - offset;
  if (good > 0) {
    if (int rc = handle.ReadAt(offset, buffer, static_cast<size_t>(good), got)) return rc;
    if (got < good) return kOk;  // the end of the file came first
  }
  return good < length ? kErrReadFault : kOk;
}

int FileSectorSource::MapBytes(uint64_t offset, size_t length, MappedView& view) {
  if (FirstUnreadableByte(unreadable, offset, length) != offset + length) {
    view.Unmap();
    return kErrReadFault;
  }
  return view.Map(handle.fd(), offset, length);
}

std::vector<UnreadableArea> ImageMapAreas(const std::filesystem::path& image, std::string& problem) {
  problem.clear();
  std::vector<UnreadableArea> areas;
  const std::filesystem::path mapPath = RescueMapPathOf(image);
  if (KindOfNode(mapPath) == NodeKind::kMissing) return areas;
  RescueMap map;
  std::string reason;
  if (int rc = LoadRescueMap(mapPath, map, reason)) {
    problem = mapPath.string() + ": " + (reason.empty() ? UserMessage(rc) : reason) +
              "; the image is read as if every sector were good";
    return areas;
  }
  for (const RescueArea& a : map.Areas()) {
    if (a.status == RescueStatus::kFinished) continue;
    if (!areas.empty() && areas.back().offset + areas.back().length == a.pos) {
      areas.back().length += a.size;
    } else {
      areas.push_back(UnreadableArea{a.pos, a.size});
    }
  }
  return areas;
}

MemorySectorSource::MemorySectorSource(std::vector<uint8_t> bytes, uint32_t sectorSize) : bytes_(std::move(bytes)) {
  bytesPerSector = sectorSize ? sectorSize : 512;
  totalSectors = bytes_.size() / bytesPerSector;
}

void MemorySectorSource::AddBadRange(uint64_t firstSector, uint64_t sectorCount) {
  const uint64_t ss = bytesPerSector;
  if (firstSector >= totalSectors) return;
  sectorCount = std::min(sectorCount, totalSectors - firstSector);
  bad_.emplace_back(firstSector * ss, (firstSector + sectorCount) * ss);
}

uint64_t MemorySectorSource::FirstBadByte(uint64_t offset, size_t length) const {
  uint64_t end = offset + length;
  for (const auto& [first, last] : bad_) {
    if (first < end && last > offset) end = std::max(first, offset);
  }
  return end;
}

int MemorySectorSource::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& got) {
  got = 0;
  if (offset >= bytes_.size()) return kOk;  // the end, as a file read reports it
  length = static_cast<size_t>(std::min<uint64_t>(length, bytes_.size() - offset));
  const uint64_t good = FirstBadByte(offset, length) - offset;
  std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(good));
  got = static_cast<size_t>(good);
  return good < length ? kErrReadFault : kOk;
}

int MemorySectorSource::MapBytes(uint64_t offset, size_t length, MappedView& view) {
  view.Unmap();
  if (offset > bytes_.size() || length > bytes_.size() - offset) return kErrReadFault;
  if (FirstBadByte(offset, length) != offset + length) return kErrReadFault;
  view.Borrow(bytes_.data() + offset, length);
  return kOk;
}

SectorSource& EmptySectorSource() {
  static MemorySectorSource empty;
  return empty;
}

int OpenNodeSource(FileSectorSource& source, const std::filesystem::path& node) {
  source.totalSectors = 0;
  source.bytesPerSector = 512;
  source.origin = SourceOrigin{SourceOrigin::Kind::kDrive, node, -1};
  if (int rc = source.handle.Open(node, OpenMode::kReadMedium)) return rc;
  const int fd = source.handle.fd();
  if (!IsBlockDevice(fd)) {
    // A plain file given as a device is read as an image.
    source.origin.kind = SourceOrigin::Kind::kImageFile;
    uint64_t size = 0;
    if (int rc = source.handle.Size(size)) return rc;
    source.totalSectors = size / 512;
    return kOk;
  }
  DiskGeometry geo;
  if (int rc = QueryGeometry(fd, geo)) return rc;
  source.bytesPerSector = geo.bytesPerSector ? geo.bytesPerSector : 512;
  uint64_t length = 0;
  if (QueryBlockLength(fd, length) == kOk) source.totalSectors = length / source.bytesPerSector;
  if (source.totalSectors == 0) {
    source.totalSectors = geo.cylinders * geo.tracksPerCylinder * geo.sectorsPerTrack;
  }
  return kOk;
}

int OpenDriveSource(FileSectorSource& source, int driveNumber) {
  DriveInfo drive;
  if (int rc = FindDrive(driveNumber, drive)) return rc;
  const int rc = OpenNodeSource(source, drive.node);
  source.origin.driveNumber = driveNumber;
  return rc;
}

int OpenImageSource(const std::filesystem::path& path, FileSectorSource& source) {
  source.totalSectors = 0;
  source.bytesPerSector = 512;
  source.origin = SourceOrigin{SourceOrigin::Kind::kImageFile, path, -1};
  if (int rc = source.handle.Open(path, OpenMode::kReadMedium)) return rc;
  uint64_t size = 0;
  if (int rc = source.handle.Size(size)) return rc;
  source.totalSectors = size / 512;
  std::string problem;
  source.unreadable = ImageMapAreas(path, problem);
  return kOk;
}

int OpenSharedImage(const std::filesystem::path& path, std::shared_ptr<SectorSource>& out) {
  out.reset();
  auto source = std::make_shared<FileSectorSource>();
  if (int rc = OpenImageSource(path, *source)) return rc;
  out = std::move(source);
  return kOk;
}

int OpenSharedDrive(int driveNumber, std::shared_ptr<SectorSource>& out) {
  out.reset();
  auto source = std::make_shared<FileSectorSource>();
  if (int rc = OpenDriveSource(*source, driveNumber)) return rc;
  out = std::move(source);
  return kOk;
}

void FlushSource(const SectorSource& source, uint64_t startSector, uint64_t sectorCount) {
  const SourceOrigin& origin = source.origin;
  if (origin.kind == SourceOrigin::Kind::kImageFile) {
    // An image may be attached to a loop device and mounted.
    FlushVolume(origin.path);
  } else if (origin.kind == SourceOrigin::Kind::kDrive) {
    const uint64_t bps = source.bytesPerSector ? source.bytesPerSector : 512;
    const bool inRange = startSector <= UINT64_MAX / bps && sectorCount != 0 && sectorCount <= UINT64_MAX / bps;
    FlushVolume(origin.path, inRange ? startSector * bps : 0, inRange ? sectorCount * bps : UINT64_MAX);
  }
}

int ReadSectors(int count, SectorSource& source, void* buffer, uint64_t start, int sectorSize, int& sectorsRead) {
  if (count < 0 || sectorSize <= 0) return kErrInvalidParameter;
  const uint64_t n = static_cast<uint64_t>(count);
  if (start > source.totalSectors || n > source.totalSectors - start) return kErrInvalidParameter;
  if (n == 0) {
    sectorsRead = 0;
    return kOk;
  }
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (start > static_cast<uint64_t>(INT64_MAX) / ss) return kErrInvalidParameter;
  if (!source.IsOpen()) return kErrInvalidHandle;
  const uint64_t offset = start * ss;
  const size_t total = static_cast<size_t>(n * ss);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  int rc = kOk;
  while (done < total) {
    const size_t piece = std::min(kPiece, total - done);
    size_t got = 0;
    int err = source.ReadBytes(offset + done, out + done, piece, got);
    done += got;
    if (err != kOk || got == 0) {
      rc = kErrReadFault;
      break;
    }
    if (got < piece) {  // end of the medium arrived early
      rc = kErrReadFault;
      break;
    }
  }
  sectorsRead = static_cast<int>(done / ss);
  return rc;
}

int MapSectors(SectorSource& source, uint64_t start, uint64_t count, int sectorSize, MappedView& view) {
  view.Unmap();
  if (sectorSize <= 0 || count == 0) return kErrInvalidParameter;
  if (start > source.totalSectors || count > source.totalSectors - start) return kErrInvalidParameter;
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (start > static_cast<uint64_t>(INT64_MAX) / ss || count > SIZE_MAX / ss) return kErrInvalidParameter;
  if (!source.IsOpen()) return kErrInvalidHandle;
  return source.MapBytes(start * ss, static_cast<size_t>(count * ss), view);
}

int ReadFully(size_t count, File& file, void* buffer, size_t& bytesRead) {
  bytesRead = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (bytesRead < count) {
    size_t got = 0;
    int err = file.Read(out + bytesRead, std::min(kPiece, count - bytesRead), got);
    if (err != kOk || got == 0) return kErrReadFault;
    bytesRead += got;
  }
  return kOk;
}

int ReadSectorRun(int count, File& file, void* buffer, int sectorSize, int& sectorsRead) {
  sectorsRead = 0;
  if (count < 0 || sectorSize <= 0) return kErrInvalidParameter;
  size_t got = 0;
  int rc = ReadFully(static_cast<size_t>(count) * static_cast<size_t>(sectorSize), file, buffer, got);
  sectorsRead = static_cast<int>(got / static_cast<size_t>(sectorSize));
  return rc;
}

int WriteSectorRun(File& file, const void* buffer, int sectorSize, int& sectorsWritten, int count) {
  sectorsWritten = 0;
  if (count < 0 || sectorSize <= 0) return kErrInvalidParameter;
  size_t written = 0;
  int rc = file.WriteAll(buffer, static_cast<size_t>(count) * static_cast<size_t>(sectorSize), &written);
  sectorsWritten = static_cast<int>(written / static_cast<size_t>(sectorSize));
  return rc;
}

int IsRemovableDrive(int driveNumber) {
  DriveInfo drive;
  if (FindDrive(driveNumber, drive) != kOk) return 0;
  return drive.removable ? 1 : 0;
}

int GetDiskLength(int driveNumber, uint64_t& bytes) {
  bytes = 0;
  DriveInfo drive;
  if (int rc = FindDrive(driveNumber, drive)) return rc;
  File f;
  if (int rc = f.Open(drive.node, OpenMode::kReadMedium)) return rc;
  return f.Size(bytes);
}

}  // namespace aq
