#include "device/disk_image_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "device/sector_source.h"
#include "platform/block_device.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/sysfs_disks.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kEstimateEveryMs = 5000;
constexpr uint64_t kTwoGiB = uint64_t{1} << 31;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

fs::path Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

bool Overlaps(uint64_t aStart, uint64_t aLength, uint64_t bStart, uint64_t bLength) {
  const uint64_t aEnd = aLength > UINT64_MAX - aStart ? UINT64_MAX : aStart + aLength;
  const uint64_t bEnd = bLength > UINT64_MAX - bStart ? UINT64_MAX : bStart + bLength;
  return aStart < bEnd && bStart < aEnd;
}

// Bytes of a file that a copy replacing it gives back to its volume.
uint64_t ReplacedBytes(const fs::path& imagePath) {
  struct stat st;
  if (::stat(imagePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

}  // namespace

int CopyToImageFrom(ImageCopyState& state, const fs::path& source, uint64_t firstSector, uint64_t sectorCount,
                    const fs::path& imagePath, ImageProgressCallback callback, void* user) {
  state.firstSector = firstSector;
  state.sectorCount = sectorCount;
  state.callback = callback;
  state.user = user;
  state.bytesPerSector = 512;
  state.sectorsCopied = 0;
  state.stoppedAt = ImageCopyStage::kNone;
  state.failedSector = 0;

  SectorSource src;
  if (int rc = OpenNodeSource(src, source)) {
    state.stoppedAt = ImageCopyStage::kOpenSource;
    return rc;
  }
  state.source = std::move(src.handle);
  state.bytesPerSector = src.bytesPerSector ? src.bytesPerSector : 512;
  const uint64_t bps = state.bytesPerSector;
  if (state.sectorCount == 0) state.sectorCount = src.totalSectors;
  const uint64_t count = state.sectorCount;
  if (firstSector > static_cast<uint64_t>(INT64_MAX) / bps || count > static_cast<uint64_t>(INT64_MAX) / bps ||
      bps > kImagePieceBytes) {
    state.source.Close();
    state.stoppedAt = ImageCopyStage::kOpenSource;
    return kErrInvalidParameter;
  }
  if (int rc = state.source.Seek(static_cast<int64_t>(firstSector * bps), SEEK_SET)) {
    state.source.Close();
    state.stoppedAt = ImageCopyStage::kOpenSource;
    return rc;
  }
  // Creating the image cuts an existing file to nothing: never the source.
  if (SameFile(source, imagePath)) {
    state.source.Close();
    state.stoppedAt = ImageCopyStage::kCreateImage;
    return kErrInvalidParameter;
  }
  if (int rc = state.image.Open(imagePath, OpenMode::kCreateAlways)) {
    state.source.Close();
    state.stoppedAt = ImageCopyStage::kCreateImage;
    return rc;
  }

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kImagePieceBytes]);
  int result = kOk;
  if (!buffer) {
    result = kErrNotEnoughMemory;
    state.stoppedAt = ImageCopyStage::kRead;
    state.failedSector = firstSector;
  }
  const uint64_t total = count * bps;
  uint64_t remaining = buffer ? total : 0;
  uint64_t done = 0;
  const uint64_t startTick = TickCount();
  uint64_t estimateTick = startTick;
  int64_t secondsLeft = -1;
  while (remaining != 0) {
    const uint64_t piece = std::min<uint64_t>(kImagePieceBytes, remaining);
    const int sectors = static_cast<int>(piece / bps);
    int got = 0;
    const int readRc = ReadSectorRun(sectors, state.source, buffer.get(), static_cast<int>(bps), got);
    // The whole sectors that did arrive before a failure still go to the image.
    int written = 0;
    const int writeRc = got > 0 ? WriteSectorRun(state.image, buffer.get(), static_cast<int>(bps), written, got) : kOk;
    done += static_cast<uint64_t>(written) * bps;
    state.sectorsCopied = done / bps;
    if (writeRc != kOk) {
      result = writeRc;
      state.stoppedAt = ImageCopyStage::kWrite;
      state.failedSector = firstSector + done / bps;
      break;
    }
    if (readRc != kOk || got == 0) {
      result = readRc != kOk ? readRc : kErrReadFault;
      state.stoppedAt = ImageCopyStage::kRead;
      state.failedSector = firstSector + done / bps;
      break;
    }
    const uint64_t now = TickCount();
    if (now - estimateTick >= kEstimateEveryMs) {
      uint64_t rate = done / std::max<uint64_t>(1, (now - startTick) / 1000);
      if (rate == 0) rate = 1;
      secondsLeft = static_cast<int64_t>((total - done) / rate);
      estimateTick = now;
    }
    if (state.callback) {
      const int percent = static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
      if (int answer = state.callback(state.user, percent, done / bps, total / bps, secondsLeft)) {
        result = answer;
        state.stoppedAt = ImageCopyStage::kStopped;
        break;
      }
    }
    remaining -= static_cast<uint64_t>(got) * bps;
  }
  state.source.Close();
  state.image.Close();
  return result;
}

