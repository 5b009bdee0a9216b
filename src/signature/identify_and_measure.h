// Carving one sector: which known file starts there, what it is called and
// how many bytes belong to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/sector_source.h"
#include "signature/file_type_code.h"

namespace aq {

struct CarveContext;

// Where the scan stands, for the progress reports of a long measurement.
struct CarveProgress {
  uint64_t sectorsDone = 0;   // sectors of the scan done before this one
  uint64_t totalSectors = 0;  // sectors of the whole scan
  int secondsLeft = -1;       // estimate, -1 while unknown
  uint64_t filesFound = 0;
};

inline constexpr size_t kCarvedNameBytes = 260;

// Runs the signature table over the sector at startSector of source
// (sectorSize bytes each); when a row with a length rule answers, writes the
// name "<start sector>.<extension>", the type and the length in bytes,
// never more than the source holds from startSector on. Returns 0, 87 when
// nothing that is carved starts here, or the cancel code when the progress
// callback answered it while the file was measured. Works in ctx (its work
// buffer, progress callback and stream ranges), which is left pointing at
// source.
[[nodiscard]] int IdentifyAndMeasure(CarveContext& ctx, const uint8_t* sector, size_t length, int sectorSize, SectorSource& source,
                       uint64_t startSector, const CarveProgress& progress, char (&name)[kCarvedNameBytes],
                       FileTypeCode& type, uint64_t& size);

}  // namespace aq
