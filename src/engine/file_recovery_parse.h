// The one interface every recovery engine implements. The workflow never
// touches a file system itself: it asks the factory for an engine and drives
// it open -> callbacks -> scan -> browse -> recover/preview -> delete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/sector_source.h"
#include "engine/scan_record.h"
#include "platform/errors.h"

namespace aq {

// Scan progress: shown as progress x scale / 100 percent. extra is the
// estimated seconds left (-1 while unknown); the deep scan passes sectors done,
// total sectors and files found as three 64-bit values split over the next six
// int arguments (low half first); the last argument is 0.
using ScanProgressCallback = int (*)(void* user, int progress, int scale, int extra, int, int, int, int, int, int, int);
// One file being written; every file that is not cancelled ends with a call
// whose progress is 100 and whose error is that file's result.
using FileProgressCallback = int (*)(void* user, int progress, int scale, int win32Error, const char* path);
// Type listings and preview extraction.
using ListProgressCallback = int (*)(void* user, int percent, int zero);

// A non-zero callback answer stops the running operation, which returns it;
// the shell answers kCancelCode (-9527) when the user pressed Stop.

class ScanResumeIndex;
class UnreadableAreas;

// Where a recovery may write, and where it wrote.
class DestinationFolderCache;

struct RecoveryTarget {
  // In: the folder the user chose. Nothing is made or written outside it,
  // and no link below it is followed (links in its own path are the user's
  // choice). Empty: the destination's parent folder.
  std::filesystem::path root;
  // Out: where the record ended up: the file's path (with "(n)" when its
  // name was taken, with ".partial" when only part of it could be read and
  // that part was kept), or the folder of a folder record. Empty when
  // nothing was kept.
  std::filesystem::path written;
  // In, optional: the folders below root opened by earlier records of the
  // same run, so that a recovery of many files opens each folder once.
  std::shared_ptr<DestinationFolderCache> folders;
  // In: written files, and folders written with their contents, get the
  // times their record holds (false: they keep the time of the recovery).
  bool keepRecordedTimes = true;
};

class IFileRecoveryParse {
 public:
  // Slot 0: open an image file; the drive letter (or image key) is only stored into records.
  [[nodiscard]] virtual int OpenImage(const std::filesystem::path& imagePath, char16_t driveLetter) {
    std::shared_ptr<SectorSource> source;
    if (int rc = OpenSharedImage(imagePath, source)) return rc;
    return OpenOnSource(std::move(source), 0, kWholeSource, driveLetter);
  }
  // Slot 1: open a range of absolute sectors on drive N.
  [[nodiscard]] virtual int OpenDevice(int driveNumber, uint64_t startSector, uint64_t sectorCount, char16_t driveLetter) {
    std::shared_ptr<SectorSource> source;
    if (int rc = OpenSharedDrive(driveNumber, source)) return rc;
    return OpenOnSource(std::move(source), startSector, sectorCount, driveLetter);
  }
  // Slot 2
  [[nodiscard]] virtual int SetCallbacks(ScanProgressCallback scan, FileProgressCallback file, void* user, int scale) = 0;
  // Slot 3: with a name, open that existing scan log; with null, scan.
  // Either needs the resume index (UseResumeIndex): without one the scan
  // fails with kErrNoResumeIndex.
  [[nodiscard]] virtual int Scan(const char* logName) = 0;
  // Slot 4: children of folder (null + depth 0: the root), sorted.
  [[nodiscard]] virtual int ListFolder(const ScanRecord* folder, int depth, std::vector<ScanRecord>& out) = 0;
  // Slot 5
  [[nodiscard]] virtual int CountFolderFiles(const ScanRecord* folder, int depth, int* count) = 0;
  // Slot 6
  virtual uint64_t GetRecordCount() = 0;
  // Slot 7: the folder chain, each name followed by "/", outermost first.
  [[nodiscard]] virtual int GetRecordPath(const ScanRecord* record, std::string& out) = 0;
  // Slot 8: write the file, or the folder with everything below it, to
  // destination. A taken name is never replaced: the file gets the first
  // free "name(n)"; target (optional) bounds where it may write and tells
  // where it wrote.
  [[nodiscard]] virtual int RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination, int baseDepth,
                            RecoveryTarget* target = nullptr) = 0;
  // Slot 9: next run of unallocated clusters at or after *sector (volume-relative); 1 when implemented.
  [[nodiscard]] virtual int NextFreeExtent(uint64_t* sector, uint64_t* sectorCount) = 0;
  // Slot 10
  [[nodiscard]] virtual int SetListProgress(ListProgressCallback callback, void* user) = 0;
  // Slot 11: file records whose extension matches; 1 when the log could be
  // read, 0 when its file could not be read, kErrNoScanLog before any
  // log is open. A non-zero answer of the list-progress callback stops the
  // listing, which then returns that answer (kCancelCode for Stop): a
  // stopped list is never taken for a whole one.
  [[nodiscard]] virtual int ListByType(const char* patterns, std::vector<ScanRecord>& out) = 0;
  // Slot 12
  [[nodiscard]] virtual int BuildAllocationMap() = 0;
  // Slot 13: a preview file (path in and out) or the first bytes in memory.
  [[nodiscard]] virtual int ExtractForPreview(const ScanRecord* record, std::filesystem::path& path, void* memory, unsigned* byteCount,
                                ListProgressCallback callback, void* user) = 0;
  // Slot 14
  virtual ~IFileRecoveryParse() = default;

