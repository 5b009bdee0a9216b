// The records every engine writes to its scan log and every list returns.
// Their byte layout is the scan-log file format, so it is fixed here and
// checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace aq {

// Which engine found a record (ScanRecord::source).
enum RecordSource : int32_t {
  kSourceFastNtfs = 0,
  kSourceFastFat = 1,
  kSourceProNtfs = 2,
  kSourceProFat = 3,
  kSourceFileType = 4,
};

#pragma pack(push, 1)
// One found file or folder: 346 bytes, little-endian, no padding.
struct ScanRecord {
  uint16_t driveLetter;        // 0: letter or image key the engine was opened with
  int32_t source;              // 2: RecordSource
  int32_t isFolder;            // 6: non-zero for a folder
  int32_t deleted;             // 10: deleted, or inside a deleted folder
  int32_t contentOk;           // 14: files: first block matches the extension (or no check)
  int32_t recordIndex;         // 18: 1-based position in the records file
  int32_t id;                  // 22: identifier its own children are filed under
  int32_t clusterBytes;        // 26: bytes per cluster of the volume
  uint64_t created;            // 30: FILETIME
  uint64_t accessed;           // 38: FILETIME
  uint64_t modified;           // 46: FILETIME
  uint64_t size;               // 54: bytes
  uint64_t dataStartSector;    // 62: first sector of the data area, volume-relative
  uint64_t entrySector;        // 70: absolute sector holding the directory entry
  uint64_t volumeStartSector;  // 78: absolute start sector of the volume
  char name[260];              // 86: UTF-8, NUL-terminated

  std::string Name() const;
  void SetName(std::string_view text);
};

// One folder name of a scan log's "_DirInfo" file: 268 bytes.
struct DirInfoRecord {
  int32_t id;           // 0: the folder's identifier
  int32_t recordIndex;  // 4: index of the folder's own ScanRecord
  char name[260];       // 8: UTF-8, NUL-terminated
};
#pragma pack(pop)

static_assert(sizeof(ScanRecord) == 346);
static_assert(offsetof(ScanRecord, driveLetter) == 0);
static_assert(offsetof(ScanRecord, source) == 2);
static_assert(offsetof(ScanRecord, isFolder) == 6);
static_assert(offsetof(ScanRecord, deleted) == 10);
static_assert(offsetof(ScanRecord, contentOk) == 14);
static_assert(offsetof(ScanRecord, recordIndex) == 18);
static_assert(offsetof(ScanRecord, id) == 22);
static_assert(offsetof(ScanRecord, clusterBytes) == 26);
static_assert(offsetof(ScanRecord, created) == 30);
static_assert(offsetof(ScanRecord, accessed) == 38);
static_assert(offsetof(ScanRecord, modified) == 46);
static_assert(offsetof(ScanRecord, size) == 54);
static_assert(offsetof(ScanRecord, dataStartSector) == 62);
static_assert(offsetof(ScanRecord, entrySector) == 70);
static_assert(offsetof(ScanRecord, volumeStartSector) == 78);
static_assert(offsetof(ScanRecord, name) == 86);
static_assert(sizeof(DirInfoRecord) == 268);
static_assert(offsetof(DirInfoRecord, id) == 0);
static_assert(offsetof(DirInfoRecord, recordIndex) == 4);
static_assert(offsetof(DirInfoRecord, name) == 8);

// A zero recordIndex marks bytes of a records file that never held a record
// (a hole left by a lost buffer write); every stored record has an index of
// 1 or more. Every reader of a log passes over holes.
inline bool IsStoredRecord(const ScanRecord& r) {
  const int32_t index = r.recordIndex;  // packed field: copied
  return index != 0;
}

// Folder key of the relation map: low 32 bits the parent folder's id, high
// 32 bits a level number the engine chooses.
using RelationKey = uint64_t;
inline constexpr RelationKey MakeRelationKey(uint32_t level, uint32_t parentId) {
  return (static_cast<uint64_t>(level) << 32) | parentId;
}
inline constexpr uint32_t RelationParent(RelationKey k) { return static_cast<uint32_t>(k); }
inline constexpr uint32_t RelationLevel(RelationKey k) { return static_cast<uint32_t>(k >> 32); }

// Extension lists: "*.ext" entries joined by "|". An extension belongs to a
// list when "." + the lower-case extension occurs anywhere inside its text.
extern const char* const ImageTypeList;
extern const char* const AudioTypeList;
extern const char* const DocumentTypeList;
extern const char* const VideoTypeList;
extern const char* const ArchiveTypeList;
extern const char* const PreviewDocumentTypeList;
// The five lists joined with "|": image, audio, document, video, archive.
const std::string& AllTypesList();

// The extension of a name: the text after its last ".", empty when none.
std::string_view NameExtension(std::string_view name);
// True when "." + lower-case ext occurs inside list (ext non-empty).
bool ExtensionInList(std::string_view ext, std::string_view list);

// Order of every returned list: files before folders, then names compared
// without regard to ASCII case.
bool RecordLess(const ScanRecord& a, const ScanRecord& b);

}  // namespace aq
