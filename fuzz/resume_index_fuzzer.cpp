// libFuzzer target: the resume index. The input is written as the "config"
// file of a scan-log folder at a fixed place under /dev/shm (fixed so that
// seeds can name its folders and image), then loaded and asked every look-up
// the scans make, changed, saved and loaded again. Two log folders live
// inside the scan-log folder and one beside it; whatever the file says,
// nothing outside the scan-log folder may be deleted, the image is only
// read, and a saved index loads back as it was.
#include <sys/stat.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/scan_resume_index.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = "/dev/shm/aq-fuzz-resume";
const fs::path kLogs = kRoot / "ScanLog";
const fs::path kOutside = kRoot / "outside";
const fs::path kImage = kRoot / "image.img";
// The image's write time: 2023-11-14 22:13:20 UTC.
constexpr time_t kImageTime = 1700000000;

void WriteFile(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!f) std::abort();
}

void Prepare(const uint8_t* data, size_t size) {
  fs::remove_all(kLogs);
  fs::remove_all(kOutside);
  fs::create_directories(kLogs / "1");
  fs::create_directories(kLogs / "2");
  fs::create_directories(kOutside);
  const uint8_t log[] = "log";
  WriteFile(kLogs / "1" / "Fast_0_2024101 9", log, 3);
  WriteFile(kLogs / "2" / "Fast_0_2024101 9", log, 3);
  WriteFile(kOutside / "keep", log, 3);
  WriteFile(kLogs / "config", data, size);
  static bool imageMade = false;
  if (!imageMade) {
    const uint8_t sector[512] = {};
    WriteFile(kImage, sector, sizeof sector);
    const utimbuf times{kImageTime, kImageTime};
    if (utime(kImage.c_str(), &times) != 0) std::abort();
    imageMade = true;
    std::atexit([] { fs::remove_all(kRoot); });
  }
}

bool Same(const aq::ResumeRecord& a, const aq::ResumeRecord& b) {
  for (int i = 0; i < 5; ++i) {
    if (a.progress[i] != b.progress[i]) return false;
  }
  return a.driveNumber == b.driveNumber && a.firstSector == b.firstSector && a.sectorCount == b.sectorCount &&
         a.volumeFreeBytes == b.volumeFreeBytes && a.imageWriteTime == b.imageWriteTime &&
         a.imagePath == b.imagePath && a.logFolder == b.logFolder;
}

void CheckUntouched() {
  struct stat st;
  if (!fs::exists(kOutside / "keep")) std::abort();
  if (stat(kImage.c_str(), &st) != 0 || st.st_size != 512 || st.st_mtime != kImageTime) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * aq::kResumeRecordBytes) return 0;
  Prepare(data, size);
  {
    aq::ScanResumeIndex index(kLogs);
    (void)index.Load();
    aq::ResumeRecord found;
    const aq::ResumeRecord first = index.records().empty() ? aq::ResumeRecord{} : index.records().front();
    (void)index.FindForImage(kImage, &found);
    (void)index.CurrentLogFolder();
    (void)index.FindForImageRange(kImage, first.firstSector, first.sectorCount, &found);
    (void)index.FindForDevice("", first.driveNumber, first.firstSector, first.sectorCount, &found);
    (void)index.FindForDevice(kRoot, first.driveNumber, first.firstSector, first.sectorCount, &found);
    (void)index.CurrentLogFolder();
    CheckUntouched();

    (void)index.HoldFolder(kLogs / "1");
    if (index.BeginNewScan() == 0) {
      const uint64_t progress[5] = {1, 2, 3, 4, 5};
      (void)index.StoreProgress("", 0, first.firstSector, first.sectorCount, progress, index.CurrentLogFolder(),
                                kImage);
    }
    index.ForgetRecord(kLogs / "1" / "");
    (void)index.RemoveByFolder(kLogs / "2" / "");
    CheckUntouched();

    // What is saved loads back the same.
    if (index.Save() == 0) {
      aq::ScanResumeIndex again(kLogs);
      if (again.Load() != 0) std::abort();
      if (again.folderCounter() != index.folderCounter() || again.records().size() != index.records().size()) {
        std::abort();
      }
      for (size_t i = 0; i < again.records().size(); ++i) {
        if (!Same(again.records()[i], index.records()[i])) std::abort();
      }
    }
  }
  CheckUntouched();
  return 0;
}
