// Disk images: a range of a disk's sectors copied, in order and with nothing
// added, into a file that can be scanned later instead of the medium; and the
// checks a destination must pass before a copy starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/storage_stack.h"

namespace aq {

// Progress of a copy: percent done, sectors done and in all, and the seconds
// left (-1 while not yet known). 0 goes on; anything else stops the copy,
// which returns it (kCancelCode when the user stopped it).
using ImageProgressCallback = int (*)(void* user, int percent, uint64_t currentSector, uint64_t totalSectors,
                                      int64_t secondsLeft);

// What stopped a copy that did not complete.
enum class ImageCopyStage { kNone, kOpenSource, kCreateImage, kRead, kWrite, kStopped };

// One copy. The handles are open only while CopyToImage runs.
struct ImageCopyState {
  File source;
  File image;
  uint32_t bytesPerSector = 512;
  uint64_t firstSector = 0;  // absolute on the source
  uint64_t sectorCount = 0;
  ImageProgressCallback callback = nullptr;
  void* user = nullptr;
  // After the copy: sectors that reached the image, what stopped it, and the
  // absolute source sector where reading or writing failed.
  uint64_t sectorsCopied = 0;
  ImageCopyStage stoppedAt = ImageCopyStage::kNone;
  uint64_t failedSector = 0;
};

// Size of one read and write of the copy.
inline constexpr size_t kImagePieceBytes = 65536;

// Copies sectors first .. first + count - 1 of drive N of the drive registry
// into imagePath, which is created or replaced and ends exactly as long as
// what was copied. count 0 copies the whole drive. Returns 0, the error that
// stopped it (state tells where), or the callback's non-zero answer. Whatever
// was written before a stop or an error stays in the file.
[[nodiscard]] int CopyToImage(ImageCopyState& state, int driveNumber, uint64_t firstSector, uint64_t sectorCount,
                const std::filesystem::path& imagePath, ImageProgressCallback callback, void* user);
// The same from a block-device node, or from an image file (512-byte sectors).
// A destination that is the source itself is refused with 87 before anything
// is written.
[[nodiscard]] int CopyToImageFrom(ImageCopyState& state, const std::filesystem::path& source, uint64_t firstSector,
                    uint64_t sectorCount, const std::filesystem::path& imagePath, ImageProgressCallback callback,
                    void* user);

// Why a destination is refused; the values are the numbers of the messages
// the desktop shows for them.
enum class DestinationVerdict : int {
  kAccepted = 0,
  kOnSource = 218,         // the image would be written onto what it copies
  kFatTooSmall = 219,      // FAT12/16 destination, source above 2 GiB
  kFat32TooSmall = 220,    // FAT32 destination, source of 4 GiB or more
  kNotEnoughSpace = 221,   // free bytes not more than the source size
};

// What is known about a destination.
struct DestinationFacts {
  bool onSource = false;
  std::string fileSystem;  // empty when it cannot be read
  bool freeKnown = false;
  uint64_t freeBytes = 0;  // what the copy may use (an existing file it replaces included)
};

DestinationVerdict JudgeImageDestination(const DestinationFacts& facts, uint64_t sourceBytes);

// True when a write anywhere in `written` may land on bytes that `read`
// holds: both name an overlapping stretch of the same disk, or of the same
// file.
bool SharesStorage(const std::vector<StoragePlace>& written, const std::vector<StoragePlace>& read);

// True when what is written at path (a folder for recovered files, or an
// image file to be made; when it does not exist yet, its nearest existing
// ancestor decides) may land on the byte range [startBytes, startBytes +
// lengthBytes) of source (a disk node, a partition node or an image file):
// its file system lies on that range of the disk, on a device built over it,
// on a loop device whose backing file lies there, or on a loop device (or a
// FUSE mount) of the source image itself. A path on the file system that
// merely holds a source image does not lie on it.
bool LiesOnSource(const std::filesystem::path& path, const std::filesystem::path& source, uint64_t startBytes,
                  uint64_t lengthBytes);

// Gathers the facts about imagePath for a copy of the byte range
// [startBytes, startBytes + lengthBytes) of source (a disk node or an image
// file). A destination is on the source when it is the source file or when
// it lies on the source as LiesOnSource tells.
void GatherDestinationFacts(const std::filesystem::path& imagePath, const std::filesystem::path& source,
                            uint64_t startBytes, uint64_t lengthBytes, DestinationFacts& out);

// A short English reason for a refusal.
const char* DestinationVerdictText(DestinationVerdict verdict);

}  // namespace aq
