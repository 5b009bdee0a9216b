// ext2/3/4 volumes in deleted-file mode: nothing to recover from their
// metadata yet, so the engine opens the source and answers every operation
// with success and no result. The deep scan still carves them.
#pragma once

#include "device/sector_source.h"
#include "engine/file_recovery_parse.h"

namespace aq {

class CFastExtRecovery final : public IFileRecoveryParse {
 public:
  [[nodiscard]] int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                   char16_t driveLetter) override;
  [[nodiscard]] int SetCallbacks(ScanProgressCallback, FileProgressCallback, void*, int) override { return 0; }
  [[nodiscard]] int Scan(const char*) override { return 0; }
  [[nodiscard]] int ListFolder(const ScanRecord* folder, int depth, std::vector<ScanRecord>&) override {
    return (!folder && depth != 0) ? kErrInvalidParameter : 0;
  }
  [[nodiscard]] int CountFolderFiles(const ScanRecord* folder, int depth, int* count) override {
    if (count) *count = 0;
    return (!folder && depth != 0) ? kErrInvalidParameter : 0;
  }
  uint64_t GetRecordCount() override { return 0; }
  [[nodiscard]] int GetRecordPath(const ScanRecord* record, std::string& out) override {
    out.clear();
    return record ? 0 : kErrInvalidParameter;
  }
  [[nodiscard]] int RecoverRecord(const ScanRecord*, const std::filesystem::path&, int, RecoveryTarget* = nullptr) override {
    return 0;
  }
  [[nodiscard]] int NextFreeExtent(uint64_t*, uint64_t*) override { return 0; }
  [[nodiscard]] int SetListProgress(ListProgressCallback, void*) override { return 0; }
  [[nodiscard]] int ListByType(const char*, std::vector<ScanRecord>&) override { return 0; }
  [[nodiscard]] int BuildAllocationMap() override { return 0; }
  [[nodiscard]] int ExtractForPreview(const ScanRecord*, std::filesystem::path&, void*, unsigned*, ListProgressCallback,
                        void*) override {
    return 0;
  }
  // An empty listing, as every other operation answers: no records.
  [[nodiscard]] int VisitRecords(const std::function<int(const ScanRecord&)>&) override { return 0; }

 private:
  std::shared_ptr<SectorSource> source_;
};

}  // namespace aq
