// Formatted-volume recovery on NTFS. The engine does not walk anything by
// itself: the deep scan reads the whole source sector by sector and hands it
// every sector that starts a file record, with the absolute sector it was
// found at. The engine works out which volume the record belongs to (a
// source may hold several old volumes), logs the file, follows its parent
// folders through the same volume, and when the deep scan has read the whole
// source writes the folders the found files hang under.
//
// Driving it (the deep scan, or a test):
//   OpenImage / OpenDevice / OpenImageRange   registers the current volume's $MFT
//   SetCallbacks
//   BeginScanLog(name or null, folder)
//   HandleFoundRecord(bytes, sector, 0, 0)    for every record, in disk order
//   ResolvePendingFolders()                   at the end, also after a stop
// then the browsing, recovery and preview operations of the interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
#include "ntfs/data_run.h"
#include "ntfs/file_record.h"
#include "ntfs/ntfs_geometry.h"
#include "ntfs/ntfs_volume.h"

namespace aq {

// One $MFT met on the source: its own data runs (clusters counted from its
// volume's start) and the volume's sectors per cluster (0 when its record did
// not tell).
struct KnownMft {
  std::vector<DataRun> runs;
  int sectorsPerCluster = 0;
};
// Key: absolute sector of the $MFT's record 0.
using KnownMftMap = std::map<uint64_t, KnownMft>;

class CProfessionalNtfsRecovery final : public LogBackedEngine {
 public:
  // The root folder's record number; every volume's root is the same folder
  // of the listing.
  static constexpr uint32_t kRootRecord = 5;
  static constexpr uint32_t kLastSystemRecord = 11;
  // Modes of HandleFoundRecord.
  static constexpr int kModeFound = 0;   // a record the deep scan met
  static constexpr int kModeFolder = 1;  // a folder a found file hangs under
  // Bounds on what a hostile medium can make the engine keep in memory. A
  // registration, placement or folder beyond them is dropped: records are
  // still logged, but past the folder cap their folders are not written
  // (the files stay reachable through the type listing).
  static constexpr size_t kMaxKnownMfts = 256;
  static constexpr size_t kMaxPlacements = 1u << 16;
  static constexpr size_t kMaxPendingFolders = 1u << 20;
  // Folders followed upwards in one walk; a longer chain is cut there and
  // its top folder shown under the root.
  static constexpr size_t kMaxChainSteps = 4096;
  // File data and previews are read in pieces of this size.
  static constexpr size_t kPieceBytes = 64 * 1024;

  // Where a found record was placed.
  struct LocatedVolume {
    bool placed = false;            // false: the record fits no volume (its number is beyond its sector)
    bool registered = false;        // placed through a registered $MFT (else: a contiguous $MFT assumed)
    uint64_t baseSector = 0;        // the volume's first sector: clusters count from here
    uint64_t mftSector = 0;         // registered: that $MFT's record 0; else where record 0 would lie
    int sectorsPerCluster = 0;      // the volume's, 0 while unknown
  };

