// Deleted-file recovery on an intact NTFS volume. The engine reads the
// master file table from start to end, logs every free file record that
// still carries a name, and afterwards logs the folders those files hang
// under, so that the log shows them where they were deleted from. Parents
// that can no longer be found become "LostFolder<n>" under the root; so does
// a parent whose record another folder has taken since (the sequence number
// of the reference tells), as a folder of its own beside the new one.
// Browsing, type listings, recovery and previews read the log back; the
// deep scan asks it for the volume's free clusters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/sector_source.h"
#include "engine/log_backed_engine.h"
#include "engine/recovered_file_writer.h"
#include "engine/scan_log_store.h"
#include "signature/carve_context.h"
#include "ntfs/file_record.h"
#include "ntfs/ntfs_volume.h"

namespace aq {

class CFastNtfsRecovery final : public LogBackedEngine {
 public:
  // The root folder's record number.
  static constexpr uint32_t kRootRecord = 5;
  // Records 0 to 11 are the file system's own files; they are never listed.
  static constexpr uint32_t kLastSystemRecord = 11;
  // Records read per chunk of the walk.
  static constexpr uint32_t kRecordsPerChunk = 1024;
  // Free records copied out of a mapped window at a time: few enough that
  // they are still in the processor's cache when they are handled.
  static constexpr uint32_t kRecordsPerBatch = 64;
  // Records mapped at once when the source can be mapped.
  static constexpr uint32_t kRecordsPerWindow = 16384;
  // Progress estimates are renewed at most this often.
  static constexpr uint64_t kEstimateIntervalMs = 5000;
  // File data and previews are read in pieces of this size.
  static constexpr size_t kPieceBytes = 64 * 1024;
  // Folders followed upwards from one entry at most.
  static constexpr uint32_t kMaxChainSteps = 1u << 16;

  CFastNtfsRecovery();
  ~CFastNtfsRecovery() override;
  CFastNtfsRecovery(const CFastNtfsRecovery&) = delete;
  CFastNtfsRecovery& operator=(const CFastNtfsRecovery&) = delete;

  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                   char16_t driveLetter) override;
  [[nodiscard]] int Scan(const char* logName) override;
  [[nodiscard]] int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                    RecoveryTarget* target = nullptr) override;
  [[nodiscard]] int NextFreeExtent(uint64_t* sector, uint64_t* sectorCount) override;
  [[nodiscard]] int BuildAllocationMap() override;

  bool IsOpen() const { return opened_; }
  const NtfsVolume& volume() const { return volume_; }
  // Set bits mark allocated clusters: bit j of byte i is cluster 8 i + j.
  const std::vector<uint8_t>& allocationMap() const { return bitmap_; }

 private:
  // What the walk and the parent chain need from one record: its names and
  // the sizes, gathered from the record and, through its attribute list,
  // from its extension records.
  struct RecordFacts {
    bool hasName = false;
    FileNameInfo first;      // the first $FILE_NAME: parent and times
    std::u16string name;     // the long name when there is one
    uint8_t nameSpace = 0;   // namespace of name
    std::optional<uint64_t> dataSize;
  };
  // A folder met on a parent chain, remembered for the rest of the scan.
  struct FolderFacts {
    bool usable = false;  // a readable "FILE" record with the directory bit and a name
    bool inUse = false;
    uint16_t sequence = 0;  // the record's sequence number
    uint64_t parentReference = 0;
  };
  // Where the entries of a parent reference are filed: the folders between
  // the root and them (the root not counted), and the id of the folder they
  // are listed in.
  struct ParentPlace {
    uint32_t depth = 0;
    uint32_t id = 0;
  };

  int OpenVolume(uint64_t startSector, uint64_t sectorCount, char16_t driveLetter);
  int Walk();
  int WalkExtent(const RunExtent& extent, uint64_t total, uint64_t& done, uint64_t& lastEstimate, int& secondsLeft);
  int Report(uint64_t done, uint64_t total, uint64_t& lastEstimate, int& secondsLeft);
  // Handles the free records of a mapped window of `records` records, the
  // first numbered firstNumber; handled = how many records were dealt with
  // (all of them, unless touching the window faulted or progress said stop).
  int WalkMappedWindow(const MappedView& view, uint64_t firstNumber, uint64_t records, uint64_t& handled,
                       uint64_t total, uint64_t& done, uint64_t& lastEstimate, int& secondsLeft);
  // Reads `records` records from the sector and handles them; a chunk that
  // cannot be read is read again record by record.
  void ReadAndHandleChunk(uint64_t sector, uint64_t firstNumber, uint64_t records);
  void HandleFileRecord(uint32_t number, std::span<uint8_t> record, bool prepared);
  void HandlePendingFolder(uint32_t number);
  bool GatherFacts(uint32_t number, ByteView record, RecordFacts& facts, bool wantSize);
  // What else one walk over a base record finds besides its names.
  struct RecordShape {
    std::optional<Attribute> list;     // the first attribute list
    std::optional<uint64_t> dataSize;  // as DataSizeOfRecord gives it
  };
  // Takes the names of the record's $FILE_NAME attributes into facts and,
  // with shape, what else the same walk finds.
  void TakeNames(ByteView record, size_t limit, RecordFacts& facts, RecordShape* shape);
  ParentPlace ResolveParentChain(uint64_t parentReference);
  void AddStale(uint32_t number);
  const FolderFacts& LookUpFolder(uint32_t number);
  void AddPending(uint32_t number);
  void FillEntry(ScanRecord& r, uint32_t number, const RecordFacts& facts, bool folder) const;
  void WriteLostFolder(uint32_t number, uint32_t id);
  // record: the entry's file record, already read and repaired, which lies
  // at entrySector.
  int32_t ContentCheck(ByteView record, uint64_t entrySector, const std::string& name);
  int GatherStream(const ScanRecord& record, FileWriteFrame& frame);
  int OpenRecordStream(const ScanRecord& record, DataStream& stream);
  RelationKey FolderKey(const ScanRecord* folder, int depth) const override;
  // The record's unnamed data stream, as far as total needs.
  int ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) override;

  // The medium, shared with the other engines reading it; reads before an
  // open meet a source of no sectors.
  SectorSource& Source() { return source_ ? *source_ : EmptySectorSource(); }
  std::shared_ptr<SectorSource> source_;
  // Where the content checks work; their recognisers read the source.
  CarveContext contentCheck_;
  NtfsVolume volume_;
  bool opened_ = false;
  char16_t driveLetter_ = 0;
  std::vector<uint8_t> recordBuffer_;
  // The numbers of the records copied into recordBuffer_ from a window.
  std::vector<uint32_t> bufferNumbers_;

  std::vector<uint32_t> pendingFolders_;
  std::unordered_set<uint32_t> pendingSet_;
  std::unordered_map<uint32_t, FolderFacts> folderFacts_;
  // Folders where a parent chain closed a loop or ran too long: each is
  // written as a lost folder, so that every chain ends at the root.
  std::unordered_set<uint32_t> cutFolders_;
  // Records now held by another folder than the one some references name:
  // each gets a lost folder of its own, with id number | kSyntheticFolderId.
  std::vector<uint32_t> staleFolders_;
  std::unordered_set<uint32_t> staleSet_;

  std::vector<uint8_t> bitmap_;

  uint64_t scanStartMs_ = 0;
};

}  // namespace aq
