#include "engine/scan_log_store.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <set>
#include <string_view>

#include "engine/scan_record_layout.h"
#include "engine/scan_resume_index.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace aq {
namespace {

constexpr size_t kRecordBytes = kStoredRecordBytes;
constexpr size_t kDirInfoBytes = kStoredDirInfoBytes;
constexpr size_t kNameBytes = sizeof(ScanRecord::name);
static_assert(ScanLogStore::kBufferBytes == ScanLogStore::kBufferRecords * kRecordBytes);

// A records file this large is never asked for "everything else": walking it
// for files outside the known types would list most of a damaged disk.
constexpr uint64_t kOtherLimitBytes = 134217728;  // 128 MiB

constexpr size_t kTextChunkBytes = 65536;
constexpr size_t kDirInfoChunkRecords = 240;

// Fields the streaming loops read straight from a chunk, without decoding
// the whole record.
constexpr size_t kOffIsFolder = offsetof(StoredScanRecord, isFolder);
constexpr size_t kOffContentOk = offsetof(StoredScanRecord, contentOk);
constexpr size_t kOffRecordIndex = offsetof(StoredScanRecord, recordIndex);
constexpr size_t kOffId = offsetof(StoredScanRecord, id);
constexpr size_t kOffName = offsetof(StoredScanRecord, name);

int32_t Le32At(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The hole rule of IsStoredRecord, on the stored bytes.
bool IsHole(const uint8_t* bytes) { return Le32At(bytes + kOffRecordIndex) == 0; }

// Writes "." + the lower-case extension of name into needle (room for
// kNameBytes + 1 bytes) and returns its length; 0 when the name has no
// extension (no ".", or nothing after the last one).
size_t ExtensionNeedle(const char* name, size_t nameLen, char* needle) {
  const void* dot = memrchr(name, '.', nameLen);
  if (!dot) return 0;
  const char* ext = static_cast<const char*>(dot) + 1;
  const size_t extLen = static_cast<size_t>(name + nameLen - ext);
  if (extLen == 0) return 0;
  needle[0] = '.';
  for (size_t i = 0; i < extLen; ++i) {
    const char c = ext[i];
    needle[i + 1] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return extLen + 1;
}

// Bytes of the next chunk of a records file streamed from offset: up to 200
// records, and only whole ones.
size_t ChunkBytes(uint64_t size, uint64_t offset) {
  const uint64_t whole = (size - offset) / kRecordBytes * kRecordBytes;
  return static_cast<size_t>(std::min<uint64_t>(ScanLogStore::kBufferBytes, whole));
}

bool Contains(std::string_view haystack, const char* needle, size_t len) {
  return haystack.find(std::string_view(needle, len)) != std::string_view::npos;
}

// Files whose content did not match their picture extension are hidden from
// every list: they are almost always overwritten pictures that would not open.
bool IsUnverifiedPhoto(int32_t contentOk, const char* name) {
  if (contentOk != 0) return false;
  char needle[kNameBytes + 1];
  const size_t len = ExtensionNeedle(name, strnlen(name, kNameBytes - 1), needle);
  return len != 0 && Contains(ImageTypeList, needle, len);
}

// Answers, for one extension needle, whether it occurs inside the pattern
// list, the list of all known types and the picture list. The answer depends
// on the needle alone, so short needles are remembered in a small hash table:
// a records file holds few distinct extensions, and the substring searches
// then run once per extension rather than once per record.
class ExtensionMatcher {
 public:
  enum : uint8_t { kInPatterns = 1, kInAllTypes = 2, kInImages = 4 };

  explicit ExtensionMatcher(std::string_view patterns) : patterns_(patterns), slots_(kSlots) {}

  uint8_t Flags(const char* needle, size_t len) {
    if (len > 16) return Compute(needle, len);
    uint64_t w[2] = {0, 0};
    std::memcpy(w, needle, len);
    uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^ len;
    h ^= h >> 31;
    size_t i = static_cast<size_t>(h) & (kSlots - 1);
    for (int probe = 0; probe < 8; ++probe, i = (i + 1) & (kSlots - 1)) {
      Slot& s = slots_[i];
      if (s.len == 0) {
        if (used_ >= kSlots / 2) break;
        s = Slot{w[0], w[1], static_cast<uint8_t>(len), Compute(needle, len)};
        ++used_;
        return s.flags;
      }
      if (s.len == len && s.a == w[0] && s.b == w[1]) return s.flags;
    }
    return Compute(needle, len);
  }

 private:
  static constexpr size_t kSlots = 2048;
  struct Slot {
    uint64_t a = 0, b = 0;
    uint8_t len = 0;  // 0: free (a needle is at least 2 bytes)
    uint8_t flags = 0;
  };

  uint8_t Compute(const char* needle, size_t len) const {
    uint8_t f = 0;
    if (Contains(patterns_, needle, len)) f |= kInPatterns;
    if (Contains(AllTypesList(), needle, len)) f |= kInAllTypes;
    if (Contains(ImageTypeList, needle, len)) f |= kInImages;
    return f;
  }

  std::string_view patterns_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Reads the relation text piece by piece: " | KEY - [i,j,k]" per key. The text
// may be cut short or damaged anywhere; an entry counts only once its "]" has
// been seen, a malformed entry is dropped and parsing goes on at the next
// " | ". Numbers are checked for overflow as they are read, indices that name
// no record of the file are dropped, and the number of kept indices is capped,
// so a hostile file costs no more memory than a sound one of the same log.
class RelationTextParser {
 public:
  RelationTextParser(std::map<RelationKey, std::vector<int32_t>>& out, int32_t maxIndex, uint64_t budget)
      : out_(out), maxIndex_(maxIndex), budget_(budget) {}

  void Feed(const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i) Step(text[i]);
  }

 private:
  enum class State { kSeekBar, kKeyFirst, kKey, kSeekBracket, kIndexStart, kIndexSign, kIndexDigits };

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Matches one of the 3-character markers " | " and "- [". Neither has a
  // proper prefix that is also a suffix, so on a mismatch only the current
  // character can start a new match.
  static bool Match(const char* marker, int& matched, char c) {
    if (c == marker[matched]) {
      if (++matched == 3) {
        matched = 0;
        return true;
      }
      return false;
    }
    matched = (c == marker[0]) ? 1 : 0;
    return false;
  }

  void Step(char c) {
    switch (state_) {
      case State::kSeekBar:
        if (Match(" | ", matched_, c)) state_ = State::kKeyFirst;
        return;
      case State::kKeyFirst:
        if (!IsDigit(c)) return Malformed(c);
        key_ = static_cast<uint64_t>(c - '0');
        state_ = State::kKey;
        return;
      case State::kKey:
        if (IsDigit(c)) {
          const uint64_t d = static_cast<uint64_t>(c - '0');
          if (key_ > (UINT64_MAX - d) / 10) return Malformed(c);
          key_ = key_ * 10 + d;
          return;
        }
        state_ = State::kSeekBracket;
        matched_ = 0;
        [[fallthrough]];
      case State::kSeekBracket:
        if (Match("- [", matched_, c)) {
          state_ = State::kIndexStart;
          list_.clear();
          afterComma_ = false;
        }
        return;
      case State::kIndexStart:
        if (c == ']' && !afterComma_) return Complete();
        negative_ = (c == '-');
        number_ = 0;
        if (negative_) {
          state_ = State::kIndexSign;
          return;
        }
        if (!IsDigit(c)) return Malformed(c);
        number_ = c - '0';
        state_ = State::kIndexDigits;
        return;
      case State::kIndexSign:
        if (!IsDigit(c)) return Malformed(c);
        number_ = c - '0';
        state_ = State::kIndexDigits;
        return;
      case State::kIndexDigits:
        if (IsDigit(c)) {
          number_ = number_ * 10 + (c - '0');
          if (number_ > INT32_MAX + int64_t{1}) return Malformed(c);
          return;
        }
        if (c != ',' && c != ']') return Malformed(c);
        Keep(negative_ ? -number_ : number_);
        if (c == ']') return Complete();
        afterComma_ = true;
        state_ = State::kIndexStart;
        return;
    }
  }

  void Keep(int64_t index) {
    if (index < 1 || index > maxIndex_) return;  // names no record of this log
    if (kept_ >= budget_) return;
    list_.push_back(static_cast<int32_t>(index));
    ++kept_;
  }

  void Complete() {
    // A key's entry replaces whatever the key held before.
    if (list_.empty()) {
      out_.erase(key_);
    } else {
      out_[key_] = std::move(list_);
    }
    list_ = {};
    state_ = State::kSeekBar;
    matched_ = 0;
  }

  // Drops the entry being read and looks for the next " | ", starting with c.
  void Malformed(char c) {
    list_.clear();
    state_ = State::kSeekBar;
    matched_ = 0;
    Step(c);
  }

  std::map<RelationKey, std::vector<int32_t>>& out_;
  const int64_t maxIndex_;
  const uint64_t budget_;
  uint64_t kept_ = 0;
  State state_ = State::kSeekBar;
  int matched_ = 0;
  uint64_t key_ = 0;
  int64_t number_ = 0;
  bool negative_ = false;
  bool afterComma_ = false;
  std::vector<int32_t> list_;
};

// Sorts records into list order (RecordLess). A record is 346 bytes, so the
// sort moves small keys instead: files before folders and the first sixteen
// lower-cased name bytes packed big-endian (a name's end reads as 0, which
// puts a name before its longer continuations, as RecordLess does); only
// keys that tie compare the full names. The records are then moved into
// place once, cycle by cycle.
void SortRecords(std::vector<ScanRecord>& records) {
  if (records.size() < 2) return;
  if (records.size() > UINT32_MAX) {
    std::sort(records.begin(), records.end(), RecordLess);
    return;
  }
  struct Key {
    uint64_t prefix[2];
    uint32_t index;
    uint32_t folder;
  };
  std::vector<Key> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const ScanRecord& r = records[i];
    Key& key = keys[i];
    bool ended = false;
    for (size_t w = 0; w < 2; ++w) {
      uint64_t part = 0;
      for (size_t k = 0; k < 8; ++k) {
        unsigned char c = ended ? 0 : static_cast<unsigned char>(r.name[w * 8 + k]);
        if (c == 0) ended = true;
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        part = (part << 8) | c;
      }
      key.prefix[w] = part;
    }
    key.index = static_cast<uint32_t>(i);
    key.folder = r.isFolder != 0 ? 1u : 0u;
  }
  std::sort(keys.begin(), keys.end(), [&records](const Key& a, const Key& b) {
    if (a.folder != b.folder) return a.folder < b.folder;
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    return RecordLess(records[a.index], records[b.index]);
  });
  // keys[i].index is the record that belongs at position i.
  std::vector<bool> placed(records.size(), false);
  for (size_t start = 0; start < records.size(); ++start) {
    if (placed[start] || keys[start].index == start) {
      placed[start] = true;
      continue;
    }
    const ScanRecord held = records[start];
    size_t at = start;
    while (keys[at].index != start) {
      records[at] = records[keys[at].index];
      placed[at] = true;
      at = keys[at].index;
    }
    records[at] = held;
    placed[at] = true;
  }
}

}  // namespace

ScanLogStore::ScanLogStore() = default;

ScanLogStore::~ScanLogStore() { Reset(); }

void ScanLogStore::Reset() {
  // Closing: there is no caller left to report a failed write to.
  if (IsOpen()) (void)Flush();
  records_.Close();
  relation_.Close();
  dirInfo_.Close();
  buffer_.reset();
  encoded_.reset();
  buffered_ = 0;
  counter_ = 0;
  totalBytes_ = 0;
  baseRecords_ = 0;
  bufferFirstIndex_ = 1;
  relationsDirty_ = dirInfosDirty_ = false;
  recordsPath_.clear();
  relationPath_.clear();
  dirInfoPath_.clear();
  relations_.clear();
  dirInfos_.clear();
  pathIndexStale_ = true;
  pathKeys_.clear();
  keyOrdinalOfIndex_.clear();
  firstDirInfoOfId_.clear();
}

int ScanLogStore::Open(const ScanResumeIndex& index, const std::string& baseName) {
  return OpenIn(index.CurrentLogFolder(), baseName);
}

int ScanLogStore::OpenIn(const std::filesystem::path& folder, const std::string& baseName) {
  Reset();
  // The name of a log to resume comes from a folder listing; it must stay one
  // file name inside the scan's folder.
  if (baseName.empty() || baseName == "." || baseName == ".." || baseName.find('/') != std::string::npos ||
      baseName.find('\0') != std::string::npos) {
    return kErrInvalidParameter;
  }
  if (int rc = CreateFolders(folder)) return rc;

  try {
    recordsPath_ = folder / baseName;
    relationPath_ = folder / (baseName + "_Relation");
    dirInfoPath_ = folder / (baseName + "_DirInfo");
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  const auto fail = [this](int rc) {
    records_.Close();
    relation_.Close();
    return rc;
  };
  if (int rc = records_.Open(recordsPath_, OpenMode::kOpenAlways)) return fail(rc);
  if (int rc = relation_.Open(relationPath_, OpenMode::kOpenAlways)) return fail(rc);
  uint64_t size = 0;
  if (int rc = records_.Size(size)) return fail(rc);

  // New records go after the whole records already there; a torn piece of a
  // record at the end is overwritten by the next one.
  const uint64_t whole = size / kRecordBytes;
  baseRecords_ = static_cast<uint32_t>(std::min<uint64_t>(whole, INT32_MAX - 1));
  bufferFirstIndex_ = static_cast<int32_t>(baseRecords_) + 1;
  if (int rc = records_.Seek(static_cast<int64_t>(uint64_t{baseRecords_} * kRecordBytes), SEEK_SET)) {
    return fail(rc);
  }

  LoadRelationFile();

  buffer_.reset(new (std::nothrow) ScanRecord[kBufferRecords]);
  encoded_.reset(new (std::nothrow) uint8_t[kBufferBytes]);
  if (!buffer_ || !encoded_) return fail(kErrNotEnoughMemory);

  if (dirInfo_.Open(dirInfoPath_, OpenMode::kOpenAlways) == kOk) LoadDirInfoFile();
  pathIndexStale_ = true;
  return kOk;
}

void ScanLogStore::LoadRelationFile() {
  uint64_t size = 0;
  if (relation_.Size(size) != kOk || size == 0) return;
  // Each record of the log is filed under one key; twice the records leaves
  // room for an engine that files some twice while bounding a hostile file.
  RelationTextParser parser(relations_, static_cast<int32_t>(baseRecords_), uint64_t{baseRecords_} * 2);
  try {
    std::vector<char> chunk(kTextChunkBytes);
    uint64_t offset = 0;
    while (offset < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - offset));
      size_t got = 0;
      if (relation_.ReadAt(offset, chunk.data(), want, got) != kOk || got == 0) break;
      parser.Feed(chunk.data(), got);
      offset += got;
    }
  } catch (const std::bad_alloc&) {
    relations_.clear();
  }
  // Reads give their own offset and writes seek first, checked.
  (void)relation_.Seek(0, SEEK_SET);
}

