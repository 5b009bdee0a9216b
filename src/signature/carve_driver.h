// The carving loop: reads an area of the source 64 KiB at a time and hands
// every sector, in order, to the carver, stepping over each file it carves.
// The carving-only scan runs it over the whole area; the deep scan runs it
// over each free extent, with its file-system engines claiming their
// sectors first.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device/sector_source.h"
#include "engine/file_recovery_parse.h"
#include "engine/skip_ahead_reader.h"
#include "signature/file_type_recovery.h"

namespace aq {

class CarveDriver {
 public:
  // Answers true when something other than the carver takes the sector
  // (index within the chunk, absolute sector number); it is then not carved.
  using SectorClaim =
      std::function<bool(const uint8_t* chunk, size_t chunkBytes, size_t index, uint64_t absoluteSector)>;
  // The files found so far, for the progress reports.
  using FileCount = std::function<uint64_t()>;

  static constexpr int kScale = 90;        // the read phase's share of the progress bar
  static constexpr uint64_t kEstimateEveryMs = 5000;

  // Reads source with sectorSize-byte sectors and carves with carver; what
  // cannot be read is passed over and recorded in unreadable (optional).
  CarveDriver(CFileTypeRecovery& carver, SectorSource& source, int sectorSize, UnreadableAreas* unreadable = nullptr);

  void SetProgress(ScanProgressCallback callback, void* user) {
    callback_ = callback;
    user_ = user;
  }
  void SetClaim(SectorClaim claim) { claim_ = std::move(claim); }
  void SetFileCount(FileCount count) { fileCount_ = std::move(count); }

  // Starts the clock. totalSectors: the sectors of the whole scan; a resumed
  // scan passes the sectors already done and the files found before.
  void Begin(uint64_t totalSectors, uint64_t sectorsDone = 0, uint64_t filesFoundBefore = 0);

  // Carves the extent [firstSector, firstSector + sectorCount) from position
  // (sectors into the extent) on; position is left where the scan stopped.
  // Returns 0 when the extent is done, or the progress callback's non-zero
  // answer (the cancel code for the user's Stop). 8 when no buffer can be had.
  [[nodiscard]] int CarveExtent(uint64_t firstSector, uint64_t sectorCount, uint64_t& position);

  uint64_t sectorsDone() const { return sectorsDone_; }
  uint64_t totalSectors() const { return totalSectors_; }
  int secondsLeft() const { return secondsLeft_; }
  const SkipAheadReader& reader() const { return reader_; }

 private:
  // Examines the first `sectors` sectors of the chunk; answers the index
  // after the last one examined (beyond the chunk when a carved file runs
  // past it). cancelled is set when the carver passed the cancel code on.
  uint64_t ClassifyChunk(const uint8_t* chunk, uint64_t sectors, uint64_t firstSector, bool& cancelled);
  int Report();

  CFileTypeRecovery& carver_;
  SectorSource& source_;
  int sectorSize_;
  SkipAheadReader reader_;
  ScanProgressCallback callback_ = nullptr;
  void* user_ = nullptr;
  SectorClaim claim_;
  FileCount fileCount_;
  std::vector<uint8_t> chunk_;
  uint64_t totalSectors_ = 0;
  uint64_t sectorsDone_ = 0;
  uint64_t filesBefore_ = 0;
  uint64_t filesFound_ = 0;
  int secondsLeft_ = -1;
  uint64_t startTick_ = 0;
  uint64_t lastEstimateTick_ = 0;
};

// The carving-only scan of a carver opened on its area (a whole image, an
// image's partition or a drive range): no file-system analysis, every
// sector of the area goes to the carver (what cannot be read is recorded in
// the areas the carver was given, UseUnreadableAreas). Readies the carver's context
// (BeginCarving), reports progress through callback (scale 90, then 100 %
// at the end). Returns 0, a read-setup error or the callback's stop value;
// what was carved stays in the carver's log.
[[nodiscard]] int CarveWholeArea(CFileTypeRecovery& carver, ScanProgressCallback callback, void* user);

}  // namespace aq
