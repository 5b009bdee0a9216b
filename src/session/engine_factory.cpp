/*
 * Builds the recovery engine for a source range. Each Create function opens a shared SectorSource
 * from a drive, an image, an image range or an address. CreateEngineOnSource then flushes the
 * range and reads and classifies the boot area once. OpenEngineForClass builds the engine for that
 * class and hands it the resume index before opening it on the source. The deep flag swaps the
 * fast engine for the file system with CProfessionalRecovery, which is given the class.
 */
#include "session/engine_factory.h"

#include <vector>

#include "engine/boot_area.h"
#include "engine/fast_ext_recovery.h"
#include "session/professional_recovery.h"
#include "exfat/fast_exfat_recovery.h"
#include "fat/fast_fat_recovery.h"
#include "ntfs/fast_ntfs_recovery.h"

namespace aq {

namespace {

// Null only when not deep and the class has no fast engine; a deep scan is built for any class,
// kBootOther included.
std::unique_ptr<IFileRecoveryParse> BuildBareEngine(int bootClass, int deep) {
  // The deep scan runs whatever the boot area holds: it builds the fast
  // engine for the volume itself and reads the rest sector by sector.
  if (deep) return std::make_unique<CProfessionalRecovery>(bootClass);
  switch (bootClass) {
    case kBootExt: return std::make_unique<CFastExtRecovery>();
    case kBootFat: return std::make_unique<CFastFatRecovery>();
    case kBootExfat: return std::make_unique<CFastExfatRecovery>();
    case kBootNtfs: return std::make_unique<CFastNtfsRecovery>();
    default: return nullptr;
  }
}

}  // namespace

std::unique_ptr<IFileRecoveryParse> BuildEngineForClass(int bootClass, int deep, ScanResumeIndex* index) {
  std::unique_ptr<IFileRecoveryParse> engine = BuildBareEngine(bootClass, deep);
  // The index is given before OpenOnSource, so the engine has it from its open on. A null index
  // leaves it unset.
  if (engine && index) engine->UseResumeIndex(*index);
  return engine;
}

int ReadBootClass(SectorSource& source, uint64_t startSector, int& bootClass) {
  // A source that reports 0 bytes per sector is read as having 512.
  const uint64_t bps = source.bytesPerSector ? source.bytesPerSector : 512;
  // Keeps startSector * bps from wrapping: with 512-byte sectors, any startSector above UINT64_MAX
  // / 512 is refused before the multiplication.
  if (startSector > UINT64_MAX / bps) return kErrInvalidParameter;
  std::vector<uint8_t> area(kBootAreaBytes);
  size_t got = 0;
  // A short read counts as a read fault, so the classifier only ever sees the whole boot area.
  if (!source.IsOpen() || source.ReadBytes(startSector * bps, area.data(), area.size(), got) != kOk ||
      got < area.size()) {
    return kErrReadFault;
  }
  bootClass = ClassifyBootArea(area.data(), area.size());
  return kOk;
}

std::unique_ptr<IFileRecoveryParse> OpenEngineForClass(int bootClass, int deep, std::shared_ptr<SectorSource> source,
                                                       uint64_t startSector, uint64_t sectorCount,
                                                       char16_t driveLetter, ScanResumeIndex* index) {
  if (!source) return nullptr;
  auto engine = BuildEngineForClass(bootClass, deep, index);
  if (!engine) return nullptr;
  // Taken before the move below, since source is empty afterwards.
  const bool drive = source->origin.kind == SourceOrigin::Kind::kDrive;
  const int rc = engine->OpenOnSource(std::move(source), startSector, sectorCount, driveLetter);
  // A failed open gives null only for a partial range of a source that is not a drive. Drives and
  // whole sources keep the engine, whose scan then reports the failure.
  if (rc != kOk && !drive && sectorCount != kWholeSource) return nullptr;
  return engine;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                                         uint64_t sectorCount, char16_t driveLetter, int deep,
                                                         ScanResumeIndex* index) {
  if (!source) return nullptr;
  // The flush comes before the boot area is read, so the classification sees what the range's
  // volumes last wrote.
  FlushSource(*source, startSector, sectorCount);
  int bootClass = kBootOther;
  if (ReadBootClass(*source, startSector, bootClass) != kOk) return nullptr;
  return OpenEngineForClass(bootClass, deep, std::move(source), startSector, sectorCount, driveLetter, index);
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForAddress(const SourceAddress& address, int deep, ScanResumeIndex* index) {
  std::shared_ptr<SectorSource> source;
  SourceRange range;
  if (OpenSource(address, source, range) != kOk) return nullptr;
  // EngineCount() gives the sector count the engine is opened with, and SourceKeyOf the letter it
  // is known by.
  return CreateEngineOnSource(std::move(source), range.startSector, range.EngineCount(), SourceKeyOf(address), deep,
                              index);
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForDevice(int driveNumber, uint64_t startSector,
                                                          uint64_t sectorCount, char16_t driveLetter, int deep,
                                                          ScanResumeIndex* index) {
  std::shared_ptr<SectorSource> source;
  if (OpenSharedDrive(driveNumber, source) != kOk) return nullptr;
  return CreateEngineOnSource(std::move(source), startSector, sectorCount, driveLetter, deep, index);
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const std::filesystem::path& imagePath,
                                                         char16_t driveLetter, int deep, ScanResumeIndex* index) {
  std::shared_ptr<SectorSource> source;
  if (OpenSharedImage(imagePath, source) != kOk) return nullptr;
  // Start 0 with kWholeSource covers the whole image file.
  return CreateEngineOnSource(std::move(source), 0, kWholeSource, driveLetter, deep, index);
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForImageRange(const std::filesystem::path& imagePath,
                                                              uint64_t startSector, uint64_t sectorCount,
                                                              char16_t driveLetter, int deep, ScanResumeIndex* index) {
  std::shared_ptr<SectorSource> source;
  if (OpenSharedImage(imagePath, source) != kOk) return nullptr;
  return CreateEngineOnSource(std::move(source), startSector, sectorCount, driveLetter, deep, index);
}

}  // namespace aq