void ScanLogStore::LoadDirInfoFile() {
  uint64_t size = 0;
  if (dirInfo_.Size(size) != kOk) return;
  // Only whole records count, and a log never names more folders than it
  // holds records.
  const uint64_t count = std::min<uint64_t>(size / kDirInfoBytes, baseRecords_);
  try {
    std::vector<uint8_t> chunk(kDirInfoChunkRecords * kDirInfoBytes);
    for (uint64_t done = 0; done < count;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kDirInfoChunkRecords, count - done));
      size_t got = 0;
      if (dirInfo_.ReadAt(done * kDirInfoBytes, chunk.data(), n * kDirInfoBytes, got) != kOk) break;
      const size_t whole = got / kDirInfoBytes;
      for (size_t i = 0; i < whole; ++i) {
        DirInfoRecord d;
        DecodeDirInfo(chunk.data() + i * kDirInfoBytes, d);
        // A name for a record the file does not hold would attach to a
        // record appended later under the same index.
        if (d.recordIndex < 1 || static_cast<uint32_t>(d.recordIndex) > baseRecords_) continue;
        dirInfos_.push_back(d);
      }
      if (whole < n) break;
      done += n;
    }
  } catch (const std::bad_alloc&) {
    dirInfos_.clear();
  }
  // Reads give their own offset and writes seek first, checked.
  (void)dirInfo_.Seek(0, SEEK_SET);
}

