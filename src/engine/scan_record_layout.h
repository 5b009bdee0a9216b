// The byte layout of scan-log records: the records file and the "_DirInfo"
// file are arrays of these, little-endian and without padding. Only the
// code that reads or writes those files needs it; everything else works on
// the plain ScanRecord and DirInfoRecord.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/scan_record.h"

namespace aq {

#pragma pack(push, 1)
// One found file or folder as stored: 346 bytes.
struct StoredScanRecord {
  uint16_t driveLetter;        // 0
  int32_t source;              // 2
  int32_t isFolder;            // 6
  int32_t deleted;             // 10
  int32_t contentOk;           // 14
  int32_t recordIndex;         // 18
  int32_t id;                  // 22
  int32_t clusterBytes;        // 26
  uint64_t created;            // 30
  uint64_t accessed;           // 38
  uint64_t modified;           // 46
  uint64_t size;               // 54
  uint64_t dataStartSector;    // 62
  uint64_t entrySector;        // 70
  uint64_t volumeStartSector;  // 78
  char name[260];              // 86
};

// One folder name as stored: 268 bytes.
struct StoredDirInfoRecord {
  int32_t id;           // 0
  int32_t recordIndex;  // 4
  char name[260];       // 8
};
#pragma pack(pop)

static_assert(sizeof(StoredScanRecord) == 346);
static_assert(offsetof(StoredScanRecord, driveLetter) == 0);
static_assert(offsetof(StoredScanRecord, source) == 2);
static_assert(offsetof(StoredScanRecord, isFolder) == 6);
static_assert(offsetof(StoredScanRecord, deleted) == 10);
static_assert(offsetof(StoredScanRecord, contentOk) == 14);
static_assert(offsetof(StoredScanRecord, recordIndex) == 18);
static_assert(offsetof(StoredScanRecord, id) == 22);
static_assert(offsetof(StoredScanRecord, clusterBytes) == 26);
static_assert(offsetof(StoredScanRecord, created) == 30);
static_assert(offsetof(StoredScanRecord, accessed) == 38);
static_assert(offsetof(StoredScanRecord, modified) == 46);
static_assert(offsetof(StoredScanRecord, size) == 54);
static_assert(offsetof(StoredScanRecord, dataStartSector) == 62);
static_assert(offsetof(StoredScanRecord, entrySector) == 70);
static_assert(offsetof(StoredScanRecord, volumeStartSector) == 78);
static_assert(offsetof(StoredScanRecord, name) == 86);
static_assert(sizeof(StoredDirInfoRecord) == 268);
static_assert(offsetof(StoredDirInfoRecord, id) == 0);
static_assert(offsetof(StoredDirInfoRecord, recordIndex) == 4);
static_assert(offsetof(StoredDirInfoRecord, name) == 8);
static_assert(sizeof(StoredScanRecord::name) == sizeof(ScanRecord::name));
static_assert(sizeof(StoredDirInfoRecord::name) == sizeof(DirInfoRecord::name));

inline constexpr size_t kStoredRecordBytes = sizeof(StoredScanRecord);
inline constexpr size_t kStoredDirInfoBytes = sizeof(StoredDirInfoRecord);

// Writes r's kStoredRecordBytes bytes to out.
void EncodeRecord(const ScanRecord& r, uint8_t* out);
// Reads a record from kStoredRecordBytes bytes. Every byte of a file may be
// damaged, so the name is cut to its field to keep it terminated.
void DecodeRecord(const uint8_t* bytes, ScanRecord& out);

void EncodeDirInfo(const DirInfoRecord& d, uint8_t* out);
// As DecodeRecord: the name comes back terminated.
void DecodeDirInfo(const uint8_t* bytes, DirInfoRecord& out);

}  // namespace aq
