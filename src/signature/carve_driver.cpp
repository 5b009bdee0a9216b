/*
 * Carves an extent chunk by chunk. CarveExtent reads up to 64 KiB through the skip-ahead reader,
 * ClassifyChunk offers each sector that arrived first to the claim function and then to the
 * carver, and Report refreshes the time estimate and calls the progress callback after every
 * chunk. Begin must run before CarveExtent, since it sets the totals and starts the clock.
 * CarveWholeArea wires a driver to a carver's whole area.
 */
#include "signature/carve_driver.h"

#include <algorithm>
#include <new>

#include "platform/clock.h"
#include "platform/errors.h"

namespace aq {
namespace {

constexpr size_t kChunkBytes = 65536;

// These split 64-bit counts into the two 32-bit halves the callback takes as int arguments.
int Low(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }
int High(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v >> 32)); }

}  // namespace

CarveDriver::CarveDriver(CFileTypeRecovery& carver, SectorSource& source, int sectorSize,
                         UnreadableAreas* unreadable)
    : carver_(carver), source_(source), sectorSize_(sectorSize), reader_(source, sectorSize, unreadable) {}

void CarveDriver::Begin(uint64_t totalSectors, uint64_t sectorsDone, uint64_t filesFoundBefore) {
  totalSectors_ = totalSectors;
  sectorsDone_ = sectorsDone;
  filesBefore_ = filesFoundBefore;
  filesFound_ = filesFoundBefore;
  secondsLeft_ = -1;
  startTick_ = lastEstimateTick_ = TickCount();
}

int CarveDriver::Report() {
  const uint64_t now = TickCount();
  // The estimate is recomputed at most every kEstimateEveryMs. With 512-byte sectors, 1,000,000
  // sectors done in 100 s and 3,000,000 left, the rate is 5,120,000 bytes/s and 300 s are left; a
  // zero rate is raised to 1 to keep the division defined.
  if (now - lastEstimateTick_ >= kEstimateEveryMs) {
    lastEstimateTick_ = now;
    const uint64_t seconds = (now - startTick_) / 1000;
    const uint64_t ss = static_cast<uint64_t>(sectorSize_);
    uint64_t rate = seconds == 0 ? 0 : ss * sectorsDone_ / seconds;
    if (rate == 0) rate = 1;
    const uint64_t left = totalSectors_ > sectorsDone_ ? (totalSectors_ - sectorsDone_) * ss / rate : 0;
    secondsLeft_ = static_cast<int>(std::min<uint64_t>(left, INT32_MAX));
  }
  if (!callback_) return 0;
  const uint64_t files = fileCount_ ? fileCount_() : carver_.GetRecordCount() + filesBefore_;
  const uint64_t done = std::min(sectorsDone_, totalSectors_);
  uint64_t percent = 100;
  // When done * 100 would overflow, the total is divided by 100 instead.
  if (totalSectors_ > 0) percent = done <= UINT64_MAX / 100 ? done * 100 / totalSectors_ : done / (totalSectors_ / 100);
  return callback_(user_, static_cast<int>(percent) + 10, kScale, secondsLeft_, Low(sectorsDone_), High(sectorsDone_),
                   Low(totalSectors_), High(totalSectors_), Low(files), High(files), 0);
}

uint64_t CarveDriver::ClassifyChunk(const uint8_t* chunk, uint64_t sectors, uint64_t firstSector, bool& cancelled) {
  cancelled = false;
  const size_t ss = static_cast<size_t>(sectorSize_);
  const size_t chunkBytes = static_cast<size_t>(sectors) * ss;
  uint64_t i = 0;
  while (i < sectors) {
    const uint8_t* sector = chunk + static_cast<size_t>(i) * ss;
    const uint64_t absolute = firstSector + i;
    uint64_t step = 1;
    // A claimed sector is not carved and advances by one.
    if (!claim_ || !claim_(chunk, chunkBytes, static_cast<size_t>(i), absolute)) {
      uint64_t advance = 1;
      const int rc = carver_.CarveStep(sectorSize_, sector, ss, absolute, sectorsDone_ + i, totalSectors_,
                                       secondsLeft_, source_, advance, filesFound_);
      if (rc == kCancelCode) {
        // The file being measured is not recorded: the scan goes on (or
        // resumes) at this sector.
        cancelled = true;
        return i;
      }
      // Any other non-zero code leaves the step at 1; a carved file's advance may carry i past the
      // end of the chunk.
      if (rc == kOk) step = advance;
    }
    i += step;
  }
  return i;
}

int CarveDriver::CarveExtent(uint64_t firstSector, uint64_t sectorCount, uint64_t& position) {
  if (sectorSize_ <= 0 || static_cast<size_t>(sectorSize_) > kChunkBytes) return kErrInvalidParameter;
  // The chunk is allocated once per driver, and bad_alloc becomes an error code.
  if (chunk_.empty()) {
    try {
      chunk_.resize(kChunkBytes);
    } catch (const std::bad_alloc&) {
      return kErrNotEnoughMemory;
    }
  }
  const uint64_t chunkSectors = kChunkBytes / static_cast<uint64_t>(sectorSize_);
  while (position < sectorCount) {
    const uint64_t remaining = sectorCount - position;
    const uint64_t n = std::min(chunkSectors, remaining);
    const AreaPiece piece = reader_.Read(firstSector + position, n, firstSector + sectorCount, chunk_.data());
    // A bad stretch is passed over unexamined; the reader records it.
    uint64_t advance = piece.arrived + piece.unreadable;
    bool cancelled = false;
    if (piece.arrived > 0) {
      // Only the sectors that arrived are examined.
      const uint64_t reached = ClassifyChunk(chunk_.data(), piece.arrived, firstSector + position, cancelled);
      // On cancel, the position stops at the sector being examined, so a resumed scan examines it
      // again. Otherwise a file that runs past the chunk moves the next read beyond it.
      advance = cancelled ? reached : std::max(advance, reached);
    }
    // This is clamped to the extent: with 10 sectors remaining and a file reaching 50 sectors on,
    // the position grows by 10.
    position += std::min(advance, remaining);
    sectorsDone_ += std::min(advance, remaining);
    if (cancelled) return kCancelCode;
    // A non-zero progress answer ends the extent with the position kept for resuming.
    if (int answer = Report()) return answer;
  }
  return kOk;
}

int CarveWholeArea(CFileTypeRecovery& carver, ScanProgressCallback callback, void* user) {
  if (int rc = carver.BeginCarving()) return rc;
  // The unreadable areas are reset with this sector size before the driver starts recording into
  // them.
  if (UnreadableAreas* areas = carver.carveContext().unreadable) areas->Reset(static_cast<uint32_t>(carver.sectorSize()));
  CarveDriver driver(carver, carver.source(), carver.sectorSize(), carver.carveContext().unreadable);
  driver.SetProgress(callback, user);
  driver.Begin(carver.areaSectors());
  uint64_t position = 0;
  const int rc = driver.CarveExtent(carver.areaStart(), carver.areaSectors(), position);
  // The final 100 % report comes only after a completed carve.
  if (rc == kOk && callback) callback(user, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0);
  return rc;
}

}  // namespace aq
