// The factories: read the boot area of a range, classify it and build the
// engine that fits. The caller owns the engine, and the resume index it
// hands over (see IFileRecoveryParse::UseResumeIndex): the engine is given
// it before its open and keeps using it, so it must outlive the engine. A
// null index builds an engine whose scan fails (kErrNoResumeIndex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "engine/file_recovery_parse.h"

namespace aq {

class ScanResumeIndex;

std::unique_ptr<IFileRecoveryParse> CreateEngineForDevice(int driveNumber, uint64_t startSector,
                                                          uint64_t sectorCount, char16_t driveLetter, int deep,
                                                          ScanResumeIndex* index);
std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const std::filesystem::path& imagePath,
                                                         char16_t driveLetter, int deep, ScanResumeIndex* index);
// A partition inside a whole-disk image file: the boot area is read at its
// start (512-byte sectors of the image) and the engine opens the range with
// OpenImageRange; null when none fits or it cannot read such a range.
std::unique_ptr<IFileRecoveryParse> CreateEngineForImageRange(const std::filesystem::path& imagePath,
                                                              uint64_t startSector, uint64_t sectorCount,
                                                              char16_t driveLetter, int deep,
                                                              ScanResumeIndex* index);

// Builds the engine for a classified boot area (null when none fits), given
// index when there is one.
std::unique_ptr<IFileRecoveryParse> BuildEngineForClass(int bootClass, int deep, ScanResumeIndex* index);

}  // namespace aq