ScanRecord* ScanLogStore::AppendRecord() {
  if (!buffer_ || !IsOpen() || uint64_t{baseRecords_} + counter_ >= INT32_MAX) {
    // Nothing can be stored; the caller still gets a slot to fill.
    scratch_ = ScanRecord{};
    return &scratch_;
  }
  if (buffered_ == kBufferRecords) (void)WriteBuffer();  // a failed write loses those records
  ScanRecord* slot = &buffer_[buffered_];
  *slot = ScanRecord{};
  ++buffered_;
  totalBytes_ += kRecordBytes;
  ++counter_;
  slot->recordIndex = LastRecordIndex();
  return slot;
}

void ScanLogStore::AddRelation(RelationKey key, int recordIndex, int folderId, const char* name) {
  try {
    relations_[key].push_back(recordIndex);
    relationsDirty_ = true;
    if (name) {
      DirInfoRecord d{};
      d.id = folderId;
      d.recordIndex = recordIndex;
      CopyToField(name, d.name, sizeof d.name);
      dirInfos_.push_back(d);
      dirInfosDirty_ = true;
    }
  } catch (const std::bad_alloc&) {
    // The relation is lost; the record itself is in the log.
  }
  pathIndexStale_ = true;
}

int ScanLogStore::WriteBuffer() {
  if (buffered_ == 0) return kOk;
  const size_t count = buffered_;
  for (size_t i = 0; i < count; ++i) EncodeRecord(buffer_[i], encoded_.get() + i * kRecordBytes);
  // Written at the position its first index names, so that records after a
  // lost write still sit where their indices say.
  const uint64_t offset = uint64_t(bufferFirstIndex_ - 1) * kRecordBytes;
  int rc = records_.Seek(static_cast<int64_t>(offset), SEEK_SET);
  if (rc == kOk) rc = records_.WriteAll(encoded_.get(), count * kRecordBytes);
  buffered_ = 0;
  bufferFirstIndex_ += static_cast<int32_t>(count);
  return rc;
}

