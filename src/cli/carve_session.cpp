/*
 * OpenAndCarve opens the source, refuses one without a whole sector, starts a new numbered
 * scan-log folder, opens the signature carver on the resolved range and carves the whole area
 * while a progress line runs. OnCarveProgress is the link between the carver and that line: it
 * turns the carver's progress into a percentage and a stop request into the cancel code. The
 * scan-log folder is made before the carver is opened. Its callbacks are cleared before the carver
 * is handed to the caller.
 */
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

// The line receives progress times scale over 100; for example, progress 40 with scale 50 shows
// 20.0. Returning kCancelCode whenever a stop is requested is what halts the carve.
int OnCarveProgress(void* user, int progress, int scale, int, int, int, int, int, int, int, int) {
  auto* line = static_cast<ProgressLine*>(user);
  if (line) line->Update(static_cast<double>(progress) * scale / 100.0);
  return StopRequested() ? kCancelCode : 0;
}

}  // namespace

int OpenAndCarve(const SourceSpec& src, std::unique_ptr<IFileRecoveryParse>& engine, bool& stopped) {
  stopped = false;
  // A source without one whole sector holds nothing to carve: said as probe
  // and the other modes say it, not answered with an empty listing.
  std::shared_ptr<SectorSource> source;
  SourceRange range;
  if (int rc = OpenSource(src, source, range)) {
    ReportSourceError(src.text, UserMessage(rc));
    return kExitFailed;
  }
  // An explicit sector count wins; otherwise the count is the sectors past startSector, or 0 when
  // the start lies at or beyond the end (for example, 100 total with start 120 gives 0).
  const uint64_t sectors = src.sectorCount ? src.sectorCount
                           : source->totalSectors > src.startSector ? source->totalSectors - src.startSector
                                                                  : 0;
  if (sectors == 0) {
    uint64_t bytes = 0;
    // The byte size is only reported when the source has a file behind it; otherwise the message
    // says 0 bytes.
    if (const File* file = source->file()) file->Size(bytes);
    ReportSourceError(src.text, "holds no whole sector (" + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
                                    "): nothing to carve");
    return kExitFailed;
  }
  auto carver = std::make_unique<CFileTypeRecovery>();
  // The carver's log goes into a new numbered scan-log folder.
  int rc = ScanResumeIndex::Instance().BeginNewScan();
  if (rc != kOk) {
    ReportSourceError(src.text, "cannot make a folder for the scan log: " + UserMessage(rc));
    return kExitFailed;
  }
  // The source is moved into the carver, so it must not be used after this call.
  rc = carver->OpenOnSource(std::move(source), range.startSector, range.EngineCount(), SourceKeyOf(src));
  if (rc != kOk) {
    ReportSourceError(src.text, "cannot open for carving: " + UserMessage(rc));
    return kExitFailed;
  }
  ProgressLine line("carving");
  carver->SetCallbacks(OnCarveProgress, nullptr, &line, CarveDriver::kScale);
  rc = CarveWholeArea(*carver, OnCarveProgress, &line);
  line.Finish();
  // Later calls (recovery) report through their own callbacks.
  carver->SetCallbacks(nullptr, nullptr, nullptr, 100);
  // The engine is handed over before rc is examined, so the caller also holds the carver after a
  // stop or a failed carve.
  engine = std::move(carver);
  // A stop is not a failure: the caller gets kExitOk with stopped set and lists whatever was
  // carved.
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
