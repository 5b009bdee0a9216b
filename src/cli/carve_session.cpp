#include "cli/carve_session.h"

#include <iostream>

#include "cli/commands.h"
#include "cli/progress.h"
#include "engine/scan_resume_index.h"
#include "platform/errors.h"
#include "signature/carve_driver.h"
#include "signature/file_type_recovery.h"

namespace aq::cli {
namespace {

int OnCarveProgress(void* user, int progress, int scale, int, int, int, int, int, int, int, int) {
  auto* line = static_cast<ProgressLine*>(user);
  if (line) line->Update(static_cast<double>(progress) * scale / 100.0);
  return StopRequested() ? kCancelCode : 0;
}

}  // namespace

int OpenAndCarve(const SourceArg& src, ScanResumeIndex& index, std::unique_ptr<IFileRecoveryParse>& engine,
                 bool& stopped) {
  stopped = false;
  // A source without one whole sector holds nothing to carve: said as probe
  // and the other modes say it, not answered with an empty listing.
  {
    SectorSource whole;
    if (int rc = OpenSource(src, whole)) {
      ReportSourceError(src.text, UserMessage(rc));
      return kExitFailed;
    }
    const uint64_t sectors = src.sectorCount ? src.sectorCount
                             : whole.totalSectors > src.startSector ? whole.totalSectors - src.startSector
                                                                    : 0;
    if (sectors == 0) {
      uint64_t bytes = 0;
      whole.handle.Size(bytes);
      ReportSourceError(src.text, "holds no whole sector (" + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
                                      "): nothing to carve");
      return kExitFailed;
    }
  }
  auto carver = std::make_unique<CFileTypeRecovery>();
  carver->UseResumeIndex(index);
  // The carver's log goes into a new numbered scan-log folder.
  int rc = index.BeginNewScan();
  if (rc != kOk) {
    ReportSourceError(src.text, "cannot make a folder for the scan log: " + UserMessage(rc));
    return kExitFailed;
  }
  if (src.isImage && src.imagePartition > 0) {
    rc = carver->OpenImageRange(src.path, src.startSector, src.sectorCount, kFirstImageKey);
  } else if (src.isImage) {
    rc = carver->OpenImage(src.path, kFirstImageKey);
  } else {
    uint64_t count = src.sectorCount;
    if (count == 0) {
      SectorSource whole;
      if (OpenSource(src, whole) == kOk && whole.totalSectors > src.startSector) {
        count = whole.totalSectors - src.startSector;
      }
    }
    rc = carver->OpenDevice(src.driveNumber, src.startSector, count, 0);
  }
  if (rc != kOk) {
    ReportSourceError(src.text, "cannot open for carving: " + UserMessage(rc));
    return kExitFailed;
  }
  ProgressLine line("carving");
  (void)carver->SetCallbacks(OnCarveProgress, nullptr, &line, CarveDriver::kScale);  // only stored
  rc = CarveWholeArea(*carver, OnCarveProgress, &line);
  line.Finish();
  // Later calls (recovery) report through their own callbacks.
  (void)carver->SetCallbacks(nullptr, nullptr, nullptr, 100);
  engine = std::move(carver);
  if (rc == kCancelCode) {
    stopped = true;
    std::cerr << "quarrendel: carving stopped; listing what was found so far\n";
    return kExitOk;
  }
  if (rc != kOk) {
    ReportSourceError(src.text, "carving failed: " + UserMessage(rc));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace aq::cli