  CProfessionalNtfsRecovery();
  ~CProfessionalNtfsRecovery() override;
  CProfessionalNtfsRecovery(const CProfessionalNtfsRecovery&) = delete;
  CProfessionalNtfsRecovery& operator=(const CProfessionalNtfsRecovery&) = delete;

  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                   char16_t driveLetter) override;
  // The deep scan does the scanning; these three do nothing.
  [[nodiscard]] int Scan(const char*) override { return 0; }
  [[nodiscard]] int NextFreeExtent(uint64_t*, uint64_t*) override { return 0; }
  [[nodiscard]] int BuildAllocationMap() override { return 0; }
  [[nodiscard]] int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                    RecoveryTarget* target = nullptr) override;

  // Starts the scan log: a new one named "Pro_Ntfs_<start>_<time>" when the
  // name is null or empty, else the existing log of that name (a resumed
  // deep scan). The log lives in folder, or in the resume index's current
  // folder when folder is empty. Forgets the folders of an earlier scan.
  [[nodiscard]] int BeginScanLog(const char* logName, const std::filesystem::path& folder = {});

  // One record found at an absolute sector. bytes holds the record from its
  // first byte; when it holds less than a whole record (a record crossing the
  // end of the caller's chunk) the engine reads the record from the source
  // itself. Mode 0 (requestedNumber 0): a record the deep scan met; directory
  // records are left for the folder pass. Mode 1: the folder requestedNumber,
  // written as a folder, or as "LostFolder<n>" when the sector no longer
  // holds it. Returns 0, -1 (no "FILE" record), 87 (inconsistent header
  // sizes), 6 (no scan log) or a read error.
  [[nodiscard]] int HandleFoundRecord(std::span<const uint8_t> bytes, uint64_t sector, int mode, uint32_t requestedNumber);

  // Writes every folder that a found file hangs under and that is not yet
  // written. Call it once the deep scan has read the source, also after a
  // stop. A folder whose record cannot be read becomes a lost folder; the
  // first such read error is returned after all folders were written.
  [[nodiscard]] int ResolvePendingFolders();

  // Which volume a record number found at a sector belongs to: the
  // registered $MFT whose runs put that number exactly there, else one whose
  // last run, continued, does (a volume reformatted in place: its new, short
  // $MFT starts where the old one did), else a contiguous $MFT at the start
  // of the opened range.
  LocatedVolume LocateVolume(uint64_t sector, uint32_t recordNumber);

  // The starting sectors-per-cluster estimate for a range of sectorCount
  // sectors of bytesPerSector bytes, before any record told better.
  static int DefaultSectorsPerCluster(int bytesPerSector, uint64_t sectorCount);
  // The deep scan's test for a sector that starts a file record: "FILE", the
  // bytes in use not above recordSize, the bytes allocated equal to it, and
  // the first stride's end word equal to the update sequence number. Needs
  // the first 512 bytes.
  static bool IsRecordCandidate(std::span<const uint8_t> sector, int recordSize);

  bool IsOpen() const { return opened_; }
  int bytesPerSector() const { return geometry_.bytesPerSector; }
  int recordSize() const { return geometry_.recordSize; }
  int clusterEstimate() const { return estimate_; }
  const KnownMftMap& knownMfts() const { return knownMfts_; }
  size_t pendingFolderCount() const { return pending_.size(); }

 private:
  // A volume as the records placed in it see it. A registered $MFT gives one
  // placement, and so does every contiguous $MFT assumed; the folders of one
  // placement share one set of folder identifiers.
  struct Placement {
    bool registered = false;
    uint64_t key = 0;   // registered: the $MFT's sector; contiguous: where its record 0 would lie
    uint64_t base = 0;  // the volume's first sector
    int sectorsPerCluster = 0;
    std::vector<DataRun> runs;  // registered only
    bool primary = false;       // the $MFT of the volume the opened range starts with
  };
  // What one walk up the folders found out about a folder, kept for the
  // whole scan so that each folder record is read once and every file of a
  // folder gets the same key.
  enum class FolderState : uint8_t { kUsable, kLost, kCut };
  struct FolderInfo {
    uint64_t parentReference = 0;
    uint32_t depth = 0;  // folders from this one up to the root, the root not counted
    uint16_t sequence = 0;  // the record's sequence number
    bool inUse = false;
    FolderState state = FolderState::kLost;
  };
  // A folder record as it lies now: enough to tell whether a reference
  // still names it.
  struct FolderLook {
    bool usable = false;  // a folder record with its own number and a name
    bool inUse = false;
    uint16_t sequence = 0;
    uint64_t parentReference = 0;
  };
  struct PendingFolder {
    uint32_t number = 0;
    int32_t sectorsPerCluster = 0;  // the estimate when the folder was met
    uint32_t placement = 0;
    bool stale = false;  // the lost folder of references its record no longer matches
  };
  // Where the entries of a parent reference are filed.
  struct FolderPlace {
    uint32_t depth = 0;  // of the entries' folder: 1 right under the root
    uint32_t id = 0;     // that folder's id
  };
  // The parts of a prepared record the engine logs.
  struct RecordFacts {
    bool hasName = false;
    FileNameInfo first;
    std::u16string name;
    std::optional<uint64_t> dataSize;
  };

  int OpenRange(uint64_t startSector, uint64_t sectorCount, char16_t driveLetter);
  int ReadSourceSectors(uint64_t sector, uint32_t count, uint8_t* buffer);
  int ReadRecordAt(uint64_t sector, std::vector<uint8_t>& record);
  void RegisterMft(uint64_t sector, ByteView record, int sectorsPerCluster);
  int HandleFound(std::vector<uint8_t>& record, uint64_t sector);
  void WriteFolder(ByteView record, uint64_t sector, uint32_t placement, uint32_t number, int32_t spc, bool isPending);
  // A lost folder under the root named after record number, with the id
  // its entries are filed under.
  void WriteLostFolder(uint32_t number, uint32_t id);
  static bool ReadFacts(ByteView record, size_t limit, RecordFacts& facts);
  static void TakeNames(ByteView record, size_t limit, RecordFacts& facts);
  void TakeExtensionNames(const Attribute& list, uint32_t number, NtfsVolume& volume, RecordFacts& facts);
  FolderLook ExamineFolder(uint32_t placement, uint32_t number);

  std::optional<uint32_t> PlacementFor(uint64_t sector, uint32_t recordNumber);
  uint32_t AddPlacement(Placement p);
  std::optional<uint64_t> MapRecord(const Placement& p, uint32_t number) const;
  uint32_t FolderId(uint32_t placement, uint32_t number) const;
  // The id of the lost folder that stands for the old folder of references
  // whose record another folder holds now.
  uint32_t StaleFolderId(uint32_t placement, uint32_t number) const;
  // Where the entries of a reference to folder number with the given
  // sequence number are filed in placement, walking and remembering the
  // folder's chain.
  FolderPlace PlaceUnder(uint32_t placement, uint32_t number, uint16_t sequence);
  // Queues the lost folder of references that record number in placement,
  // as it lies now, no longer matches.
  void NoteStale(uint32_t placement, uint32_t number, const FolderLook& look);
  RelationKey ParentKey(uint32_t placement, uint64_t parentReference);

  int32_t ContentCheck(ByteView record, size_t limit, const std::string& name, uint64_t entrySector, uint64_t base,
                       int spc);
  int32_t CheckStream(const DataStream& stream, const std::string& name, uint64_t entrySector, uint64_t base,
                      int spc);
  int OpenRecordStream(const ScanRecord& record, NtfsVolume& volume, DataStream& stream);
  int AttachVolume(uint64_t base, int spc, uint64_t entry, uint32_t number, NtfsVolume& volume);
  int GatherStream(const ScanRecord& record, FileWriteFrame& frame);
  RelationKey FolderKey(const ScanRecord* folder, int depth) const override;
  // Without a folder the store's first key is listed: the root's whenever
  // anything lies directly under a root, else the first lost folder's
  // place, so that a log of lost folders alone still shows something.
  RelationKey ListKey(const ScanRecord* folder, int depth) const override;
  // The record's unnamed data, found through the volume it belongs to.
  int ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) override;

  // The medium, shared with the other engines reading it; reads before an
  // open meet a source of no sectors.
  SectorSource& Source() { return source_ ? *source_ : EmptySectorSource(); }
  std::shared_ptr<SectorSource> source_;
  // Where the content checks work; their recognisers read the source.
  CarveContext contentCheck_;
  bool opened_ = false;
  NtfsGeometry geometry_;  // record layout of the device's sector size
  uint64_t startSector_ = 0;
  uint64_t sectorCount_ = 0;
  char16_t driveLetter_ = 0;
  int estimate_ = 8;
  std::optional<uint64_t> bootMft_;

  KnownMftMap knownMfts_;
  std::vector<Placement> placements_;
  std::map<uint64_t, uint32_t> registeredPlacement_;
  std::unordered_map<uint64_t, uint32_t> contiguousPlacement_;

  std::vector<PendingFolder> pending_;
  size_t resolved_ = 0;
  // Key: placement (high 32 bits) and folder number.
  std::unordered_map<uint64_t, FolderInfo> folders_;
  // Folder records some reference no longer matched, as they lie, by the
  // same key; each has its stale lost folder queued.
  std::unordered_map<uint64_t, FolderLook> staleFolders_;
  // Ids of the folders a reopened log already holds: a continued scan files
  // its new records under them and never writes them a second time.
  std::unordered_set<uint32_t> loggedFolders_;

};

}  // namespace aq
