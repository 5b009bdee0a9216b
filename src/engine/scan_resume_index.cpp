#include "engine/scan_resume_index.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "platform/block_device.h"
#include "platform/byte_view.h"
#include "platform/errors.h"
#include "platform/file_lock.h"
#include "platform/file.h"
#include "platform/text.h"

namespace aq {

namespace {

// Layout of one stored record (little-endian, zero-filled where unused).
constexpr size_t kOffDriveNumber = 0;  // 4 bytes, then 4 bytes of padding
constexpr size_t kOffFirstSector = 8;
constexpr size_t kOffSectorCount = 16;
constexpr size_t kOffProgress = 24;  // five u64
constexpr size_t kOffVolumeFree = 64;
constexpr size_t kOffImageTime = 72;
constexpr size_t kOffImagePath = 80;
constexpr size_t kOffLogFolder = 600;
constexpr size_t kPathUnits = 260;        // UTF-16 units per path field, NUL included
constexpr size_t kCounterBytes = 8;       // the folder counter before the records
static_assert(kOffLogFolder + kPathUnits * 2 == kResumeRecordBytes);

// One record per scanned partition or image is a handful in practice; the
// cap only keeps a damaged or hostile file from costing unbounded memory.
constexpr size_t kMaxRecords = 65536;
constexpr size_t kRecordsPerRead = 64;

const char kConfigName[] = "config";
const char kConfigTmpName[] = "config.tmp";
const char kConfigLockName[] = "config.lock";
// Inside each scan-log folder; the leading dot keeps it out of the log
// look-ups, which pass such names over.
const char kFolderLockName[] = ".lock";

// Folder numbers skipped because their folder exists: a lost or damaged
// index may point the counter at old folders, but never at this many.
constexpr uint64_t kMaxSkippedFolders = 100000;

// The UTF-16 text of a path field: up to the first NUL, never past the field.
std::u16string DecodePathField(const ByteView& rec, size_t off) {
  std::u16string s;
  for (size_t i = 0; i < kPathUnits; ++i) {
    char16_t u = static_cast<char16_t>(rec.le16(off + 2 * i));
    if (u == 0) break;
    s.push_back(u);
  }
  return s;
}

void EncodePathField(uint8_t* rec, size_t off, const std::u16string& s) {
  // Stored texts are checked to leave room for the NUL; a text read from a
  // field that had none is written back as it was, without one.
  size_t n = std::min(s.size(), kPathUnits);
  for (size_t i = 0; i < n; ++i) PutLe16(rec + off + 2 * i, static_cast<uint16_t>(s[i]));
}

ResumeRecord DecodeRecord(const ByteView& rec) {
  ResumeRecord r;
  r.driveNumber = static_cast<int32_t>(rec.le32(kOffDriveNumber));
  r.firstSector = rec.le64(kOffFirstSector);
  r.sectorCount = rec.le64(kOffSectorCount);
  for (size_t i = 0; i < 5; ++i) r.progress[i] = rec.le64(kOffProgress + 8 * i);
  r.volumeFreeBytes = rec.le64(kOffVolumeFree);
  r.imageWriteTime = rec.le64(kOffImageTime);
  r.imagePath = DecodePathField(rec, kOffImagePath);
  r.logFolder = DecodePathField(rec, kOffLogFolder);
  return r;
}

void EncodeRecord(const ResumeRecord& r, uint8_t* rec) {
  std::memset(rec, 0, kResumeRecordBytes);
  PutLe32(rec + kOffDriveNumber, static_cast<uint32_t>(r.driveNumber));
  PutLe64(rec + kOffFirstSector, r.firstSector);
  PutLe64(rec + kOffSectorCount, r.sectorCount);
  for (size_t i = 0; i < 5; ++i) PutLe64(rec + kOffProgress + 8 * i, r.progress[i]);
  PutLe64(rec + kOffVolumeFree, r.volumeFreeBytes);
  PutLe64(rec + kOffImageTime, r.imageWriteTime);
  EncodePathField(rec, kOffImagePath, r.imagePath);
  EncodePathField(rec, kOffLogFolder, r.logFolder);
}

// A path as the UTF-16 text a record stores. A path that is not valid UTF-8
// or does not fit its field with the NUL cannot be stored: a cut or
// substituted text would later name a different file or folder.
int PathToField(const std::filesystem::path& p, std::u16string& out) {
  const std::string& s = p.native();
  if (!IsValidUtf8(s)) return kErrNoUnicodeTranslation;
  out = Utf8ToUtf16(s);
  if (out.size() >= kPathUnits) return kErrFilenameTooLong;
  return kOk;
}

std::filesystem::path FieldToPath(const std::u16string& s) { return std::filesystem::path(Utf16ToUtf8(s)); }

char16_t FoldCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// The path without one trailing separator ("/x/5/" -> "/x/5"); "/" stays.
std::filesystem::path WithoutTrailingSeparator(const std::filesystem::path& p) {
  std::string s = p.native();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::filesystem::path(s);
}

// A folder path as compared between holds and deletions.
std::filesystem::path NormalFolder(const std::filesystem::path& p) {
  return WithoutTrailingSeparator(p.lexically_normal());
}

// True when p lies strictly below root, judged on the normalised text so
// that ".." cannot climb out.
bool IsStrictlyInside(const std::filesystem::path& p, const std::filesystem::path& root) {
  if (p.empty() || root.empty()) return false;
  std::filesystem::path np = WithoutTrailingSeparator(p.lexically_normal());
  std::filesystem::path nr = WithoutTrailingSeparator(root.lexically_normal());
  if (np.is_absolute() != nr.is_absolute()) return false;
  std::filesystem::path rel = np.lexically_relative(nr);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

uint64_t VolumeFreeBytesNow(const std::filesystem::path& mountPoint) {
  uint64_t free = 0;
  if (mountPoint.empty() || GetVolumeFreeBytes(mountPoint, free) != kOk) return 0;
  return free;
}

uint64_t ImageWriteTimeNow(const std::filesystem::path& imagePath) {
  // Read-only open: a scan source is never opened for writing, and a
  // read-only image must still give its real time, or a changed image
  // would match a record that stored 0.
  File f;
  uint64_t t = 0;
  if (f.Open(imagePath, OpenMode::kRead) != kOk || f.WriteTime(t) != kOk) return 0;
  return t;
}

}  // namespace

ScanResumeIndex::ScanResumeIndex(std::filesystem::path scanLogFolder) : folder_(std::move(scanLogFolder)) {}

int ScanResumeIndex::Load() {
  found_ = false;
  foundFolder_.clear();
  FileLock lock;
  const int rc = LockAndReread(lock, false);
  current_ = folderCounter_;
  return rc;
}

int ScanResumeIndex::LockAndReread(FileLock& lock, bool create) {
  std::error_code ec;
  if (create) {
    if (int rc = CreateFolders(folder_)) return rc;
  }
  if (std::filesystem::is_directory(folder_, ec)) {
    // Without the lock file (a read-only data home) the index is still
    // read; nothing can be written there anyway.
    (void)lock.Acquire(folder_ / kConfigLockName, true);
  }
  return ReadIndexFile();
}

int ScanResumeIndex::ReadIndexFile() {
  folderCounter_ = 0;
  records_.clear();

  const std::filesystem::path config = folder_ / kConfigName;
  const std::filesystem::path tmp = folder_ / kConfigTmpName;
  std::error_code ec;
  // A save cut off after the old file was deleted left only the new one.
  if (!std::filesystem::exists(std::filesystem::symlink_status(config, ec)) &&
      std::filesystem::is_regular_file(tmp, ec)) {
    // When the rename fails the index reads as empty, as a missing one does.
    (void)RenameFile(tmp, config);
  }

  if (!std::filesystem::is_regular_file(config, ec)) return kErrInvalidParameter;
  File f;
  if (f.Open(config, OpenMode::kRead) != kOk) return kErrInvalidParameter;
  uint64_t size = 0;
  if (f.Size(size) != kOk || size == 0) return kErrInvalidParameter;
  if (size < kCounterBytes) return kOk;

  uint8_t head[kCounterBytes];
  size_t got = 0;
  if (f.ReadAt(0, head, sizeof head, got) != kOk || got != sizeof head) return kErrReadFault;
  const uint64_t counter = ByteView(head, sizeof head).le64(0);

  const uint64_t recordCount = std::min<uint64_t>((size - kCounterBytes) / kResumeRecordBytes, kMaxRecords);
  std::vector<ResumeRecord> loaded;
  loaded.reserve(static_cast<size_t>(std::min<uint64_t>(recordCount, kRecordsPerRead)));
  std::vector<uint8_t> chunk(kResumeRecordBytes * kRecordsPerRead);
  uint64_t done = 0;
  while (done < recordCount) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(recordCount - done, kRecordsPerRead));
    const size_t want = n * kResumeRecordBytes;
    if (f.ReadAt(kCounterBytes + done * kResumeRecordBytes, chunk.data(), want, got) != kOk || got != want) {
      return kErrReadFault;  // the index stays empty
    }
    ByteView all(chunk.data(), want);
    for (size_t i = 0; i < n; ++i) loaded.push_back(DecodeRecord(all.sub(i * kResumeRecordBytes, kResumeRecordBytes)));
    done += n;
  }
  folderCounter_ = counter;
  records_ = std::move(loaded);
  return kOk;
}

