// The sector reader: every byte the system examines on a scanned medium comes
// through here. A source is an image file or a whole disk, always opened
// read-only; a partition is a range of absolute sectors on its disk. A source
// is opened once and shared by every engine that reads it (the deep scan's
// file-system engines and the carver read one source together); tests and
// fuzzers read a medium held in memory the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/mapped_view.h"

namespace aq {

// What a source's sectors come from: what a scan of it is remembered by (an
// image by its path, a drive by its number) and what is flushed before it is
// read. A source in memory is neither: nothing about it outlives the process.
struct SourceOrigin {
  enum class Kind { kMemory, kImageFile, kDrive };
  Kind kind = Kind::kMemory;
  std::filesystem::path path;  // the image file, or the drive's node
  int driveNumber = -1;        // drives: the number in the drive registry (-1 when opened by node)
};

// A sector count that stands for the whole source: a volume at its start is
// taken as its boot sector describes it, even when an image file was cut
// short (what lies past the end then cannot be read and is passed over).
inline constexpr uint64_t kWholeSource = UINT64_MAX;

// Bytes of a source known to be unreadable: on an image made by a rescue copy,
// the areas its map does not call rescued (they hold zeros, not the medium's
// data).
struct UnreadableArea {
  uint64_t offset = 0;  // bytes from the source's start
  uint64_t length = 0;
  bool operator==(const UnreadableArea&) const = default;
};

class SectorSource {
 public:
  SectorSource() = default;
  virtual ~SectorSource() = default;
  SectorSource(const SectorSource&) = delete;
  SectorSource& operator=(const SectorSource&) = delete;

  // Addressable sectors; reads that would end beyond are refused. For an image
  // file always size / 512, whatever the file system inside uses.
  uint64_t totalSectors = 0;
  // The disk's logical sector size (512 for image files and by default in memory).
  uint32_t bytesPerSector = 512;
  SourceOrigin origin;

  virtual bool IsOpen() const = 0;
  // Reads length bytes from byte offset, repeating partial reads; got = the
  // bytes that arrived. An error, or got < length at the end, ends the read.
  // Bounds are the caller's (ReadSectors checks them).
  [[nodiscard]] virtual int ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& got) = 0;
  // Makes length bytes from byte offset visible in view (see MapSectors).
  [[nodiscard]] virtual int MapBytes(uint64_t offset, size_t length, MappedView& view) = 0;
  // The open file or block device under the source; null when there is none.
  virtual const File* file() const { return nullptr; }
  // The areas every read of this source fails in, sorted; none by default.
  virtual const std::vector<UnreadableArea>& UnreadableAreas() const;
};

// An image file or a block device, read with pread and mapped with mmap.
// An image made by a rescue copy reads as the medium did: a read fails where
// it reaches an area its map does not call rescued, keeping what came before.
class FileSectorSource final : public SectorSource {
 public:
  File handle;
  std::vector<UnreadableArea> unreadable;  // sorted, not overlapping

  bool IsOpen() const override { return handle.IsOpen(); }
  [[nodiscard]] int ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& got) override;
  [[nodiscard]] int MapBytes(uint64_t offset, size_t length, MappedView& view) override;
  const File* file() const override { return &handle; }
  const std::vector<UnreadableArea>& UnreadableAreas() const override { return unreadable; }
};

// The first byte of [offset, offset + length) that lies in one of areas
// (sorted, not overlapping), or offset + length.
uint64_t FirstUnreadableByte(const std::vector<UnreadableArea>& areas, uint64_t offset, uint64_t length);

// The unreadable areas of an image file from the map a rescue copy left
// beside it (IMAGE.map): none when there is no map; none and the reason in
// problem when the map cannot be read or parsed (the image is then read as
// if every sector were good).
std::vector<UnreadableArea> ImageMapAreas(const std::filesystem::path& image, std::string& problem);