int ScanLogStore::WriteRelationFile() {
  int rc = relation_.Seek(0, SEEK_SET);
  uint64_t length = 0;
  std::string text;
  const auto put = [&](bool last) {
    if (rc != kOk || (!last && text.size() < kTextChunkBytes)) return;
    rc = relation_.WriteAll(text.data(), text.size());
    length += text.size();
    text.clear();
  };
  try {
    text.reserve(kTextChunkBytes + 64);
    char num[24];
    for (const auto& [key, list] : relations_) {
      if (rc != kOk) break;
      text += " | ";
      text.append(num, std::to_chars(num, num + sizeof num, key).ptr);
      text += " - [";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) text += ',';
        text.append(num, std::to_chars(num, num + sizeof num, list[i]).ptr);
        put(false);
      }
      text += ']';
      put(false);
    }
    put(true);
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  if (rc != kOk) return rc;
  // A text loaded from a damaged file may have been longer than the one the
  // map gives now; what lay beyond must not be read back as relations.
  if (int t = relation_.Truncate(length)) return t;
  // The text is written; the next write seeks again, checked.
  (void)relation_.Seek(0, SEEK_SET);
  return kOk;
}

int ScanLogStore::WriteDirInfoFile() {
  if (!dirInfo_.IsOpen()) return kOk;  // the log keeps no folder names
  int rc = dirInfo_.Seek(0, SEEK_SET);
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kDirInfoChunkRecords * kDirInfoBytes]);
  if (!chunk) rc = kErrNotEnoughMemory;
  for (size_t done = 0; rc == kOk && done < dirInfos_.size();) {
    const size_t n = std::min(kDirInfoChunkRecords, dirInfos_.size() - done);
    for (size_t i = 0; i < n; ++i) EncodeDirInfo(dirInfos_[done + i], chunk.get() + i * kDirInfoBytes);
    rc = dirInfo_.WriteAll(chunk.get(), n * kDirInfoBytes);
    done += n;
  }
  if (rc == kOk) rc = dirInfo_.Truncate(dirInfos_.size() * kDirInfoBytes);
  // The names are written (rc says how); the next write seeks again.
  (void)dirInfo_.Seek(0, SEEK_SET);
  return rc;
}

