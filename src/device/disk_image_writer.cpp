#include "device/disk_image_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "device/sector_source.h"
#include "platform/block_device.h"
#include "platform/clock.h"
#include "platform/copy_range.h"
#include "platform/errors.h"
#include "platform/sysfs_disks.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kEstimateEveryMs = 5000;
// Pieces per in-kernel copy between two files: a single 64 KiB call costs
// about a quarter more time than the copy itself.
constexpr uint64_t kKernelBatchBytes = 16 * kImagePieceBytes;
constexpr uint64_t kTwoGiB = uint64_t{1} << 31;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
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

  FileSectorSource src;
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
  // The image holds what the mounted volumes of the range last wrote.
  FlushVolume(source, firstSector * bps, count * bps);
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
  const uint64_t total = buffer ? count * bps : 0;
  uint64_t done = 0;
  const uint64_t startTick = TickCount();
  uint64_t estimateTick = startTick;
  int64_t secondsLeft = -1;
  // After each piece: the estimate (at most every five seconds) and the
  // report; a non-zero answer stops the copy.
  auto report = [&]() -> int {
    state.sectorsCopied = done / bps;
    const uint64_t now = TickCount();
    if (now - estimateTick >= kEstimateEveryMs) {
      uint64_t rate = done / std::max<uint64_t>(1, (now - startTick) / 1000);
      if (rate == 0) rate = 1;
      secondsLeft = static_cast<int64_t>((total - done) / rate);
      estimateTick = now;
    }
    if (!state.callback) return 0;
    const int percent = static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
    return state.callback(state.user, percent, done / bps, total / bps, secondsLeft);
  };

  // Between two files the kernel copies a batch of pieces at a time and the
  // pieces are reported one by one after it; a stop after piece N leaves
  // exactly N pieces in the image (cut below). A device, or a batch the
  // kernel cannot finish, goes through the buffer piece by piece, which also
  // finds the exact sector a read fails at.
  bool kernelCopy = true;
  bool positioned = true;  // the handles' positions are at the next piece
  while (done < total && result == kOk) {
    if (kernelCopy) {
      const uint64_t batch = std::min<uint64_t>(kKernelBatchBytes, total - done);
      size_t copied = 0;
      const int rc = CopyFileRange(state.source, firstSector * bps + done, state.image, done,
                                   static_cast<size_t>(batch), copied);
      positioned = false;
      if (rc != kOk || copied != batch) kernelCopy = false;
      const uint64_t end = done + copied / bps * bps;
      while (done < end) {
        done += std::min<uint64_t>(kImagePieceBytes, end - done);
        if (int answer = report()) {
          result = answer;
          state.stoppedAt = ImageCopyStage::kStopped;
          break;
        }
      }
      continue;
    }
    if (!positioned) {
      int rc = state.source.Seek(static_cast<int64_t>(firstSector * bps + done), SEEK_SET);
      if (rc == kOk) rc = state.image.Seek(static_cast<int64_t>(done), SEEK_SET);
      if (rc != kOk) {
        result = rc;
        state.stoppedAt = ImageCopyStage::kRead;
        state.failedSector = firstSector + done / bps;
        break;
      }
      positioned = true;
    }
    const int sectors = static_cast<int>(std::min<uint64_t>(kImagePieceBytes, total - done) / bps);
    int got = 0;
    const int readRc = ReadSectorRun(sectors, state.source, buffer.get(), static_cast<int>(bps), got);
    // The whole sectors that did arrive before a failure still go to the image.
    int written = 0;
    const int writeRc = got > 0 ? WriteSectorRun(state.image, buffer.get(), static_cast<int>(bps), written, got) : kOk;
    done += static_cast<uint64_t>(written) * bps;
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
    if (int answer = report()) {
      result = answer;
      state.stoppedAt = ImageCopyStage::kStopped;
    }
  }
  state.sectorsCopied = done / bps;
  // A stop inside a batch, or a batch the kernel left half done, may have
  // put bytes beyond the last piece reported: the image ends exactly there.
  if (result != kOk) {
    uint64_t size = 0;
    // Best effort: the copy failed already, and that error is what is returned.
    if (state.image.Size(size) == kOk && size > done) (void)state.image.Truncate(done);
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
  fs::path folder = imagePath.parent_path();
  if (folder.empty()) folder = ".";

  if (SameFile(source, imagePath) || LiesOnSource(imagePath, source, startBytes, lengthBytes)) out.onSource = true;
  PathLocation at;
  if (LocatePath(imagePath, at) == kOk) {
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

bool SharesStorage(const std::vector<StoragePlace>& written, const std::vector<StoragePlace>& read) {
  for (const auto& w : written) {
    for (const auto& r : read) {
      if (w.kind != r.kind || w.device != r.device) continue;
      if (w.kind == StoragePlace::Kind::kFile && w.inode != r.inode) continue;
      if (Overlaps(w.startBytes, w.lengthBytes, r.startBytes, r.lengthBytes)) return true;
    }
  }
  return false;
}

bool LiesOnSource(const fs::path& path, const fs::path& source, uint64_t startBytes, uint64_t lengthBytes) {
  std::vector<StoragePlace> written, read;
  if (FindSourceStorage(source, startBytes, lengthBytes, read) != kOk) return false;
  if (FindFolderStorage(path, written) != kOk) return false;
  return SharesStorage(written, read);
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