// A medium held in memory: whole sectors of the bytes given (a trailing part
// sector is not addressable, as in an image file). Ranges of sectors may be
// marked unreadable, to stand for the bad areas of a failing medium: a read
// then fails where it reaches the first bad byte, keeping what came before.
class MemorySectorSource final : public SectorSource {
 public:
  explicit MemorySectorSource(std::vector<uint8_t> bytes = {}, uint32_t sectorSize = 512);

  void AddBadRange(uint64_t firstSector, uint64_t sectorCount);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  bool IsOpen() const override { return true; }
  [[nodiscard]] int ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& got) override;
  [[nodiscard]] int MapBytes(uint64_t offset, size_t length, MappedView& view) override;

 private:
  // The first bad byte in [offset, offset + length), or offset + length.
  uint64_t FirstBadByte(uint64_t offset, size_t length) const;

  std::vector<uint8_t> bytes_;
  std::vector<std::pair<uint64_t, uint64_t>> bad_;  // byte ranges [first, end)
};

// A source of no sectors (every read is beyond its end), for engines asked to
// read before anything was opened.
SectorSource& EmptySectorSource();

// Opens drive number N of the drive registry read-only; totalSectors from the
// device length and sector size, or from the geometry when the length is unknown.
[[nodiscard]] int OpenDriveSource(FileSectorSource& source, int driveNumber);
// Opens a block-device node ("/dev/sdb") as OpenDriveSource does.
[[nodiscard]] int OpenNodeSource(FileSectorSource& source, const std::filesystem::path& node);
// Opens an image file read-only; totalSectors = size / 512. The areas its
// rescue map does not call rescued read as errors (ImageMapAreas).
[[nodiscard]] int OpenImageSource(const std::filesystem::path& path, FileSectorSource& source);
// The same, handing out a source to share (null on failure).
[[nodiscard]] int OpenSharedImage(const std::filesystem::path& path, std::shared_ptr<SectorSource>& out);
[[nodiscard]] int OpenSharedDrive(int driveNumber, std::shared_ptr<SectorSource>& out);

// Makes what the system still holds back for sectors [startSector,
// startSector + sectorCount) of the source reach it before a scan reads them
// (see FlushVolume): the whole image file, or the drive's range. Nothing for
// a source in memory.
void FlushSource(const SectorSource& source, uint64_t startSector, uint64_t sectorCount);

// Reads count sectors of sectorSize bytes from start (absolute) into buffer.
// 87 when the read would end beyond totalSectors (no I/O is issued), 30 when a
// piece fails or returns nothing (whole sectors read so far are kept and
// counted in sectorsRead).
[[nodiscard]] int ReadSectors(int count, SectorSource& source, void* buffer, uint64_t start, int sectorSize, int& sectorsRead);

// Maps count sectors of sectorSize bytes from start (absolute) into view,
// with the same bounds as ReadSectors (87 beyond totalSectors, nothing
// mapped). Any other failure (a source that cannot be mapped, a read error
// while the pages are brought in) is an error too: the caller then reads.
[[nodiscard]] int MapSectors(SectorSource& source, uint64_t start, uint64_t count, int sectorSize, MappedView& view);

// Reads count bytes from the file's current position, in pieces of at most
// 64 KiB; 30 on a failed or empty read (bytesRead = what arrived).
[[nodiscard]] int ReadFully(size_t count, File& file, void* buffer, size_t& bytesRead);
// Sequential read of count sectors from the current position (image writer).
[[nodiscard]] int ReadSectorRun(int count, File& file, void* buffer, int sectorSize, int& sectorsRead);
// Writes count sectors at the current position, repeating partial writes.
[[nodiscard]] int WriteSectorRun(File& file, const void* buffer, int sectorSize, int& sectorsWritten, int count);

// 1 when the drive is removable (removable flag, USB or SD bus), 0 otherwise
// and when it cannot be found.
int IsRemovableDrive(int driveNumber);
[[nodiscard]] int GetDiskLength(int driveNumber, uint64_t& bytes);

}  // namespace aq
