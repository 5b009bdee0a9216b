// Formatted-volume recovery on exFAT: rebuilds the folder trees of an old
// exFAT volume whose boot region, table and bitmap were written over by a
// quick format. The deep scan walks the free space and hands over every
// sector that holds the start of an entry set; the set checksum tells a real
// set from noise. Each set lies in a cluster of the folder that held it, and
// each folder's own set says which clusters that folder has, so the tree is
// rebuilt from where the sets lie; sets whose folder's own set is gone are
// filed under a lost folder named after its cluster. With no table left, a
// file's data is taken to lie in consecutive clusters from its first one
// (exactly where its set says so), under the layout of the boot sector now on
// the volume (a quick format keeps the cluster size and the heap), or of its
// backup copy.
//
// The deep scan drives it in this order:
//   BeginScanLog -> PrepareScan -> HandleSector (any number, in disk order)
//   -> FinishScan (also after a stop).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/sector_source.h"
#include "engine/log_backed_engine.h"
#include "exfat/exfat_entry_set.h"
#include "exfat/exfat_volume.h"
#include "signature/carve_context.h"

namespace aq {

class CProfessionalExfatRecovery final : public LogBackedEngine {
 public:
  // At most this many sets are kept during a scan; later ones are not.
  static constexpr size_t kMaxSets = size_t{1} << 19;

  CProfessionalExfatRecovery();
  ~CProfessionalExfatRecovery() override;
  CProfessionalExfatRecovery(const CProfessionalExfatRecovery&) = delete;
  CProfessionalExfatRecovery& operator=(const CProfessionalExfatRecovery&) = delete;

  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                                 char16_t driveLetter) override;
  // The deep scan reads the medium; these three do nothing.
  [[nodiscard]] int Scan(const char*) override { return 0; }
  [[nodiscard]] int NextFreeExtent(uint64_t*, uint64_t*) override { return 0; }
  [[nodiscard]] int BuildAllocationMap() override { return 0; }
  [[nodiscard]] int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                                  RecoveryTarget* target = nullptr) override;

  // True when a sector may hold the start of an entry set: a file entry
  // followed by a stream extension (a cheap look; HandleSector checks).
  static bool MayHoldEntrySet(std::span<const uint8_t> sector, size_t sectorBytes);

  // Forgets an earlier scan and opens the log in folder (the resume index's
  // current folder when empty): with a name, that log is continued; with
  // null or "", a fresh "Pro_Exfat_..." log is started.
  [[nodiscard]] int BeginScanLog(const char* name, const std::filesystem::path& folder = {});
  // Takes the layout from the boot sector at the start of the range, else
  // from its backup copy. 0, or 13 when neither describes an exFAT volume
  // (HandleSector then takes nothing).
  [[nodiscard]] int PrepareScan();
  bool HasLayout() const { return volume_.IsOpen(); }
  // Sets whose file entry lies at these (entry sector, first cluster) pairs
  // are already listed by the deleted-file engine and are not taken again.
  void SetKnownSets(std::set<std::pair<uint64_t, uint32_t>> known) { known_ = std::move(known); }
  // Every checked set whose file entry starts in the first sectorBytes of
  // bytes (which may go on past them: a set that crosses the end of the
  // bytes is read from the source). True when the sector held one.
  bool HandleSector(std::span<const uint8_t> bytes, size_t sectorBytes, uint64_t absoluteSector);
  // Places the sets found in their folders and logs them. 0, or 6 without a log.
  [[nodiscard]] int FinishScan();

  size_t setsFound() const { return sets_.size(); }

 private:
  struct FoundSet {
    ExfatEntrySet set;
    uint64_t volumeByte = 0;   // where its file entry lies
    uint64_t entrySector = 0;  // absolute source sector of it
  };

  void Take(const ExfatEntrySet& set, uint64_t volumeByte);
  void FillRecord(ScanRecord& r, const FoundSet& found) const;
  int ContentCheck(uint32_t firstCluster, std::string_view name);
  RelationKey FolderKey(const ScanRecord* folder, int depth) const override;
  int ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) override;

  SectorSource& Source() { return source_ ? *source_ : EmptySectorSource(); }
  std::shared_ptr<SectorSource> source_;
  uint64_t startSector_ = 0;
  uint64_t sectorCount_ = 0;
  char16_t driveLetter_ = 0;
  CarveContext contentCheck_;
  ExfatVolume volume_;  // the layout the old volume is read under
  bool fromBackup_ = false;  // the layout came from the backup boot sector
  std::vector<FoundSet> sets_;
  std::set<std::pair<uint64_t, uint32_t>> known_;
  std::set<uint64_t> taken_;  // volume bytes of the sets taken (each once)
};

}  // namespace aq