template <class Match>
bool ScanResumeIndex::Find(Match match, ResumeRecord* out) {
  FileLock lock;
  found_ = false;
  // An index that cannot be read finds nothing, and is not written over.
  if (LockAndReread(lock, false) == kErrReadFault) return false;
  bool dropped = false;
  const ResumeRecord* r = match(&dropped);
  if (r && out) *out = *r;
  const bool hit = r != nullptr;
  if (dropped) WriteIndexFile();
  return hit;
}

bool ScanResumeIndex::FindForDevice(const std::filesystem::path& mountPoint, int driveNumber, uint64_t firstSector,
                                    uint64_t sectorCount, ResumeRecord* out) {
  return Find([&](bool* dropped) { return MatchDevice(mountPoint, driveNumber, firstSector, sectorCount, dropped); },
              out);
}

bool ScanResumeIndex::FindForImage(const std::filesystem::path& imagePath, ResumeRecord* out) {
  return Find([&](bool* dropped) { return MatchImage(imagePath, nullptr, nullptr, dropped); }, out);
}

bool ScanResumeIndex::FindForImageRange(const std::filesystem::path& imagePath, uint64_t firstSector,
                                        uint64_t sectorCount, ResumeRecord* out) {
  return Find([&](bool* dropped) { return MatchImage(imagePath, &firstSector, &sectorCount, dropped); }, out);
}

