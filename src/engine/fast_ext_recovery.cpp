#include "engine/fast_ext_recovery.h"

namespace aq {

int CFastExtRecovery::OpenImage(const std::filesystem::path& imagePath, char16_t) {
  if (source_.handle.IsOpen()) return 0;
  return OpenImageSource(imagePath, source_);
}

int CFastExtRecovery::OpenDevice(int driveNumber, uint64_t, uint64_t, char16_t) {
  if (source_.handle.IsOpen()) return 0;
  return OpenDriveSource(source_, driveNumber);
}

}  // namespace aq
