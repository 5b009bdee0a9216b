// The records every engine writes to its scan log and every list returns.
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
  kSourceFastExfat = 5,
  kSourceProExfat = 6,
};

// One found file or folder. Its stored form (346 bytes, in field order, no
// padding) is written and read by scan_record_layout.h alone.
struct ScanRecord {
  uint16_t driveLetter;        // letter or image key the engine was opened with
  int32_t source;              // RecordSource
  int32_t isFolder;            // non-zero for a folder
  int32_t deleted;             // deleted, or inside a deleted folder
  int32_t contentOk;           // files: first block matches the extension (or no check)
  int32_t recordIndex;         // 1-based position in the records file
  int32_t id;                  // identifier its own children are filed under
  int32_t clusterBytes;        // bytes per cluster of the volume
  uint64_t created;            // FILETIME
  uint64_t accessed;           // FILETIME
  uint64_t modified;           // FILETIME
  uint64_t size;               // bytes
  uint64_t dataStartSector;    // first sector of the data area, volume-relative
  uint64_t entrySector;        // absolute sector holding the directory entry
  uint64_t volumeStartSector;  // absolute start sector of the volume
  // UTF-8, NUL-terminated. A fixed field, not a string: a listing may hold
  // millions of records and must not allocate once per record.
  char name[260];

  std::string Name() const;
  void SetName(std::string_view text);
};

// One folder name of a scan log's "_DirInfo" file (stored as 268 bytes).
struct DirInfoRecord {
  int32_t id;           // the folder's identifier
  int32_t recordIndex;  // index of the folder's own ScanRecord
  char name[260];       // UTF-8, NUL-terminated
};

// A zero recordIndex marks bytes of a records file that never held a record
// (a hole left by a lost buffer write); every stored record has an index of
// 1 or more. Every reader of a log passes over holes.
inline bool IsStoredRecord(const ScanRecord& r) { return r.recordIndex != 0; }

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