int CopyToImage(ImageCopyState& state, int driveNumber, uint64_t firstSector, uint64_t sectorCount,
                const fs::path& imagePath, ImageProgressCallback callback, void* user) {
  DriveInfo drive;
  if (int rc = FindDrive(driveNumber, drive)) {
    state.stoppedAt = ImageCopyStage::kOpenSource;
    return rc;
  }
  return CopyToImageFrom(state, drive.node, firstSector, sectorCount, imagePath, callback, user);
}

DestinationVerdict JudgeImageDestination(const DestinationFacts& facts, uint64_t sourceBytes) {
  if (facts.onSource) return DestinationVerdict::kOnSource;
  if (facts.fileSystem.find("FAT32") != std::string::npos) {
    if (sourceBytes >= kFourGiB) return DestinationVerdict::kFat32TooSmall;
  } else if (facts.fileSystem.find("FAT") != std::string::npos) {
    if (sourceBytes > kTwoGiB) return DestinationVerdict::kFatTooSmall;
  }
  if (facts.freeKnown && facts.freeBytes <= sourceBytes) return DestinationVerdict::kNotEnoughSpace;
  return DestinationVerdict::kAccepted;
}

void GatherDestinationFacts(const fs::path& imagePath, const fs::path& source, uint64_t startBytes,
                            uint64_t lengthBytes, DestinationFacts& out) {
  out = DestinationFacts{};
  const fs::path sourceNode = Canonical(source);
  fs::path folder = imagePath.parent_path();
  if (folder.empty()) folder = ".";

  if (SameFile(source, imagePath)) out.onSource = true;
  PathLocation at;
  const bool located = LocatePath(imagePath, at) == kOk;
  if (located) {
    if (at.diskNode == sourceNode && Overlaps(at.startBytes, at.lengthBytes, startBytes, lengthBytes)) {
      out.onSource = true;
    }
    // A volume on a loop device attached to the image being copied.
    for (const auto& d : ListDrives()) {
      if (d.node == at.diskNode && !d.backingFile.empty() && SameFile(d.backingFile, source)) out.onSource = true;
    }
    if (GetVolumeFileSystem(at.node, out.fileSystem) != kOk) {
      // Without read access to the device the mount table still tells a FAT
      // volume; its variant is then unknown and the FAT32 limit applies.
      out.fileSystem.clear();
      for (const auto& m : ReadMountInfo()) {
        if (m.device == at.device && (m.fsType == "vfat" || m.fsType == "msdos")) {
          out.fileSystem = "FAT32";
          break;
        }
      }
    }
  }
  uint64_t freeBytes = 0;
  if (GetVolumeFreeBytes(folder, freeBytes) == kOk) {
    out.freeKnown = true;
    out.freeBytes = freeBytes + ReplacedBytes(imagePath);
  }
}

const char* DestinationVerdictText(DestinationVerdict verdict) {
  switch (verdict) {
    case DestinationVerdict::kAccepted: return "accepted";
    case DestinationVerdict::kOnSource: return "the image would be written onto the disk or partition it copies";
    case DestinationVerdict::kFatTooSmall:
      return "the destination is a FAT volume, which cannot hold a file larger than 2 GiB";
    case DestinationVerdict::kFat32TooSmall:
      return "the destination is a FAT32 volume, which cannot hold a file of 4 GiB or more";
    case DestinationVerdict::kNotEnoughSpace: return "not enough free space on the destination for the image";
  }
  return "refused";
}

}  // namespace aq