int ScanLogStore::Flush() {
  if (!IsOpen()) return kOk;
  if (int rc = WriteBuffer()) return rc;
  if (relationsDirty_) {
    if (int rc = WriteRelationFile()) return rc;
    relationsDirty_ = false;
  }
  if (dirInfosDirty_) {
    if (int rc = WriteDirInfoFile()) return rc;
    dirInfosDirty_ = false;
  }
  return kOk;
}

ScanLogStore::Fetch ScanLogStore::FetchRecord(int32_t recordIndex, ScanRecord& out, int& error) {
  if (recordIndex < 1 || !IsOpen()) return Fetch::kMissing;
  if (recordIndex >= bufferFirstIndex_ && static_cast<size_t>(recordIndex - bufferFirstIndex_) < buffered_) {
    // Filled by an engine: its name may run to the end of the field.
    out = buffer_[size_t(recordIndex - bufferFirstIndex_)];
    out.name[kNameBytes - 1] = 0;
    return Fetch::kOk;
  }
  uint8_t bytes[kRecordBytes];
  size_t got = 0;
  if (int rc = records_.ReadAt(uint64_t(recordIndex - 1) * kRecordBytes, bytes, sizeof bytes, got)) {
    error = rc;
    return Fetch::kFailed;
  }
  if (got < kRecordBytes || IsHole(bytes)) return Fetch::kMissing;
  DecodeRecord(bytes, out);
  return Fetch::kOk;
}

