// Formatted-volume recovery on FAT12/16/32: rebuilds the folder trees of old
// FAT volumes whose boot sector and tables are gone or describe a newer
// volume (a quick format, a repartitioning). The engine reads nothing on its
// own initiative: the deep scan walks the medium and hands over the sectors
// that begin a directory cluster ("." and "..") and the sectors that read as
// directory entries. From these scattered sectors the engine infers where
// each old volume's data area lay and how large its clusters were, logs every
// file it decodes, and at the end logs the folders that hold them. With no
// table left, a file's data is taken to lie in consecutive clusters from its
// first cluster.
//
// The deep scan drives it in this order:
//   BeginScanLog -> PrepareScan -> HandleDotSector / HandleDirectorySector
//   (any number, in disk order) -> [SaveScanState after a stop] -> FinishScan
//   (also after a stop).
// Browsing, recovery and preview then go through the engine interface.
//
// A stopped scan is continued by the next scan of the same medium, and must
// end as an uninterrupted one would. What FinishScan places at a stop
// (parked sectors, files waiting for a layout, the folders) is placed with
// what was known at the stop, so it is written to the log for the user to
// browse, but the scan's unfinished state is kept beside the log first; the
// continued scan drops those records from the log, takes the state back and
// reads on as if it had never stopped.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "device/sector_source.h"
#include "engine/log_backed_engine.h"
#include "engine/recovered_file_writer.h"
#include "engine/scan_log_store.h"
#include "signature/carve_context.h"

namespace aq {

// One inferred volume layout. All sector numbers and counts are in sectors of
// the source. The first sector of cluster c >= 2 is
// baseSector + dataStartSector + (c - 2) x sectorsPerCluster; cluster 0 is the
// fixed root area of FAT12/16, the rootSectors sectors before cluster 2.
struct FatLayout {
  int32_t sectorsPerCluster = 0;
  uint64_t dataStartSector = 0;  // cluster 2, counted from baseSector
  uint64_t baseSector = 0;       // absolute
  // The fixed root area's size: from the boot sector when the layout came
  // from one, else the usual 512 entries of 32 bytes.
  uint32_t rootSectors = 32;
  // The root folder's cluster on FAT32 (from the boot sector, else 2 when
  // cluster 2 begins no folder of its own); 0 when the root is the fixed
  // area of FAT12/16, where cluster 2 is a folder or file like any other.
  uint32_t rootCluster = 0;

  uint64_t DataStart() const { return baseSector + dataStartSector; }
  // Absolute first sector of a cluster (0: the root area); kNoSector when the
  // cluster has no place under this layout.
  uint64_t ClusterSector(uint32_t cluster) const;
  // The cluster holding an absolute sector, and whether the sector is that
  // cluster's first; false when the sector lies before the root area or the
  // cluster number would not fit a FAT32 entry.
  bool Locate(uint64_t sector, uint32_t& cluster, bool& first) const;
  bool operator==(const FatLayout&) const = default;
};

class CProfessionalFatRecovery final : public LogBackedEngine {
 public:
  // The largest cluster the engine copies (recovery, preview).
  static constexpr uint32_t kMaxClusterBytes = 104857600;
  // Every walk up a folder chain stops after this many levels (a loop or a
  // chain deeper than any path is cut there).
  static constexpr int kMaxFolderDepth = 128;

  // Everything a medium can make the engine hold during a scan is capped. At
  // a cap: a sector that cannot be parked is decoded at once under the
  // nearest layout (dropped when there is none); a file that cannot wait is
  // written at once under the nearest layout (dropped when there is none);
  // the oldest name continuation and the oldest "." candidate give way;
  // further layouts, folder names and folders are not kept (their files stay
  // listed, under a lost folder or without a folder record).
  struct Limits {
    size_t parkedBytes = size_t{32} << 20;
    size_t pendingFiles = 65536;
    size_t nameContinuations = 4096;
    size_t dotCandidates = 4096;
    size_t layouts = 64;
    size_t folders = size_t{1} << 19;       // folder names and folders to write, each
    size_t cacheEntries = size_t{1} << 19;  // folder probes
    uint32_t guessReadsPerPiece = 1024;     // high-word guesses of one decoded piece
  };

  CProfessionalFatRecovery();
  explicit CProfessionalFatRecovery(const Limits& limits);
  ~CProfessionalFatRecovery() override;
  CProfessionalFatRecovery(const CProfessionalFatRecovery&) = delete;
  CProfessionalFatRecovery& operator=(const CProfessionalFatRecovery&) = delete;

