// The per-user index of resumable deep scans ("config" in the scan-log
// folder) and the counter of numbered scan-log folders every scan writes into.
//
// Several quarrendel processes may share one data home. Every look-up and
// change of the index takes the data home's lock ("config.lock" beside
// "config") and reads the file again first, so that no process's change is
// lost to another's; each scan gets a folder number of its own under that
// lock, and the folder is made before the lock is given up. A scan that
// writes into a stored folder holds that folder's own lock for as long as it
// uses it (HoldFolder), so that no second process writes into it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_lock.h"

namespace aq {

// One resumable scan; stored as 1120 bytes (see ScanResumeIndex::Save).
struct ResumeRecord {
  int32_t driveNumber = 0;      // 0
  uint64_t firstSector = 0;     // 8
  uint64_t sectorCount = 0;     // 16
  uint64_t progress[5] = {};    // 24: the deep scan's position
  uint64_t volumeFreeBytes = 0; // 64
  uint64_t imageWriteTime = 0;  // 72: FILETIME of the image file, 0 for a device
  std::u16string imagePath;     // 80: 260 UTF-16 units, NUL-terminated
  std::u16string logFolder;     // 600: 260 UTF-16 units, "<scan-log folder>/<number>/"
};

inline constexpr size_t kResumeRecordBytes = 1120;

class ScanResumeIndex {
 public:
  // An index over a given scan-log folder (the program's is ScanLogRoot()).
  // Starts empty; Load reads its file. The caller owns it and hands it to
  // the engines it builds (IFileRecoveryParse::UseResumeIndex); several
  // indexes over one folder share its file as processes do.
  explicit ScanResumeIndex(std::filesystem::path scanLogFolder);

  // Loads "config" (recovering "config.tmp" first); 0, 87 (missing or empty) or 30.
  [[nodiscard]] int Load();

  // The look-ups read the index file again first. mountPoint stands for the
  // drive letter: the volume whose free space identifies an unchanged device
  // (empty: no volume, free space 0).
  bool FindForDevice(const std::filesystem::path& mountPoint, int driveNumber, uint64_t firstSector,
                     uint64_t sectorCount, ResumeRecord* out);
  bool FindForImage(const std::filesystem::path& imagePath, ResumeRecord* out);
  // A range of an image (a partition of a whole-disk image, or the whole
  // image as 0 and its sector count): the path and the range must match, so
  // that two partitions of one image never continue each other's scan.
  bool FindForImageRange(const std::filesystem::path& imagePath, uint64_t firstSector, uint64_t sectorCount,
                         ResumeRecord* out);
  // Gives up the record of a scan-log folder without deleting its logs (a
  // scan the user chose to start afresh).
  void ForgetRecord(const std::filesystem::path& folder);
  // The found record's folder, else the folder of this process's scan,
  // "<scan-log folder>/<number>/".
  std::filesystem::path CurrentLogFolder() const;
  // Gives the next scan a folder of its own: the next number after the
  // counter whose folder does not exist yet, made under the data home's
  // lock. 0, or the error that kept the folder from being made.
  [[nodiscard]] int BeginNewScan();
  // Holds the lock of a scan-log folder (a ".lock" file inside it) until
  // another folder is held or the index goes; the folder already held is
  // kept. 32 when another process (or another index) holds it.
  [[nodiscard]] int HoldFolder(const std::filesystem::path& folder);
  // Stores the position of the scan whose logs are in logFolder. The record
  // of that folder gets the new position; a source has one record, so any
  // other record of the same source is given up (its logs stay).
  [[nodiscard]] int StoreProgress(const std::filesystem::path& mountPoint, int driveNumber, uint64_t firstSector,
                    uint64_t sectorCount, const uint64_t progress[5], const std::filesystem::path& logFolder,
                    const std::filesystem::path& imagePath);
  [[nodiscard]] int RemoveByFolder(const std::filesystem::path& folder);
  // Writes this object's records and counter as they are (under the lock).
  [[nodiscard]] int Save();

  const std::filesystem::path& scanLogFolder() const { return folder_; }
  uint64_t folderCounter() const { return folderCounter_; }
  const std::vector<ResumeRecord>& records() const { return records_; }
  bool found() const { return found_; }

 private:
  // Takes the data home's lock (making the scan-log folder when create is
  // true) and reads the index file again. 0, or the error that made the
  // file unreadable (the records are then left empty).
  int LockAndReread(FileLock& lock, bool create);
  int ReadIndexFile();
  int WriteIndexFile();
  // The lookups behind FindForDevice / FindForImage: set "found" and return
  // the matching record, or drop a stale match with its folder and return null.
  ResumeRecord* MatchDevice(const std::filesystem::path& mountPoint, int driveNumber, uint64_t firstSector,
                            uint64_t sectorCount, bool* dropped);
  ResumeRecord* MatchImage(const std::filesystem::path& imagePath, const uint64_t* firstSector,
                           const uint64_t* sectorCount, bool* dropped);
  ResumeRecord* TakeOrDrop(std::vector<ResumeRecord>::iterator it, bool unchanged, bool* dropped);
  // A look-up under the lock; the index is written back when it dropped a record.
  template <class Match>
  bool Find(Match match, ResumeRecord* out);
  // Deletes a scan-log folder tree (one trailing separator removed first);
  // only folders below the scan-log folder are ever deleted, and never one
  // that another scan holds.
  int DeleteLogFolder(const std::filesystem::path& folder);

  std::filesystem::path folder_;
  uint64_t folderCounter_ = 0;
  std::vector<ResumeRecord> records_;
  bool found_ = false;
  std::u16string foundFolder_;
  // The number of the folder this process's scan writes into.
  uint64_t current_ = 0;
  FileLock folderHold_;
  std::filesystem::path heldFolder_;
};

}  // namespace aq