  // Beyond the fourteen slots: the first bytes of a record into memory
  // (capacity in byteCount, bytes copied out), whatever its type, for the
  // picture thumbnails of the result page; the preview rules for files do
  // not apply and nothing is written. Engines without a log cannot.
  [[nodiscard]] virtual int ReadRecordStart(const ScanRecord* record, void* memory, unsigned* byteCount,
                                            ListProgressCallback callback, void* user) {
    (void)record, (void)memory, (void)callback, (void)user;
    if (byteCount) *byteCount = 0;
    return kErrNotSupported;
  }
  // A partition inside a whole-disk image file,
  // read at its absolute sectors of the image as a drive's partition is.
  [[nodiscard]] virtual int OpenImageRange(const std::filesystem::path& imagePath, uint64_t startSector, uint64_t sectorCount,
                             char16_t driveLetter) {
    std::shared_ptr<SectorSource> source;
    if (int rc = OpenSharedImage(imagePath, source)) return rc;
    return OpenOnSource(std::move(source), startSector, sectorCount, driveLetter);
  }
  // The open every other open comes down to: sectors [startSector,
  // startSector + sectorCount) of a source opened once and shared with the
  // other engines reading it (sectorCount kWholeSource: the whole source).
  // The engine keeps the source for as long as it lives.
  [[nodiscard]] virtual int OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                         uint64_t sectorCount, char16_t driveLetter) = 0;
  // Every record of the scan log in file order, without any filter (the
  // command line's full listing). A non-zero answer of visit stops the walk
  // and is returned.
  [[nodiscard]] virtual int VisitRecords(const std::function<int(const ScanRecord&)>& visit) {
    (void)visit;
    return kErrNotSupported;
  }
  // The resume index that says which numbered scan-log folder this engine's
  // logs go into (and, for the deep scan, which earlier scan of the source
  // it continues). The caller owns the index and keeps it alive for as long
  // as the engine; it is handed over before the open, because the deep scan
  // looks up its stored scan there. An engine without logs ignores it.
  virtual void UseResumeIndex(ScanResumeIndex& index) { (void)index; }
  // Where a scan that reads the medium front to back records the stretches
  // it could not read and passed over (null: nowhere). The caller owns the
  // areas and keeps them alive for as long as the engine; an engine that
  // reads no area ignores them.
  virtual void UseUnreadableAreas(UnreadableAreas* areas) { (void)areas; }
  // The folder records from the record's folder up to the root, innermost
  // first (empty at the root); kErrNotSupported for an engine without folders.
  [[nodiscard]] virtual int GetRecordFolders(const ScanRecord* record, std::vector<ScanRecord>& out) {
    (void)record;
    out.clear();
    return kErrNotSupported;
  }
  // Where the last RecoverRecord, Scan or ExtractForPreview that failed
  // met its failure, in the user's words: "MFT record 1234: run list",
  // "cluster 5678", "sector 8192". Empty when the last call succeeded or the
  // engine cannot tell; a front end shows it beside the error.
  virtual std::string LastFailurePlace() const { return {}; }
};

}  // namespace aq
