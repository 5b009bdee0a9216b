// The sector reader: every byte the system examines on a scanned medium comes
// through here. A source is an image file or a whole disk, always opened
// read-only; a partition is a range of absolute sectors on its disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/file.h"
#include "platform/mapped_view.h"

namespace aq {

struct SectorSource {
  File handle;
  // Addressable sectors; reads that would end beyond are refused. For an image
  // file always size / 512, whatever the file system inside uses.
  uint64_t totalSectors = 0;
  // The disk's logical sector size (512 for image files).
  uint32_t bytesPerSector = 512;
};

// Opens drive number N of the drive registry read-only; totalSectors from the
// device length and sector size, or from the geometry when the length is unknown.
int OpenDriveSource(SectorSource& source, int driveNumber);
// Opens a block-device node ("/dev/sdb") as OpenDriveSource does.
int OpenNodeSource(SectorSource& source, const std::filesystem::path& node);
// Opens an image file read-only; totalSectors = size / 512.
int OpenImageSource(const std::filesystem::path& path, SectorSource& source);

// Reads count sectors of sectorSize bytes from start (absolute) into buffer.
// 87 when the read would end beyond totalSectors (no I/O is issued), 30 when a
// piece fails or returns nothing (whole sectors read so far are kept and
// counted in sectorsRead).
int ReadSectors(int count, SectorSource& source, void* buffer, uint64_t start, int sectorSize, int& sectorsRead);

// Maps count sectors of sectorSize bytes from start (absolute) into view,
// with the same bounds as ReadSectors (87 beyond totalSectors, nothing
// mapped). Any other failure (a source that cannot be mapped, a read error
// while the pages are brought in) is an error too: the caller then reads.
int MapSectors(SectorSource& source, uint64_t start, uint64_t count, int sectorSize, MappedView& view);

// Reads count bytes from the file's current position, in pieces of at most
// 64 KiB; 30 on a failed or empty read (bytesRead = what arrived).
int ReadFully(size_t count, File& file, void* buffer, size_t& bytesRead);
// Sequential read of count sectors from the current position (image writer).
int ReadSectorRun(int count, File& file, void* buffer, int sectorSize, int& sectorsRead);
// Writes count sectors at the current position, repeating partial writes.
int WriteSectorRun(File& file, const void* buffer, int sectorSize, int& sectorsWritten, int count);

// 1 when the drive is removable (removable flag, USB or SD bus), 0 otherwise
// and when it cannot be found.
int IsRemovableDrive(int driveNumber);
int GetDiskLength(int driveNumber, uint64_t& bytes);

}  // namespace aq
