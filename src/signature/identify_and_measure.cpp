#include "signature/identify_and_measure.h"

#include <cinttypes>
#include <cstdio>

#include "platform/errors.h"
#include "signature/carve_context.h"
#include "signature/signature_table.h"
#include "signature/size_walk.h"

namespace aq {

int IdentifyAndMeasure(CarveContext& ctx, const uint8_t* sector, size_t length, int sectorSize,
                       SectorSource& source, uint64_t startSector, const CarveProgress& progress,
                       char (&name)[kCarvedNameBytes], FileTypeCode& type, uint64_t& size) {
  ctx.sectorSize = sectorSize;
  ctx.source = &source;
  ctx.startSector = startSector;
  ctx.currentSector = startSector;
  ctx.sectorsDone = progress.sectorsDone;
  ctx.totalSectors = progress.totalSectors;
  ctx.secondsLeft = progress.secondsLeft;
  ctx.filesFound = progress.filesFound;

  int answeringRow = -1;
  const FileTypeCode code = RecogniseSector(ctx, sector, length, &answeringRow);
  // Until a file of another type is identified, a stream sector may be the
  // continuation of one begun earlier.
  ctx.tsContinuation = true;
  ctx.mtsMeasuring = false;
  if (code == kTypeNone || answeringRow < 0 || !SignatureTable[answeringRow].sizeRule) return kErrInvalidParameter;
  const int row = FirstRowWithType(code);
  if (row < 0 || !SignatureTable[row].sizeRule) return kErrInvalidParameter;
  if (code != kTypeTs) ctx.tsContinuation = false;
  if (code == kTypeMts) ctx.mtsMeasuring = true;

  std::snprintf(name, sizeof name, "%" PRId64 ".%s", static_cast<int64_t>(startSector), SignatureTable[row].extension);
  type = code;
  ctx.callbackResult = 0;
  uint64_t measured = SignatureTable[row].sizeRule(ctx, sector, length);
  // A header may claim any length; the file cannot go on past the medium.
  const uint64_t left = BytesLeftInSource(ctx);
  if (measured > left) measured = left;
  size = measured;
  return ctx.callbackResult == kCancelCode ? kCancelCode : kOk;
}

}  // namespace aq