void ScanResumeIndex::ForgetRecord(const std::filesystem::path& folder) {
  found_ = false;
  std::u16string text;
  if (PathToField(folder, text) != kOk) return;
  FileLock lock;
  if (LockAndReread(lock, false) == kErrReadFault) return;
  const size_t before = records_.size();
  std::erase_if(records_, [&](const ResumeRecord& r) { return EqualsIgnoringCase(r.logFolder, text); });
  if (records_.size() != before) WriteIndexFile();
}

ResumeRecord* ScanResumeIndex::MatchDevice(const std::filesystem::path& mountPoint, int driveNumber,
                                           uint64_t firstSector, uint64_t sectorCount, bool* dropped) {
  const uint64_t freeNow = VolumeFreeBytesNow(mountPoint);
  auto it = std::find_if(records_.begin(), records_.end(), [&](const ResumeRecord& r) {
    return r.imagePath.empty() && r.driveNumber == driveNumber && r.firstSector == firstSector &&
           r.sectorCount == sectorCount;
  });
  return TakeOrDrop(it, it != records_.end() && it->volumeFreeBytes == freeNow, dropped);
}

ResumeRecord* ScanResumeIndex::MatchImage(const std::filesystem::path& imagePath, const uint64_t* firstSector,
                                          const uint64_t* sectorCount, bool* dropped) {
  std::u16string wanted;
  if (PathToField(imagePath, wanted) != kOk) {
    // No stored record can name a path that cannot be stored.
    found_ = false;
    return nullptr;
  }
  const uint64_t timeNow = ImageWriteTimeNow(imagePath);
  auto it = std::find_if(records_.begin(), records_.end(), [&](const ResumeRecord& r) {
    if (r.imagePath != wanted) return false;
    return !firstSector || (r.firstSector == *firstSector && r.sectorCount == *sectorCount);
  });
  return TakeOrDrop(it, it != records_.end() && it->imageWriteTime == timeNow, dropped);
}

