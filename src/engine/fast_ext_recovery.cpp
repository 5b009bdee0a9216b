#include "engine/fast_ext_recovery.h"

namespace aq {

int CFastExtRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t, uint64_t sectorCount, char16_t) {
  if (source_) return kOk;
  if (!source) return kErrInvalidHandle;
  // A partition inside an image file is not opened: only a whole image or a
  // range of a drive.
  if (source->origin.kind != SourceOrigin::Kind::kDrive && sectorCount != kWholeSource) return kErrNotSupported;
  source_ = std::move(source);
  return kOk;
}

}  // namespace aq
