// The deep scan: one engine over a whole source that combines the fast
// engine of its file system (deleted files of the intact volume), the three
// formatted-volume engines (folder trees rebuilt from FAT directory sectors,
// exFAT entry sets and NTFS file records found anywhere) and the carver. After the fast
// engine's own scan the area is read sector by sector, only the free space
// when the fast engine can say which clusters are in use, and every sector
// goes to exactly one of the other four. The position reached is kept in
// the resume index, so that scanning the same source again continues where
// the last scan stopped; what the formatted-volume engines learned of the
// old volumes before the stop is kept beside the logs and given back to
// them (the FAT engine keeps its whole unfinished state, so that a continued
// scan ends as an uninterrupted one). Record operations are routed by the
// record's source to the engine that wrote it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/sector_source.h"
#include "engine/file_recovery_parse.h"
#include "session/medium_fingerprint.h"
#include "engine/scan_resume_index.h"

namespace aq {

class CProfessionalFatRecovery;
class CProfessionalExfatRecovery;
class CProfessionalNtfsRecovery;
class CFileTypeRecovery;
class CarveDriver;

class CProfessionalRecovery final : public IFileRecoveryParse {
 public:
  // Drive number the records of an image carry.
  static constexpr int kImageDriveNumber = 128;
  // The read phase's share of the progress bar; the fast phase has 9.
  static constexpr int kScale = 90;

  // bootClass: how the factory classified the boot area of the source (see
  // boot_area.h), so that the open need not read it again; -1 lets the open
  // read it.
  explicit CProfessionalRecovery(int bootClass = -1);
  ~CProfessionalRecovery() override;
  CProfessionalRecovery(const CProfessionalRecovery&) = delete;
  CProfessionalRecovery& operator=(const CProfessionalRecovery&) = delete;

