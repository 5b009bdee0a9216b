// The factories: read the boot area of a range, classify it and build the
// engine that fits on the source. The caller owns the engine, and the resume
// index it hands over (see IFileRecoveryParse::UseResumeIndex): the engine is
// given it before its open and keeps using it, so it must outlive the engine.
// A null index builds an engine whose scan fails (kErrNoResumeIndex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "device/sector_source.h"
#include "device/source_address.h"
#include "engine/file_recovery_parse.h"

namespace aq {

class ScanResumeIndex;

// Reads the 16 KiB boot area at startSector of source (in its own sectors)
// and classifies it (see boot_area.h); 30 when the area cannot be read whole.
[[nodiscard]] int ReadBootClass(SectorSource& source, uint64_t startSector, int& bootClass);

// Builds the engine for a classified boot area and opens it on the shared
// source: sectors [startSector, startSector + sectorCount), or the whole
// source for kWholeSource. Null when none fits, and when a range that is not
// a drive's cannot be opened by the engine; otherwise an engine whose open
// failed is still given, and its scan tells why.
std::unique_ptr<IFileRecoveryParse> OpenEngineForClass(int bootClass, int deep, std::shared_ptr<SectorSource> source,
                                                       uint64_t startSector, uint64_t sectorCount,
                                                       char16_t driveLetter, ScanResumeIndex* index);

// What is held back for the range reaches the source, then its boot area is
// read once and the engine that fits is built on the same source.
std::unique_ptr<IFileRecoveryParse> CreateEngineOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                                         uint64_t sectorCount, char16_t driveLetter, int deep,
                                                         ScanResumeIndex* index);

// A SOURCE as the user gave it: opened once, the engine built on it (image
// files carry the first image key, drives no letter). Null when it cannot be
// opened or no engine fits.
std::unique_ptr<IFileRecoveryParse> CreateEngineForAddress(const SourceAddress& address, int deep, ScanResumeIndex* index);

std::unique_ptr<IFileRecoveryParse> CreateEngineForDevice(int driveNumber, uint64_t startSector,
                                                          uint64_t sectorCount, char16_t driveLetter, int deep,
                                                         ScanResumeIndex* index);
std::unique_ptr<IFileRecoveryParse> CreateEngineForImage(const std::filesystem::path& imagePath,
                                                         char16_t driveLetter, int deep, ScanResumeIndex* index);
// A partition inside a whole-disk image file: the boot area is read at its
// start (512-byte sectors of the image); null when none fits or the engine
// cannot read such a range.
std::unique_ptr<IFileRecoveryParse> CreateEngineForImageRange(const std::filesystem::path& imagePath,
                                                              uint64_t startSector, uint64_t sectorCount,
                                                              char16_t driveLetter, int deep, ScanResumeIndex* index);

// Builds the engine for a classified boot area, not yet opened (null when
// none fits). The deep scan is given the class, so that it need not read the
// boot area again.
std::unique_ptr<IFileRecoveryParse> BuildEngineForClass(int bootClass, int deep, ScanResumeIndex* index);

}  // namespace aq
