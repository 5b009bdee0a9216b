#include "device/sector_source.h"

#include <algorithm>

#include "platform/block_device.h"
#include "platform/errors.h"

namespace aq {
namespace {

constexpr size_t kPiece = 65536;

}  // namespace

int OpenNodeSource(SectorSource& source, const std::filesystem::path& node) {
  source.totalSectors = 0;
  source.bytesPerSector = 512;
  if (int rc = source.handle.Open(node, OpenMode::kReadMedium)) return rc;
  const int fd = source.handle.fd();
  if (!IsBlockDevice(fd)) {
    // A plain file given as a device is read as an image.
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

int OpenDriveSource(SectorSource& source, int driveNumber) {
  DriveInfo drive;
  if (int rc = FindDrive(driveNumber, drive)) return rc;
  return OpenNodeSource(source, drive.node);
}

int OpenImageSource(const std::filesystem::path& path, SectorSource& source) {
  source.totalSectors = 0;
  source.bytesPerSector = 512;
  if (int rc = source.handle.Open(path, OpenMode::kReadMedium)) return rc;
  uint64_t size = 0;
  if (int rc = source.handle.Size(size)) return rc;
  source.totalSectors = size / 512;
  return kOk;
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
  if (!source.handle.IsOpen()) return kErrInvalidHandle;
  const uint64_t offset = start * ss;
  const size_t total = static_cast<size_t>(n * ss);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  int rc = kOk;
  while (done < total) {
    const size_t piece = std::min(kPiece, total - done);
    size_t got = 0;
    int err = source.handle.ReadAt(offset + done, out + done, piece, got);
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
  if (!source.handle.IsOpen()) return kErrInvalidHandle;
  return view.Map(source.handle.fd(), start * ss, static_cast<size_t>(count * ss));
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
