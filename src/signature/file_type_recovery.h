// The signature engine: sectors that carry a known file header become found
// files in a scan log of their own ("File_Type_..."). It has no scan loop:
// a driver (the carving-only scan, or the deep scan) walks the area and hands
// it one sector at a time through CarveStep. Afterwards it serves the carved
// records like any engine: all at the root, named "<start sector>.<ext>".
// Each engine carves in a context of its own, so engines in different
// threads do not meet; one engine serves one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device/sector_source.h"
#include "engine/log_backed_engine.h"
#include "engine/scan_log_store.h"
#include "signature/carve_context.h"
#include "signature/identify_and_measure.h"

namespace aq {

class CFileTypeRecovery final : public LogBackedEngine {
 public:
  // The carving context's work buffer is allocated here; BeginCarving
  // reports when that failed.
  CFileTypeRecovery();
  // Flushes the scan log, closes the source.
  ~CFileTypeRecovery() override;
  CFileTypeRecovery(const CFileTypeRecovery&) = delete;
  CFileTypeRecovery& operator=(const CFileTypeRecovery&) = delete;

  // Before carving, what the system still holds back for the area reaches
  // the medium (see FlushVolume).
  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                   char16_t driveLetter) override;
  // Also the carving state's progress report.
  [[nodiscard]] int SetCallbacks(ScanProgressCallback scan, FileProgressCallback file, void* user, int scale) override;
  // Carving is driven from outside: nothing is read here.
  [[nodiscard]] int Scan(const char*) override { return 0; }
  // Every record of the log, a reopened log's earlier records included:
  // carving goes on counting from there.
  uint64_t GetRecordCount() override;
  [[nodiscard]] int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                    RecoveryTarget* target = nullptr) override;
  [[nodiscard]] int NextFreeExtent(uint64_t*, uint64_t*) override { return 0; }
  [[nodiscard]] int BuildAllocationMap() override { return 0; }
  // Carving records there what it cannot read (the reads of its length
  // rules as well as CarveWholeArea's).
  void UseUnreadableAreas(UnreadableAreas* areas) override { ctx_.unreadable = areas; }

  // A resumed scan: the existing log logName of the current scan-log folder
  // is reopened and carving appends to it.
  [[nodiscard]] int ReopenOnSource(std::shared_ptr<SectorSource> source, int sectorSize, const std::string& logName,
                                   char16_t driveLetter);
  [[nodiscard]] int OpenDeviceWithLog(int sectorSize, int driveNumber, const std::string& logName, char16_t driveLetter);
  [[nodiscard]] int OpenImageWithLog(int sectorSize, const std::string& logName, char16_t driveLetter,
                       const std::filesystem::path& imagePath);

  // One sector of the scanned area (absolute sector number) on source: when
  // a file starts there, records it and answers 0 with the sectors to
  // advance (1 for files measured from a header field, whose inside is still
  // examined; the whole file otherwise) and filesFound raised by one. 87 when
  // nothing is carved here (sectorsToAdvance untouched), the cancel code when
  // the user stopped while the file was measured.
  [[nodiscard]] int CarveStep(int sectorSize, const uint8_t* sector, size_t byteCount, uint64_t absoluteSector,
                uint64_t sectorsDone, uint64_t totalSectors, int secondsLeft, SectorSource& source,
                uint64_t& sectorsToAdvance, uint64_t& filesFound);

  // Readies the carving context for a new scan: its work buffer, and no
  // stream carried over from an earlier scan. 0 or kErrNotEnoughMemory.
  [[nodiscard]] int BeginCarving();
  // The context CarveStep works in (the progress context comes from
  // SetCallbacks); the deep scan readies it itself.
  CarveContext& carveContext() { return ctx_; }

  SectorSource& source() { return source_ ? *source_ : EmptySectorSource(); }
  int sectorSize() const { return sectorSize_; }
  uint64_t areaStart() const { return areaStart_; }
  uint64_t areaSectors() const { return areaSectors_; }
  // The records file of the scan log (empty before an open).
  std::filesystem::path LogPath() const;

 private:
  // Replaces the scan log with a new one named for the area start and the
  // local time, created in the current scan-log folder.
  int CreateLog();
  void ReplaceSource(std::shared_ptr<SectorSource> source);
  // Carved records all lie at the root.
  RelationKey FolderKey(const ScanRecord*, int) const override { return MakeRelationKey(0, 0); }
  // The record's sectors from its entry sector.
  int ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) override;
  // Reads the record's bytes, its size rounded up to whole sectors, from its
  // entry sector in 64 KiB pieces, handing each to sink; 0, 30 when a read
  // delivers nothing, a read error, or sink's non-zero answer.
  int ReadRecordBytes(const ScanRecord& record, uint64_t wanted,
                      const std::function<int(const uint8_t*, size_t)>& sink);

  char16_t driveLetter_ = 0;
  std::shared_ptr<SectorSource> source_;
  uint64_t areaStart_ = 0;
  uint64_t areaSectors_ = 0;
  int sectorSize_ = 512;
  CarveContext ctx_;
};

}  // namespace aq