ResumeRecord* ScanResumeIndex::TakeOrDrop(std::vector<ResumeRecord>::iterator it, bool unchanged, bool* dropped) {
  found_ = false;
  if (it == records_.end()) return nullptr;
  if (unchanged) {
    found_ = true;
    foundFolder_ = it->logFolder;
    return &*it;
  }
  // The volume or image changed since the scan stopped: its position no
  // longer means anything, so the record goes and its logs with it.
  const std::u16string folder = it->logFolder;
  records_.erase(it);
  if (dropped) *dropped = true;
  DeleteLogFolder(FieldToPath(folder));
  return nullptr;
}

std::filesystem::path ScanResumeIndex::CurrentLogFolder() const {
  if (found_) return FieldToPath(foundFolder_);
  return folder_ / std::to_string(current_) / "";
}

int ScanResumeIndex::BeginNewScan() {
  found_ = false;
  FileLock lock;
  const int readRc = LockAndReread(lock, true);
  if (readRc != kOk && readRc != kErrInvalidParameter && readRc != kErrReadFault) return readRc;
  // The counter only says where to start looking: a number whose folder
  // exists belongs to an earlier scan (its index may be lost or damaged),
  // and is passed over rather than emptied.
  uint64_t number = std::max(folderCounter_, current_);
  for (uint64_t tried = 0;; ++tried) {
    if (tried == kMaxSkippedFolders) return kErrAlreadyExists;
    number = number == UINT64_MAX ? 1 : number + 1;
    const std::filesystem::path candidate = folder_ / std::to_string(number);
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) break;
    if (ec) return ErrnoToError(ec.value());
  }
  current_ = number;
  folderCounter_ = number;
  // The folder made under the lock is what reserves the number; an index
  // that cannot be written only costs the counter.
  if (readRc != kErrReadFault) WriteIndexFile();
  return kOk;
}

int ScanResumeIndex::HoldFolder(const std::filesystem::path& folder) {
  const std::filesystem::path target = NormalFolder(folder);
  if (folderHold_.held() && heldFolder_ == target) return kOk;
  folderHold_.Release();
  heldFolder_.clear();
  if (!IsStrictlyInside(target, folder_)) return kErrAccessDenied;
  // Inside by its text is not enough: a link among the folders on the way
  // (planted in the scan-log folder) would lead the deletion elsewhere. The
  // folders it lies in, resolved, must still be inside the resolved
  // scan-log folder; the last part itself is removed as what it is.
  {
    std::error_code parentError, rootError;
    const std::filesystem::path realParent = std::filesystem::canonical(target.parent_path(), parentError);
    const std::filesystem::path realRoot = std::filesystem::canonical(folder_, rootError);
    if (parentError || rootError || !IsStrictlyInside(realParent / target.filename(), realRoot)) {
      return kErrAccessDenied;
    }
  }
  // Under the data home's lock, as deletions are: a folder is either
  // deleted before it is held or held before a deletion looks at it.
  FileLock lock;
  // Without the lock file (a read-only data home) the index is still read.
  if (std::error_code ec; std::filesystem::is_directory(folder_, ec)) (void)lock.Acquire(folder_ / kConfigLockName, true);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) return kErrPathNotFound;
  if (int rc = folderHold_.Acquire(target / kFolderLockName, false)) return rc;
  heldFolder_ = target;
  return kOk;
}

