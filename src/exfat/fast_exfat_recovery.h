// Deleted-file recovery on an intact exFAT volume. The engine walks the
// folder tree breadth first from the root, through live folders and through
// deleted ones (read from their own clusters), and logs every deleted file,
// every file of a deleted folder and every folder that leads to one of them.
// Browsing, type listings, recovery and previews read the log back; the deep
// scan asks the allocation bitmap for the free space.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "device/sector_source.h"
#include "engine/log_backed_engine.h"
#include "engine/recovered_file_writer.h"
#include "exfat/exfat_entry_set.h"
#include "exfat/exfat_volume.h"
#include "signature/carve_context.h"

namespace aq {

// Reads one record's bytes from an exFAT volume: the stream is found again
// from the entry set at the record's entry sector (its NoFatChain flag and
// valid length are not in the record), else taken from the record alone.
// checkFree: the clusters must be free in the volume's bitmap (a deleted
// file's). Shared by both exFAT engines.
int ReadExfatRecord(ExfatVolume& volume, const ScanRecord& record, uint64_t total, bool checkFree,
                    const ExfatVolume::Sink& sink, uint32_t& failedCluster);

class CFastExfatRecovery final : public LogBackedEngine {
 public:
  // Progress reports between folder walks come at most this often.
  static constexpr uint64_t kReportIntervalMs = 5000;
  // At most this many folders are walked (a hostile tree ends there).
  static constexpr size_t kMaxFolders = size_t{1} << 22;

  CFastExfatRecovery();
  ~CFastExfatRecovery() override;
  CFastExfatRecovery(const CFastExfatRecovery&) = delete;
  CFastExfatRecovery& operator=(const CFastExfatRecovery&) = delete;

  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                                 char16_t driveLetter) override;
  [[nodiscard]] int Scan(const char* logName) override;
  [[nodiscard]] int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                                  RecoveryTarget* target = nullptr) override;
  // The next run of clusters the bitmap shows free, in sectors of the
  // source counted from the volume's start; 1 when a bitmap is there.
  [[nodiscard]] int NextFreeExtent(uint64_t* sector, uint64_t* sectorCount) override;
  // The bitmap is read with the volume: 0 when it was found, else its error.
  [[nodiscard]] int BuildAllocationMap() override;

  bool IsOpen() const { return volume_.IsOpen(); }
  const ExfatVolume& volume() const { return volume_; }
  // Milliseconds for the progress reports.
  void SetTickSource(std::function<uint64_t()> ticks) { ticks_ = std::move(ticks); }

 private:
  // A folder found as an entry set, waiting to be walked or logged.
  struct FoundFolder {
    ScanRecord record{};
    ExfatStream stream;
    uint32_t parent = 0;  // the first cluster of the folder it was found in
  };

  int Walk();
  void WalkFolder(uint32_t cluster, const ExfatStream& stream, bool insideDeleted);
  void HandleSet(const ExfatEntrySet& set, uint32_t folderId, bool insideDeleted, uint64_t entrySector);
  void LogFile(const ExfatEntrySet& set, uint32_t folderId, uint64_t entrySector);
  void FillCommonFields(ScanRecord& r, const ExfatEntrySet& set) const;
  void NoteFolderWithFiles(uint32_t folderId);
  void LogFolders();
  int ContentCheck(uint32_t firstCluster, std::string_view name);
  // The key a folder's children are filed under.
  RelationKey KeyOf(uint32_t folderCluster) const;
  RelationKey FolderKey(const ScanRecord* folder, int depth) const override;
  int ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) override;
  int Report(int progress, int extra);

  SectorSource& Source() { return source_ ? *source_ : EmptySectorSource(); }
  std::shared_ptr<SectorSource> source_;
  CarveContext contentCheck_;
  ExfatVolume volume_;
  char16_t driveLetter_ = 0;

  std::deque<uint32_t> folderQueue_;
  std::map<uint32_t, FoundFolder> folderMap_;
  std::vector<uint32_t> foldersWithFiles_;
  std::unordered_set<uint32_t> foldersWithFilesSet_;
  std::unordered_set<uint32_t> walked_;

  std::function<uint64_t()> ticks_;
};

}  // namespace aq