  // ---- engine interface ----------------------------------------------------
  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                   char16_t driveLetter) override;
  // The deep scan reads the medium; these three do nothing.
  [[nodiscard]] int Scan(const char*) override { return 0; }
  [[nodiscard]] int NextFreeExtent(uint64_t*, uint64_t*) override { return 0; }
  [[nodiscard]] int BuildAllocationMap() override { return 0; }
  [[nodiscard]] int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                    RecoveryTarget* target = nullptr) override;

  // ---- the deep scan's entry points -----------------------------------------
  // Forgets everything of an earlier scan and opens the scan log in folder
  // (the resume index's current folder when empty): with a name, that log is
  // continued (a resumed deep scan); with null or "", a fresh "Pro_Fat_..."
  // log is started. A continued log with the state a stopped scan saved in
  // stateFile (SaveScanState) at the read position `position` goes back to
  // where that scan stood: the records it wrote when it finished at the stop
  // are dropped from the log and the state is taken back. A state file that
  // is missing, damaged, of another medium or read position, or of a log
  // shorter than it says is passed over (the log is then continued as it
  // is). The store's result.
  [[nodiscard]] int BeginScanLog(const char* name, const std::filesystem::path& folder = {},
                   const std::filesystem::path& stateFile = {}, std::span<const uint64_t> position = {});
  // Reads the boot area at the start sector; a FAT boot sector there gives the
  // first layout (the current volume's). Nothing after a state was taken
  // back (it holds the layouts). 0, or the read's error.
  [[nodiscard]] int PrepareScan();
  // A sector whose first two entries are "." and "..": it begins the directory
  // cluster named by its "." entry. 0, 87 for a short buffer, 6 without a log.
  [[nodiscard]] int HandleDotSector(std::span<const uint8_t> sector, uint64_t absoluteSector);
  // Any other sector that reads as directory entries. 0, 87 for a short
  // buffer, 6 without a log.
  [[nodiscard]] int HandleDirectorySector(std::span<const uint8_t> sector, uint64_t absoluteSector);
  // Writes everything the scan holds unfinished (layouts, parked sectors,
  // name continuations, waiting files, folder names and chains), the number
  // of records logged so far and the caller's read position (at most 8
  // values) to file, for a scan that stopped before the end of the medium.
  // Call before FinishScan. 0, 6 without a log, 87 for a longer position, or
  // the write's error.
  [[nodiscard]] int SaveScanState(const std::filesystem::path& file, std::span<const uint64_t> position = {});
  // Places what is still parked or pending, then logs the folders. After it
  // returns everything found is in the scan log. 0, or 6 without a log.
  [[nodiscard]] int FinishScan();

  // What the medium's sectors fed into so far (tests and diagnostics).
  bool IsOpen() const { return source_ != nullptr; }
  const std::vector<FatLayout>& layouts() const { return layouts_; }
  // The first layout's root cluster (0: the fixed root area); 2 without one.
  uint32_t rootCluster() const { return layouts_.empty() ? 2 : layouts_.front().rootCluster; }
  uint32_t bytesPerSector() const { return bytesPerSector_; }
  uint64_t joins() const { return joins_; }  // long names rebuilt across two sectors

 private:
  struct NameContinuation {
    uint8_t checksum = 0;   // of the run's first long-name entry
    uint32_t cluster = 0;   // the folder being decoded (0: a root)
    int layout = -1;
    std::vector<uint8_t> bytes;  // the run's long-name entries, from its first to the end of the piece
    uint64_t sector = 0;         // the piece's first sector
    uint64_t lastSector = 0;     // the sector the bytes end in
  };
  struct FolderInfo {
    std::string name;
    uint64_t created = 0, accessed = 0, modified = 0;
    uint64_t entrySector = 0;
    uint32_t parent = 0;  // the folder whose entries held it (0: the root)
    int layout = -1;
    bool deleted = false;
  };
  struct PendingFatFile {
    bool written = false;
    uint8_t entry[32] = {};
    std::string name;
    uint32_t ownCluster = 0;  // the folder that holds it
    uint64_t pieceSector = 0;
  };
  struct ParkedSector {
    bool consumed = false;
    std::vector<uint8_t> bytes;
  };
  struct Chain {
    int layout = -1;
    uint32_t cluster = 0;
    uint64_t sector = 0;
  };
  struct FolderProbe {
    bool read = false, dotPair = false, label = false;
    uint32_t self = 0, parent = 0;
  };
  struct ToWrite {
    int layout = -1;
    uint64_t sector = 0;
  };

  struct ScanState;

  int OpenSource(uint64_t startSector, uint64_t sectorCount, char16_t driveLetter);
  void ClearScanState();
  bool ReadScanState(const std::filesystem::path& file, std::span<const uint64_t> position, ScanState& state) const;
  void TakeScanState(ScanState&& state);

  // Layouts.
  int FindLayoutForCluster(uint32_t cluster, uint64_t sector) const;
  void PairDotCandidates(uint32_t cluster, uint64_t sector);
  bool AddLayout(const FatLayout& layout);
  bool IsUsableLayout(const FatLayout& layout) const;
  uint32_t InferRootCluster(const FatLayout& layout);
  int NearestLayout(uint64_t sector) const;
  bool PlaceAtBoundary(uint64_t sector, int& layout, uint32_t& cluster) const;

  // Sectors and pieces.
  std::optional<NameContinuation> ParseDirectoryPiece(std::span<const uint8_t> bytes, int layout, uint32_t ownCluster,
                                                      uint64_t firstSector, uint64_t lastSector,
                                                      bool trustFirstRun = false);
  uint32_t IdentifyFolder(std::span<const uint8_t> bytes, int layout, uint32_t ownCluster);
  bool MayContinueAt(const NameContinuation& cont, uint64_t absoluteSector, bool finishing) const;
  bool Continues(const NameContinuation& cont, std::span<const uint8_t> sector, uint64_t absoluteSector,
                 bool finishing) const;
  void DecodeJoined(NameContinuation cont, std::span<const uint8_t> sector, uint64_t absoluteSector,
                    bool finishing);
  void FollowContinuation(std::optional<NameContinuation> cont, bool finishing = false);
  bool TryJoinStoredContinuation(std::span<const uint8_t> sector, uint64_t absoluteSector, bool finishing);
  void DropDeadContinuations(uint64_t absoluteSector);
  void DecodeParked(uint64_t absoluteSector, std::span<const uint8_t> sector, bool finishing);

  // Files and folders.
  uint32_t EntryCluster(std::span<const uint8_t> entry, int layout, std::string_view name, bool folder);
  uint16_t GuessHighClusterWord(int layout, uint16_t lowWord, std::string_view name, bool folder);
  void WriteFoundFile(std::span<const uint8_t> entry, const std::string& name, int layout, uint32_t ownCluster,
                      uint64_t pieceSector);
  void AddPending(std::span<const uint8_t> entry, const std::string& name, uint32_t ownCluster, uint64_t pieceSector);
  void ResolvePending(bool nearest);
  void RegisterAncestors(int layout, uint32_t cluster, uint64_t sector);
  void WriteFolders();
  int ContentCheck(int layout, uint32_t firstCluster, std::string_view name);

  // Folder chains. Folder numbers are clusters; 0 stands for a layout's root,
  // whether that is its fixed root area or its root cluster.
  bool IsRoot(int layout, uint32_t cluster) const {
    return cluster == 0 || (layout >= 0 && cluster == layouts_[static_cast<size_t>(layout)].rootCluster);
  }
  uint32_t Normalize(int layout, uint32_t cluster) const { return IsRoot(layout, cluster) ? 0 : cluster; }
  static uint64_t LayoutKey(int layout, uint32_t cluster) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(layout)) << 32) | cluster;
  }
  const FolderProbe& Probe(int layout, uint32_t cluster);
  uint32_t ParentOf(int layout, uint32_t cluster);
  int Depth(int layout, uint32_t cluster);

  // Reads.
  int ReadOneSector(uint64_t sector, std::vector<uint8_t>& out);
  int GatherConsecutive(const ScanRecord& record, uint64_t total,
                        const std::function<int(const uint8_t*, size_t)>& put);
  // Without a folder (or with a folder record of id 0): the root, under
  // which every volume's root entries and lost folders are filed.
  RelationKey FolderKey(const ScanRecord* folder, int depth) const override;
  // The record's consecutive clusters from its first one.
  int ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) override;

  Limits limits_;

  // The medium, shared with the other engines reading it; reads before an
  // open meet a source of no sectors.
  SectorSource& Source() { return source_ ? *source_ : EmptySectorSource(); }
  std::shared_ptr<SectorSource> source_;
  // Where the content checks work; their recognisers read the source.
  CarveContext contentCheck_;
  uint32_t bytesPerSector_ = 512;
  uint64_t startSector_ = 0;
  uint64_t sectorCount_ = 0;
  char16_t driveLetter_ = 0;

  std::vector<FatLayout> layouts_;
  bool currentVolume_ = false;
  bool restored_ = false;  // the scan state of a stopped scan was taken back
  std::deque<std::pair<uint32_t, uint64_t>> dotCandidates_;
  std::map<uint64_t, ParkedSector> parked_;
  size_t parkedBytes_ = 0;
  std::deque<NameContinuation> continuations_;
  std::map<uint32_t, FolderInfo> folderInfos_;
  std::map<uint32_t, ToWrite> foldersToWrite_;
  // Clusters that go on a folder begun elsewhere (a long name ran into them
  // from that folder's cluster), by layout and cluster: the folder.
  std::map<uint64_t, uint32_t> folderOf_;
  std::vector<PendingFatFile> pending_;
  Chain chain_;
  int lastUsedLayout_ = -1;
  uint32_t guessReadsLeft_ = 0;
  uint64_t joins_ = 0;

  std::unordered_map<uint64_t, FolderProbe> probes_;
  std::unordered_map<uint64_t, uint32_t> parents_;  // fixed at the first answer (0: the root)
  std::unordered_map<uint64_t, int> depths_;

};

}  // namespace aq