int ScanResumeIndex::StoreProgress(const std::filesystem::path& mountPoint, int driveNumber, uint64_t firstSector,
                                   uint64_t sectorCount, const uint64_t progress[5],
                                   const std::filesystem::path& logFolder, const std::filesystem::path& imagePath) {
  const bool isImage = !imagePath.empty();
  std::u16string imageText, folderText;
  if (isImage) {
    if (int rc = PathToField(imagePath, imageText)) return rc;
  }
  if (int rc = PathToField(logFolder, folderText)) return rc;

  FileLock lock;
  if (int rc = LockAndReread(lock, true); rc == kErrReadFault) return rc;
  const auto sameSource = [&](const ResumeRecord& r) {
    if (r.firstSector != firstSector || r.sectorCount != sectorCount) return false;
    return isImage ? r.imagePath == imageText : r.imagePath.empty() && r.driveNumber == driveNumber;
  };
  auto mine = std::find_if(records_.begin(), records_.end(), [&](const ResumeRecord& r) {
    return EqualsIgnoringCase(r.logFolder, folderText) && sameSource(r);
  });
  if (mine != records_.end()) {
    // The scan goes on in its folder: only the position moves.
    std::copy(progress, progress + 5, mine->progress);
  } else {
    // A new scan of the source: the position of another folder's scan (a
    // scan started afresh, or one run by another process at the same time)
    // must never be taken for this one's, so its record is given up.
    std::erase_if(records_, [&](const ResumeRecord& r) {
      return sameSource(r) || EqualsIgnoringCase(r.logFolder, folderText);
    });
    ResumeRecord r;
    r.logFolder = folderText;
    r.driveNumber = driveNumber;
    r.firstSector = firstSector;
    r.sectorCount = sectorCount;
    std::copy(progress, progress + 5, r.progress);
    if (isImage) {
      r.imagePath = imageText;
      r.imageWriteTime = ImageWriteTimeNow(imagePath);
    } else {
      r.volumeFreeBytes = VolumeFreeBytesNow(mountPoint);
    }
    records_.push_back(std::move(r));
  }
  return WriteIndexFile();
}

int ScanResumeIndex::RemoveByFolder(const std::filesystem::path& folder) {
  std::u16string text;
  if (PathToField(folder, text) == kOk) {
    FileLock lock;
    if (LockAndReread(lock, false) != kErrReadFault) {
      auto it = std::find_if(records_.begin(), records_.end(),
                             [&](const ResumeRecord& r) { return EqualsIgnoringCase(r.logFolder, text); });
      if (it != records_.end()) {
        records_.erase(it);
        WriteIndexFile();
      }
    }
  }
  return DeleteLogFolder(folder);
}

int ScanResumeIndex::DeleteLogFolder(const std::filesystem::path& folder) {
  const std::filesystem::path target = WithoutTrailingSeparator(folder);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return kOk;
  // Folder paths come from the index file as well as from this program; a
  // damaged or planted record must never make us delete outside our own
  // scan-log folder.
  if (!IsStrictlyInside(target, folder_)) return kErrAccessDenied;
  // Inside by its text is not enough: a link among the folders on the way
  // (planted in the scan-log folder) would lead the deletion elsewhere. The
  // folders it lies in, resolved, must still be inside the resolved
  // scan-log folder; the last part itself is removed as what it is.
  {
    std::error_code parentError, rootError;
    const std::filesystem::path realParent = std::filesystem::canonical(target.parent_path(), parentError);
    const std::filesystem::path realRoot = std::filesystem::canonical(folder_, rootError);
    if (parentError || rootError || !IsStrictlyInside(realParent / target.filename(), realRoot)) {
      return kErrAccessDenied;
    }
  }
  // A folder another scan is writing into or listing stays.
  if (folderHold_.held() && heldFolder_ == NormalFolder(target)) {
    folderHold_.Release();
    heldFolder_.clear();
  }
  if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ec))) {
    FileLock probe;
    if (probe.Acquire(target / kFolderLockName, false) == kErrSharingViolation) return kErrSharingViolation;
  }
  return DeleteFolderTree(target);
}

int ScanResumeIndex::Save() {
  if (int rc = CreateFolders(folder_)) return rc;
  FileLock lock;
  // Without the lock file the save still runs; a write that fails is reported.
  (void)lock.Acquire(folder_ / kConfigLockName, true);
  return WriteIndexFile();
}

int ScanResumeIndex::WriteIndexFile() {
  if (int rc = CreateFolders(folder_)) return rc;
  std::vector<uint8_t> bytes(kCounterBytes + records_.size() * kResumeRecordBytes);
  PutLe64(bytes.data(), folderCounter_);
  for (size_t i = 0; i < records_.size(); ++i) {
    EncodeRecord(records_[i], bytes.data() + kCounterBytes + i * kResumeRecordBytes);
  }
  return ReplaceFileDurably(folder_ / kConfigName, folder_ / kConfigTmpName, bytes);
}

}  // namespace aq