int ScanLogStore::ReadRecord(int recordIndex, ScanRecord& out) {
  int error = 0;
  switch (FetchRecord(recordIndex, out, error)) {
    case Fetch::kOk: return kOk;
    case Fetch::kMissing: return kErrInvalidParameter;
    case Fetch::kFailed: break;
  }
  return error;
}

const std::vector<int32_t>* ScanLogStore::PickList(RelationKey key) const {
  if (key == 0) return relations_.empty() ? nullptr : &relations_.begin()->second;
  auto it = relations_.find(key);
  return it == relations_.end() ? nullptr : &it->second;
}

int ScanLogStore::ListChildren(RelationKey key, std::vector<ScanRecord>& out) {
  int result = kOk;
  if (const auto* list = PickList(key)) {
    try {
      ScanRecord rec;
      for (int32_t index : *list) {
        int error = 0;
        const Fetch f = FetchRecord(index, rec, error);
        if (f == Fetch::kFailed) {
          result = error;
          break;
        }
        if (f == Fetch::kMissing || IsUnverifiedPhoto(rec.contentOk, rec.name)) continue;
        out.push_back(rec);
      }
    } catch (const std::bad_alloc&) {
      result = kErrNotEnoughMemory;
    }
  }
  SortRecords(out);
  return result;
}