  // The fast engine of the volume, both formatted-volume engines and the
  // carver all read the one source given here.
  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                   char16_t driveLetter) override;
  [[nodiscard]] int SetCallbacks(ScanProgressCallback scan, FileProgressCallback file, void* user, int scale) override;
  [[nodiscard]] int Scan(const char* logName) override;
  [[nodiscard]] int ListFolder(const ScanRecord* folder, int depth, std::vector<ScanRecord>& out) override;
  [[nodiscard]] int CountFolderFiles(const ScanRecord* folder, int depth, int* count) override;
  uint64_t GetRecordCount() override;
  [[nodiscard]] int GetRecordPath(const ScanRecord* record, std::string& out) override;
  [[nodiscard]] int GetRecordFolders(const ScanRecord* record, std::vector<ScanRecord>& out) override;
  [[nodiscard]] int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                    RecoveryTarget* target = nullptr) override;
  // The deep engine keeps no allocation map of its own.
  [[nodiscard]] int NextFreeExtent(uint64_t*, uint64_t*) override { return 0; }
  [[nodiscard]] int SetListProgress(ListProgressCallback callback, void* user) override;
  // 0 with every engine's matches (a carved copy of a file a file system
  // knows left out), or the list-progress callback's answer that stopped it.
  [[nodiscard]] int ListByType(const char* patterns, std::vector<ScanRecord>& out) override;
  [[nodiscard]] int BuildAllocationMap() override { return 0; }
  [[nodiscard]] int ExtractForPreview(const ScanRecord* record, std::filesystem::path& path, void* memory, unsigned* byteCount,
                        ListProgressCallback callback, void* user) override;
  [[nodiscard]] int ReadRecordStart(const ScanRecord* record, void* memory, unsigned* byteCount,
                                    ListProgressCallback callback, void* user) override;
  // The place the engine that served the last recovery or preview gives;
  // the deep scan itself names none.
  std::string LastFailurePlace() const override { return lastCalled_ ? lastCalled_->LastFailurePlace() : std::string(); }
  [[nodiscard]] int VisitRecords(const std::function<int(const ScanRecord&)>& visit) override;
  // Kept, and handed to the engines it combines. Without an index the open
  // finds no stored scan and the scan fails (kErrNoResumeIndex).
  void UseResumeIndex(ScanResumeIndex& index) override;
  // The read phase and the carver record what they cannot read there; a
  // continued scan takes back the areas its earlier part recorded.
  void UseUnreadableAreas(UnreadableAreas* areas) override;

  // The open found an earlier scan of the same source to continue: one no
  // other process is writing into and, for a device, of the same medium in
  // the same state (see medium_fingerprint.h).
  bool HasStoredScan() const { return resume_; }
  // When the open found a stored scan of the source but will not continue
  // it: why, as one line for the user ("the medium changed since the stored
  // scan (file system written); starting afresh"). Empty otherwise.
  const std::string& resumeNote() const { return resumeNote_; }
  // That scan's scan-log folder.
  std::filesystem::path StoredScanFolder() const;
  // The next Scan starts afresh in a new numbered folder; the earlier scan's
  // resume record is given up.
  void ForgetStoredScan();

  // The sector position the scan loop stands at, for tests and reports:
  // extent offset, extent length, position in the extent, sectors done,
  // files found.
  const uint64_t* progress() const { return progress_; }
  bool freeSpaceMode() const { return freeSpaceMode_; }

 private:
  SectorSource& Source() { return source_ ? *source_ : EmptySectorSource(); }
  IFileRecoveryParse* EngineFor(const ScanRecord& record);
  // The engine the last RecoverRecord or ExtractForPreview went to.
  IFileRecoveryParse* lastCalled_ = nullptr;
  // Takes the stored scan the open found only when its folder can be held
  // for this scan and, for a device, the medium is the one it read.
  void CheckStoredScan();
  int OpenLogs(bool resuming, const std::filesystem::path& folder);
  int ReadArea(bool resuming);
  // Keeps the sectors of the $MFTs the NTFS engine met beside the logs, and
  // gives them back to it when a scan is continued.
  void SaveFoundVolumes(const std::filesystem::path& folder);
  void ReloadFoundVolumes(const std::filesystem::path& folder);
  // Hands one sector to a formatted-volume engine when it belongs to one;
  // false leaves it to the carver.
  bool Claim(const uint8_t* chunk, size_t chunkBytes, size_t index, uint64_t absoluteSector);
  // The exFAT part of Claim: entry sets anywhere in the chunk.
  bool ClaimExfatSector(const uint8_t* chunk, size_t chunkBytes, size_t index, uint64_t absoluteSector);
  void NoteExfatGap(uint64_t from, uint64_t to);
  void ReadExfatGaps();
  // The absolute first data sector of a file-system record, when it has one.
  bool FirstDataSector(const ScanRecord& record, uint64_t& sector);
  void SaveProgress();
  // The unreadable areas met so far, kept beside the logs for a continued scan.
  void SaveUnreadableAreas(const std::filesystem::path& folder);
  void ReloadUnreadableAreas(const std::filesystem::path& folder);

  std::shared_ptr<SectorSource> source_;
  int bootClass_ = -1;
  char16_t driveLetter_ = 0;
  int driveNumber_ = kImageDriveNumber;
  std::filesystem::path imagePath_;
  // A source in memory: no scan of it is remembered or continued.
  bool inMemory_ = false;
  bool wholeSource_ = false;
  int sectorSize_ = 512;
  uint64_t areaStart_ = 0;
  uint64_t areaSectors_ = 0;

  std::unique_ptr<IFileRecoveryParse> fast_;
  std::unique_ptr<CProfessionalFatRecovery> fat_;
  std::unique_ptr<CProfessionalExfatRecovery> exfat_;
  std::unique_ptr<CProfessionalNtfsRecovery> ntfs_;
  std::unique_ptr<CFileTypeRecovery> carver_;
  ScanResumeIndex* index_ = nullptr;
  UnreadableAreas* unreadable_ = nullptr;

  ScanProgressCallback scanCallback_ = nullptr;
  FileProgressCallback fileCallback_ = nullptr;
  void* user_ = nullptr;
  ListProgressCallback listCallback_ = nullptr;
  void* listUser_ = nullptr;

  bool resume_ = false;
  ResumeRecord resumeRecord_;
  std::string resumeNote_;
  // A device's identity as the open found it (identified_ false when it
  // could not be read); stored with a new scan's logs.
  bool identified_ = false;
  MediumIdentity identity_;
  bool freeSpaceMode_ = false;
  uint64_t progress_[5] = {};
  std::vector<uint8_t> recordBuffer_;
  // The chunk the exFAT engine has seen whole, and which of its sectors held sets.
  const uint8_t* exfatChunk_ = nullptr;
  uint64_t exfatChunkFirst_ = UINT64_MAX;
  std::vector<bool> exfatSectors_;
  // The carver steps over the sectors of a file it measured, even past the
  // chunk it was read in: such stretches (absolute sectors, [first, end))
  // of the extent being read are read again for exFAT folder sectors once
  // the carver is done.
  std::pair<uint64_t, uint64_t> exfatExtent_{0, 0};
  uint64_t exfatChunkEnd_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> exfatGaps_;
};

}  // namespace aq
