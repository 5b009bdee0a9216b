#include "session/engine_factory.h"

#include <vector>

#include "device/sector_source.h"
#include "engine/boot_area.h"
#include "engine/fast_ext_recovery.h"
#include "session/professional_recovery.h"
#include "fat/fast_fat_recovery.h"
#include "ntfs/fast_ntfs_recovery.h"
#include "platform/block_device.h"

namespace aq {

namespace {

std::unique_ptr<IFileRecoveryParse> BuildBareEngine(int bootClass, int deep) {
  // The deep scan runs whatever the boot area holds: it builds the fast
  // engine for the volume itself and reads the rest sector by sector.
  if (deep) return std::make_unique<CProfessionalRecovery>();
  switch (bootClass) {
    case kBootExt: return std::make_unique<CFastExtRecovery>();
    case kBootFat: return std::make_unique<CFastFatRecovery>();
    case kBootNtfs: return std::make_unique<CFastNtfsRecovery>();
    default: return nullptr;
  }
}

}  // namespace

std::unique_ptr<IFileRecoveryParse> BuildEngineForClass(int bootClass, int deep, ScanResumeIndex* index) {
  std::unique_ptr<IFileRecoveryParse> engine = BuildBareEngine(bootClass, deep);
  if (engine && index) engine->UseResumeIndex(*index);
  return engine;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForDevice(int driveNumber, uint64_t startSector,
                                                          uint64_t sectorCount, char16_t driveLetter, int deep,
                                                          ScanResumeIndex* index) {
  SectorSource probe;
  if (OpenDriveSource(probe, driveNumber) != kOk) return nullptr;
  const uint32_t bps = probe.bytesPerSector ? probe.bytesPerSector : 512;
  DriveInfo drive;
  if (FindDrive(driveNumber, drive) == kOk) {
    const bool inRange = startSector <= UINT64_MAX / bps && sectorCount != 0 && sectorCount <= UINT64_MAX / bps;
    FlushVolume(drive.node, inRange ? startSector * bps : 0, inRange ? sectorCount * bps : UINT64_MAX);
  }
  std::vector<uint8_t> area(kBootAreaBytes);
  size_t got = 0;
  if (startSector > UINT64_MAX / bps) return nullptr;
  if (probe.handle.ReadAt(startSector * bps, area.data(), area.size(), got) != kOk || got < area.size()) {
    return nullptr;
  }
  auto engine = BuildEngineForClass(ClassifyBootArea(area.data(), area.size()), deep, index);
  // An engine whose open failed is still handed back: its scan says why.
  if (engine) (void)engine->OpenDevice(driveNumber, startSector, sectorCount, driveLetter);
  return engine;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const std::filesystem::path& imagePath,
                                                         char16_t driveLetter, int deep, ScanResumeIndex* index) {
  File f;
  if (f.Open(imagePath, OpenMode::kReadMedium) != kOk) return nullptr;
  // An image may be attached to a loop device and mounted.
  FlushVolume(imagePath);
  std::vector<uint8_t> area(kBootAreaBytes);
  size_t got = 0;
  if (f.ReadAt(0, area.data(), area.size(), got) != kOk || got < area.size()) return nullptr;
  auto engine = BuildEngineForClass(ClassifyBootArea(area.data(), area.size()), deep, index);
  // An engine whose open failed is still handed back: its scan says why.
  if (engine) (void)engine->OpenImage(imagePath, driveLetter);
  return engine;
}

std::unique_ptr<IFileRecoveryParse> CreateEngineForImageRange(const std::filesystem::path& imagePath,
                                                              uint64_t startSector, uint64_t sectorCount,
                                                              char16_t driveLetter, int deep,
                                                              ScanResumeIndex* index) {
  constexpr uint64_t kImageSector = 512;
  if (startSector > UINT64_MAX / kImageSector) return nullptr;
  File f;
  if (f.Open(imagePath, OpenMode::kReadMedium) != kOk) return nullptr;
  FlushVolume(imagePath);
  std::vector<uint8_t> area(kBootAreaBytes);
  size_t got = 0;
  if (f.ReadAt(startSector * kImageSector, area.data(), area.size(), got) != kOk || got < area.size()) return nullptr;
  auto engine = BuildEngineForClass(ClassifyBootArea(area.data(), area.size()), deep, index);
  if (engine && engine->OpenImageRange(imagePath, startSector, sectorCount, driveLetter) != kOk) return nullptr;
  return engine;
}

}  // namespace aq
