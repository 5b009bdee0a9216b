// Deleted-file recovery on an intact FAT12/16/32 volume. The engine walks the
// live folder tree breadth first from the root, also descending into deleted
// folders whose first cluster still starts with "." and "..", and logs every
// deleted file, every file of a deleted folder and every folder that leads to
// one of them. Browsing, type listings, recovery and previews read the log
// back; the deep scan asks it for the volume's allocated clusters.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/sector_source.h"
#include "engine/log_backed_engine.h"
#include "engine/recovered_file_writer.h"
#include "engine/scan_log_store.h"
#include "signature/carve_context.h"
#include "engine/fat_dir_entry.h"
#include "fat/fat_volume.h"

namespace aq {

class CFastFatRecovery final : public LogBackedEngine {
 public:
  // The largest cluster the engine buffers whole (recovery, preview).
  static constexpr uint32_t kMaxClusterBytes = 104857600;
  // Progress reports between folder walks come at most this often.
  static constexpr uint64_t kReportIntervalMs = 5000;

  CFastFatRecovery();
  ~CFastFatRecovery() override;
  CFastFatRecovery(const CFastFatRecovery&) = delete;
  CFastFatRecovery& operator=(const CFastFatRecovery&) = delete;

  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                   char16_t driveLetter) override;
  [[nodiscard]] int Scan(const char* logName) override;
  [[nodiscard]] int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                    RecoveryTarget* target = nullptr) override;
  [[nodiscard]] int NextFreeExtent(uint64_t* sector, uint64_t* sectorCount) override;
  [[nodiscard]] int BuildAllocationMap() override;

  // The high 16 bits of a deleted FAT32 entry's first cluster, which deletion
  // often clears: the first high word 0..256 whose cluster's first sector
  // reads as a folder (for a folder) or matches the name's extension (for a
  // file with an extension); 0 when none does.
  uint16_t GuessHighClusterWord(uint16_t lowWord, std::string_view name, bool folder);
  // The number of ".." steps from the folder at cluster up to the root, as
  // the folders on the medium say (0 for the root).
  int FolderDepth(uint32_t cluster);
  // Set bits mark allocated clusters: bit (c - 2) % 8 of byte (c - 2) / 8.
  const std::vector<uint8_t>& allocationMap() const { return allocationMap_; }
  const FatVolume& volume() const { return volume_; }
  bool IsOpen() const { return volume_.IsOpen(); }
  // Milliseconds for the progress reports (tests drive the reports with a
  // clock of their own).
  void SetTickSource(std::function<uint64_t()> ticks) { ticks_ = std::move(ticks); }

 private:
  // A folder found as an entry, waiting to be walked or logged.
  struct FoundFolder {
    ScanRecord record;
    uint32_t parent = 0;  // the cluster of the folder it was found in
  };

  int OpenVolume(uint64_t startSector, uint64_t sectorCount, char16_t driveLetter);
  int Walk();
  void WalkFolder(uint32_t cluster);
  // Logs a deleted file (or a file of a deleted folder) found in folderId.
  void LogFile(std::span<const uint8_t> entry, const std::string& name, uint32_t folderId, uint64_t entrySector);
  void NoteFolderWithFiles(uint32_t folderId);
  void LogFolders();
  uint32_t EntryFirstCluster(const FatDirEntry& d, std::string_view name, bool folder);
  void FillCommonFields(ScanRecord& r, std::span<const uint8_t> entry) const;
  int ContentCheck(uint32_t firstCluster, std::string_view name);
  int ReadOneSector(uint64_t sector, std::vector<uint8_t>& out);
  int GatherChain(const ScanRecord& record, FileWriteFrame& frame);
  RelationKey FolderKey(const ScanRecord* folder, int depth) const override;
  // The chain from the record's first cluster, as far as total needs.
  int ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) override;
  int Report(int progress, int extra);

  // The medium, shared with the other engines reading it; reads before an
  // open meet a source of no sectors.
  SectorSource& Source() { return source_ ? *source_ : EmptySectorSource(); }
  std::shared_ptr<SectorSource> source_;
  // Where the content checks work; their recognisers read the source.
  CarveContext contentCheck_;
  FatVolume volume_;
  char16_t driveLetter_ = 0;

  std::deque<uint32_t> folderQueue_;
  std::map<uint32_t, FoundFolder> folderMap_;
  std::vector<uint32_t> foldersWithFiles_;
  std::unordered_set<uint32_t> foldersWithFilesSet_;
  std::unordered_set<uint32_t> walked_;
  std::unordered_map<uint32_t, int> depthCache_;

  std::vector<uint8_t> allocationMap_;

  std::function<uint64_t()> ticks_;
};

}  // namespace aq
