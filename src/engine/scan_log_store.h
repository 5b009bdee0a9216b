// The scan log of one engine: found records appended to a file the moment
// they are found, a relation file saying which records lie in which folder,
// and a folder-name file. Everything the user browses is read back from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_recovery_parse.h"
#include "engine/scan_record.h"
#include "platform/file.h"

namespace aq {

class ScanResumeIndex;

// Pattern-list entries that widen a type listing (see ListByPatterns).
inline constexpr const char* kEveryFilePattern = "*.*";
inline constexpr const char* kUnverifiedPattern = "*.unverified";

class ScanLogStore {
 public:
  static constexpr size_t kBufferRecords = 200;
  static constexpr size_t kBufferBytes = 69200;  // 200 stored records

  ScanLogStore();
  ~ScanLogStore();  // flushes and closes
  ScanLogStore(const ScanLogStore&) = delete;
  ScanLogStore& operator=(const ScanLogStore&) = delete;

  // Opens (creating when missing) baseName, baseName_Relation and
  // baseName_DirInfo in the current scan-log folder of index.
  [[nodiscard]] int Open(const ScanResumeIndex& index, const std::string& baseName);
  // The same in a given folder (created with its parents when missing).
  [[nodiscard]] int OpenIn(const std::filesystem::path& folder, const std::string& baseName);

  // The next free record slot, zero-filled; its recordIndex is already set
  // (the counter's new value, after the records of a reopened log). The
  // caller fills every other field.
  ScanRecord* AppendRecord();
  // Files recordIndex under key; with a name, also records the folder name.
  void AddRelation(RelationKey key, int recordIndex, int folderId, const char* name);
  [[nodiscard]] int Flush();

  [[nodiscard]] int ListChildren(RelationKey key, std::vector<ScanRecord>& out);
  [[nodiscard]] int CountFiles(RelationKey key, int* count);
  // Folder records from the record's parent up to the root, innermost first.
  [[nodiscard]] int BuildPath(const ScanRecord* record, std::vector<ScanRecord>& out);
  // The record's folder chain as text, outermost first, each name followed
  // by "/" (empty at the root); flushes first so that new records count.
  [[nodiscard]] int PathText(const ScanRecord* record, std::string& out);
  [[nodiscard]] int FindFolderRecord(int folderId, ScanRecord* out);
  // 1 when the records file could be read, 0 otherwise; a non-zero answer of the list-progress callback stops the
  // listing and is returned (what was found so far is in out). Two entries of the
  // list are no extensions: kEveryFilePattern lists every file record
  // (pictures whose content check failed and the "other" files of a large
  // log included), kUnverifiedPattern keeps pictures whose content check
  // failed in a list that otherwise follows the usual rules.
  [[nodiscard]] int ListByPatterns(const char* patterns, std::vector<ScanRecord>& out);
  // Reads record recordIndex (1-based) from the records file.
  [[nodiscard]] int ReadRecord(int recordIndex, ScanRecord& out);

  uint32_t RecordCount() const { return counter_; }
  // The recordIndex of the slot AppendRecord handed out last: its position in
  // the records file. Equals RecordCount() unless an existing log was reopened.
  int32_t LastRecordIndex() const { return static_cast<int32_t>(baseRecords_ + counter_); }
  void SetListProgress(ListProgressCallback callback, void* user) {
    listCallback_ = callback;
    listUser_ = user;
  }
  const std::filesystem::path& RecordsPath() const { return recordsPath_; }
  bool IsOpen() const { return records_.IsOpen(); }

 private:
  enum class Fetch { kOk, kMissing, kFailed };
  Fetch FetchRecord(int32_t recordIndex, ScanRecord& out, int& error);
  const std::vector<int32_t>* PickList(RelationKey key) const;
  int WriteBuffer();
  int WriteRelationFile();
  int WriteDirInfoFile();
  void LoadRelationFile();
  void LoadDirInfoFile();
  void BuildPathIndex();
  void Reset();

  // (implementation state: buffer, handles, relation map, folder names)
  // Records appended since the last write, and room for their stored bytes.
  std::unique_ptr<ScanRecord[]> buffer_;
  std::unique_ptr<uint8_t[]> encoded_;
  size_t buffered_ = 0;  // records in buffer_
  uint32_t counter_ = 0;
  uint64_t totalBytes_ = 0;
  // Whole records the records file held when it was opened: appended records
  // continue after them, so a record's index stays its position in the file.
  uint32_t baseRecords_ = 0;
  // Index of the first record in the write buffer.
  int32_t bufferFirstIndex_ = 1;
  bool relationsDirty_ = false, dirInfosDirty_ = false;
  File records_, relation_, dirInfo_;
  std::filesystem::path recordsPath_, relationPath_, dirInfoPath_;
  std::map<RelationKey, std::vector<int32_t>> relations_;
  std::vector<DirInfoRecord> dirInfos_;
  ListProgressCallback listCallback_ = nullptr;
  void* listUser_ = nullptr;
  // Handed out by AppendRecord when nothing can be stored (store not open).
  ScanRecord scratch_{};
  // Lookups for BuildPath, rebuilt after the relation map or folder names change:
  // the ordinal (+1) of the first key, in key order, whose list holds an index,
  // and the first folder name of each folder id.
  bool pathIndexStale_ = true;
  std::vector<RelationKey> pathKeys_;
  std::vector<uint32_t> keyOrdinalOfIndex_;
  std::map<int32_t, size_t> firstDirInfoOfId_;
};

// "<prefix>%lld_%d%d%d%d%2d": start sector, year, month, day, hour, minute
// right-aligned in two characters. Prefixes: "Fast_", "Pro_Fat_", "Pro_Ntfs_", "File_Type_".
std::string FormatLogBaseName(const char* prefix, uint64_t startSector, int year, int month, int day, int hour,
                              int minute);

}  // namespace aq
