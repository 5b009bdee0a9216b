// The operations built on the signature table: the content check of a file
// found by name, and the boundary test that keeps a carved file from
// swallowing the next file or the volume's own structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/sector_source.h"

namespace aq {

struct CarveContext;

// True when no row carries the extension (compared without regard to case),
// or when the recogniser of the first row that does answers that row's
// type; false otherwise. sector/length is the file's first sector (or its
// resident data); recognisers that look further read source at sectorNumber
// onwards with sectorSize. Sets the context's sector size, source, start and
// current sector, and clears its stream continuation flag.
bool MatchesExtension(CarveContext& ctx, const uint8_t* sector, size_t length, std::string_view extension, SectorSource& source,
                      int sectorSize, uint64_t sectorNumber);

// Which sectors count as the start of something else.
enum class BoundaryForm {
  kAnyFile,     // every recognised file and every metadata sector
  kMpegStream,  // as kAnyFile, but a sector only the MPEG test claims is part of the stream
};

// Looks at each whole sector of the chunk in order (sector size from the
// carving context), advancing the context's current sector by one per sector
// examined. At the first sector that a recogniser claims or that holds
// volume metadata, adds that sector's offset in the chunk to length and
// answers true; answers false (length unchanged) when no sector is one.
bool IsBoundarySector(CarveContext& ctx, size_t chunkBytes, const uint8_t* chunk, uint64_t& length,
                      BoundaryForm form = BoundaryForm::kAnyFile);

// True when the sector holds file-system metadata: an NTFS file record,
// index block, log restart page or attribute-definition table, a FAT, NTFS
// or exFAT boot sector of a Windows formatter, or FAT directory entries.
// False for sectors shorter than 32 bytes.
bool IsVolumeMetadataSector(const uint8_t* sector, size_t length);

}  // namespace aq