int ScanLogStore::CountFiles(RelationKey key, int* count) {
  if (!count) return kErrInvalidParameter;
  *count = 0;
  int result = kOk;
  int64_t files = 0;
  try {
    // Each key is counted once: two folder records with the same id at the
    // same level would otherwise count one subtree twice, and repeated ids
    // down a damaged tree would multiply the work at every level.
    std::set<RelationKey> seen;
    std::deque<RelationKey> queue{key == 0 && !relations_.empty() ? relations_.begin()->first : key};
    ScanRecord rec;
    while (!queue.empty()) {
      const RelationKey k = queue.front();
      queue.pop_front();
      if (!seen.insert(k).second) continue;
      const auto* list = PickList(k);
      if (!list) continue;
      for (int32_t index : *list) {
        int error = 0;
        const Fetch f = FetchRecord(index, rec, error);
        if (f == Fetch::kFailed) {
          result = error;
          break;
        }
        if (f == Fetch::kMissing) continue;
        if (rec.isFolder != 0) {
          queue.push_back(MakeRelationKey(RelationLevel(k) + 1, static_cast<uint32_t>(rec.id)));
        } else {
          ++files;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    result = kErrNotEnoughMemory;
  }
  *count = static_cast<int>(std::min<int64_t>(files, INT32_MAX));
  return result;
}

void ScanLogStore::BuildPathIndex() {
  pathKeys_.clear();
  keyOrdinalOfIndex_.clear();
  firstDirInfoOfId_.clear();
  // Every index a record of this log can have.
  const size_t limit = size_t{baseRecords_} + counter_;
  keyOrdinalOfIndex_.assign(limit + 1, 0);
  uint32_t ordinal = 0;
  for (const auto& [key, list] : relations_) {
    pathKeys_.push_back(key);
    ++ordinal;
    for (int32_t i : list) {
      if (i >= 1 && static_cast<size_t>(i) <= limit && keyOrdinalOfIndex_[i] == 0) keyOrdinalOfIndex_[i] = ordinal;
    }
  }
  for (size_t k = 0; k < dirInfos_.size(); ++k) firstDirInfoOfId_.try_emplace(dirInfos_[k].id, k);
  pathIndexStale_ = false;
}

int ScanLogStore::PathText(const ScanRecord* record, std::string& out) {
  out.clear();
  // Records that could not be written are missing from the path; the rest is still built.
  (void)Flush();
  std::vector<ScanRecord> folders;
  if (int rc = BuildPath(record, folders)) return rc;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    out += it->Name();
    out += '/';
  }
  return kOk;
}

int ScanLogStore::BuildPath(const ScanRecord* record, std::vector<ScanRecord>& out) {
  if (!record) return kErrInvalidParameter;
  try {
    if (pathIndexStale_) BuildPathIndex();
    // The ordinal (1-based, in key order) of the first key whose list holds index.
    const auto keyOrdinalOf = [this](int32_t index) -> uint32_t {
      if (index >= 1 && static_cast<size_t>(index) < keyOrdinalOfIndex_.size()) return keyOrdinalOfIndex_[index];
      uint32_t ordinal = 0;
      for (const auto& [key, list] : relations_) {
        ++ordinal;
        if (std::find(list.begin(), list.end(), index) != list.end()) return ordinal;
      }
      return 0;
    };
    // A damaged log can file a folder inside itself or inside its own
    // descendants; each folder is visited once.
    std::set<int32_t> visited{record->recordIndex};
    int32_t index = record->recordIndex;
    for (;;) {
      const uint32_t ordinal = keyOrdinalOf(index);
      if (ordinal <= 1) return kOk;  // not filed, or filed in the root
      const int32_t parentId = static_cast<int32_t>(RelationParent(pathKeys_[ordinal - 1]));
      ScanRecord folder{};
      auto named = firstDirInfoOfId_.find(parentId);
      if (named != firstDirInfoOfId_.end()) {
        const DirInfoRecord& d = dirInfos_[named->second];
        if (d.recordIndex == index) return kOk;
        folder.isFolder = 1;
        folder.id = d.id;
        folder.recordIndex = d.recordIndex;
        static_assert(sizeof folder.name == sizeof d.name);
        std::memcpy(folder.name, d.name, sizeof folder.name);
        folder.name[kNameBytes - 1] = 0;
      } else {
        if (int rc = FindFolderRecord(parentId, &folder)) return rc;
        if (folder.recordIndex == index) return kOk;
      }
      const int32_t folderIndex = folder.recordIndex;
      if (!visited.insert(folderIndex).second) return kOk;
      out.push_back(folder);
      index = folderIndex;
    }
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
}

int ScanLogStore::FindFolderRecord(int folderId, ScanRecord* out) {
  if (!out || !IsOpen()) return kErrInvalidParameter;
  File file;
  if (int rc = file.Open(recordsPath_, OpenMode::kRead)) return rc;
  uint64_t size = 0;
  if (int rc = file.Size(size)) return rc;
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kBufferBytes]);
  if (!chunk) return kErrNotEnoughMemory;
  for (uint64_t offset = 0; size - offset >= kRecordBytes;) {
    const size_t want = ChunkBytes(size, offset);
    size_t got = 0;
    if (int rc = file.ReadAt(offset, chunk.get(), want, got)) return rc;
    const size_t whole = got / kRecordBytes;
    for (size_t i = 0; i < whole; ++i) {
      const uint8_t* rec = chunk.get() + i * kRecordBytes;
      if (IsHole(rec) || Le32At(rec + kOffId) != folderId) continue;
      DecodeRecord(rec, *out);
      if (out->isFolder != 0) return kOk;
    }
    if (got < want) break;  // the file became shorter
    offset += got;
  }
  return kErrInvalidParameter;
}

int ScanLogStore::ListByPatterns(const char* patterns, std::vector<ScanRecord>& out) {
  if (!IsOpen()) return 0;
  const std::string_view pat = patterns ? patterns : "";
  // Records that could not be written are missing from the list; the file is still read.
  (void)Flush();
  bool other = pat.find(".other") != std::string_view::npos;
  // A recovery with no choice of types asked for every file: nothing is held
  // back by the rules that keep the file-type lists short and clean.
  const bool everyFile = pat.find(kEveryFilePattern) != std::string_view::npos;
  const bool unverified = everyFile || pat.find(kUnverifiedPattern) != std::string_view::npos;
  File file;
  if (file.Open(recordsPath_, OpenMode::kRead) != kOk) return 0;
  uint64_t size = 0;
  if (file.Size(size) != kOk) return 0;
  if (size >= kOtherLimitBytes && !everyFile) other = false;

  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kBufferBytes]);
  if (!chunk) return 0;
  // The list-progress callback's answer when it stopped the listing: a
  // stopped list must not be taken for a whole one.
  int stopAnswer = 0;
  try {
    // First pass: the positions of the matching records. Only then is room
    // made for them, once, and a second pass over the (cached) file copies
    // them: growing the list record by record would copy and fault in its
    // memory several times over, which costs more than reading the file twice.
    std::vector<uint64_t> hits;
    ExtensionMatcher matcher(pat);
    char needle[kNameBytes + 1];
    for (uint64_t offset = 0; size - offset >= kRecordBytes;) {
      const size_t want = ChunkBytes(size, offset);
      size_t got = 0;
      // A failed read ends the listing with what was found so far.
      if (file.ReadAt(offset, chunk.get(), want, got) != kOk) break;
      const size_t whole = got / kRecordBytes;
      const uint64_t first = offset / kRecordBytes;
      for (size_t i = 0; i < whole; ++i) {
        const uint8_t* rec = chunk.get() + i * kRecordBytes;
        if (Le32At(rec + kOffIsFolder) != 0 || IsHole(rec)) continue;
        if (everyFile) {
          hits.push_back(first + i);
          continue;
        }
        const char* name = reinterpret_cast<const char*>(rec + kOffName);
        const size_t len = ExtensionNeedle(name, strnlen(name, kNameBytes - 1), needle);
        bool match;
        if (len == 0) {
          match = other;
        } else {
          const uint8_t flags = matcher.Flags(needle, len);
          if (!unverified && (flags & ExtensionMatcher::kInImages) && Le32At(rec + kOffContentOk) == 0) continue;
          match = (flags & ExtensionMatcher::kInPatterns) || (other && !(flags & ExtensionMatcher::kInAllTypes));
        }
        if (match) hits.push_back(first + i);
      }
      offset += got;
      if (listCallback_) {
        if (const int answer = listCallback_(listUser_, static_cast<int>(offset * 100 / size), 0)) {
          stopAnswer = answer;
          break;
        }
      }
      if (got < want) break;  // the file became shorter
    }

    out.reserve(out.size() + hits.size());
    AdviseLargeFill(out.data() + out.size(), (out.capacity() - out.size()) * sizeof(ScanRecord));
    constexpr uint64_t kChunkRecords = kBufferBytes / kRecordBytes;
    for (size_t h = 0; h < hits.size();) {
      // The hits that share one chunk, read as one span.
      const uint64_t chunkEnd = (hits[h] / kChunkRecords + 1) * kChunkRecords;
      size_t last = h;
      while (last + 1 < hits.size() && hits[last + 1] < chunkEnd) ++last;
      const uint64_t from = hits[h];
      const size_t span = static_cast<size_t>(hits[last] - from + 1) * kRecordBytes;
      size_t got = 0;
      if (file.ReadAt(from * kRecordBytes, chunk.get(), span, got) != kOk || got < span) break;
      for (size_t k = h; k <= last; ++k) {
        ScanRecord r;
        DecodeRecord(chunk.get() + (hits[k] - from) * kRecordBytes, r);
        out.push_back(r);
      }
      h = last + 1;
    }
  } catch (const std::bad_alloc&) {
    // Keep what fitted.
  }
  SortRecords(out);
  return stopAnswer != 0 ? stopAnswer : 1;
}

std::string FormatLogBaseName(const char* prefix, uint64_t startSector, int year, int month, int day, int hour,
                              int minute) {
  char buf[260];
  std::snprintf(buf, sizeof buf, "%s%" PRIu64 "_%d%d%d%d%2d", prefix ? prefix : "", startSector, year, month, day,
                hour, minute);
  return buf;
}

}  // namespace aq
