#include "signature/file_type_recovery.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/recovered_file_writer.h"
#include "engine/scan_log_reader.h"
#include "engine/scan_resume_index.h"
#include "platform/block_device.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "signature/carve_state.h"
#include "signature/file_type_code.h"

namespace aq {
namespace {

constexpr size_t kPieceBytes = 65536;

// Types whose length comes from a header field: the length is trusted for
// the record but not for stepping, so the sectors inside are still examined.
bool MeasuredFromHeader(FileTypeCode type) {
  switch (type) {
    case kTypeDoc:
    case kTypeOle:
    case kTypeXls:
    case kTypePpt:
    case kTypeWav:
    case kTypeAvi:
    case kTypeWmv:
    case kTypeSwf:
    case kTypeBmp:
    case kTypeCab:
    case kTypeTtf:
    case kTypeIco:
      return true;
    default:
      return false;
  }
}

int Percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  return static_cast<int>(std::min<uint64_t>(100, done > UINT64_MAX / 100 ? done / (total / 100 + 1) : done * 100 / total));
}

// The preview target of an extension: a list is chosen when the extension
// occurs anywhere in its text ("ts" is found inside "*.mts").
enum class PreviewTarget { kOwnName, kVideo, kPicture, kMemory };

PreviewTarget TargetOf(const std::string& name) {
  std::string ext(NameExtension(name));
  ext = AsciiLower(ext);
  // Only a plain extension is looked up: an empty or odd one would match
  // list text that is no extension at all.
  const bool plain = !ext.empty() && std::all_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!plain) return PreviewTarget::kMemory;
  const auto in = [&ext](const char* list) { return std::string_view(list).find(ext) != std::string_view::npos; };
  if (in(PreviewDocumentTypeList)) return PreviewTarget::kOwnName;
  if (in(AudioTypeList) || in(VideoTypeList)) return PreviewTarget::kVideo;
  if (in(ImageTypeList)) return PreviewTarget::kPicture;
  return PreviewTarget::kMemory;
}

}  // namespace

CFileTypeRecovery::~CFileTypeRecovery() {
  log_.reset();
  ReleaseWorkBuffer();
  CarveState& state = TheCarveState();
  if (source_ && state.source == source_.get()) state.source = nullptr;
}

std::filesystem::path CFileTypeRecovery::LogPath() const { return log_ ? log_->RecordsPath() : std::filesystem::path(); }

int CFileTypeRecovery::CreateLog() {
  log_.reset();
  auto log = std::make_unique<ScanLogStore>();
  const LocalTime t = GetLocalTime();
  const std::string name = FormatLogBaseName("File_Type_", areaStart_, t.year, t.month, t.day, t.hour, t.minute);
  // A new log starts empty, even when a log of that name is left over.
  const std::filesystem::path folder = ScanResumeIndex::Instance().CurrentLogFolder();
  for (const char* suffix : {"", "_Relation", "_DirInfo"}) DeleteFileAt(folder / (name + suffix));
  if (int rc = log->Open(name)) return rc;
  log->SetListProgress(listCallback_, listUser_);
  log_ = std::move(log);
  return kOk;
}

int CFileTypeRecovery::ReopenLog(const std::string& logName) {
  log_.reset();
  auto log = std::make_unique<ScanLogStore>();
  if (int rc = log->Open(logName)) return rc;
  log->SetListProgress(listCallback_, listUser_);
  log_ = std::move(log);
  return kOk;
}

void CFileTypeRecovery::ReplaceSource(std::shared_ptr<SectorSource> source) {
  // The carving state must not keep pointing at a source that may go away
  // with this engine's hold on it.
  CarveState& state = TheCarveState();
  if (source_ && state.source == source_.get()) state.source = nullptr;
  source_ = std::move(source);
}

int CFileTypeRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                    uint64_t sectorCount, char16_t driveLetter) {
  log_.reset();
  driveLetter_ = driveLetter;
  ReplaceSource(std::move(source));
  if (!source_) return kErrInvalidHandle;
  const uint64_t total = source_->totalSectors;
  if (sectorCount == kWholeSource) {
    if (startSector > total) return kErrInvalidParameter;
    sectorCount = total - startSector;
  } else if (source_->origin.kind != SourceOrigin::Kind::kDrive &&
             (startSector > total || sectorCount > total - startSector)) {
    // A partition of an image file must lie inside the file; a drive's
    // range is read as far as the drive goes.
    return kErrInvalidParameter;
  }
  // The source's own sector size: records name its sectors.
  sectorSize_ = static_cast<int>(source_->bytesPerSector);
  // What the mounted volumes of the area hold back reaches the medium first.
  FlushSource(*source_, startSector, sectorCount);
  areaStart_ = startSector;
  areaSectors_ = sectorCount;
  return CreateLog();
}

int CFileTypeRecovery::ReopenOnSource(std::shared_ptr<SectorSource> source, int sectorSize,
                                      const std::string& logName, char16_t driveLetter) {
  driveLetter_ = driveLetter;
  sectorSize_ = sectorSize;
  ReplaceSource(std::move(source));
  if (!source_) return kErrInvalidHandle;
  return ReopenLog(logName);
}

int CFileTypeRecovery::OpenDeviceWithLog(int sectorSize, int driveNumber, const std::string& logName,
                                         char16_t driveLetter) {
  std::shared_ptr<SectorSource> source;
  if (int rc = OpenSharedDrive(driveNumber, source)) return rc;
  return ReopenOnSource(std::move(source), sectorSize, logName, driveLetter);
}

int CFileTypeRecovery::OpenImageWithLog(int sectorSize, const std::string& logName, char16_t driveLetter,
                                        const std::filesystem::path& imagePath) {
  std::shared_ptr<SectorSource> source;
  if (int rc = OpenSharedImage(imagePath, source)) return rc;
  return ReopenOnSource(std::move(source), sectorSize, logName, driveLetter);
}

int CFileTypeRecovery::SetCallbacks(ScanProgressCallback scan, FileProgressCallback file, void* user, int scale) {
  scanCallback_ = scan;
  fileCallback_ = file;
  user_ = user;
  scale_ = scale;
  CarveState& state = TheCarveState();
  state.progressCallback = scan;
  state.progressUser = user;
  state.progressScale = scale;
  return kOk;
}

int CFileTypeRecovery::CarveStep(int sectorSize, const uint8_t* sector, size_t byteCount, uint64_t absoluteSector,
                                 uint64_t sectorsDone, uint64_t totalSectors, int secondsLeft, SectorSource& source,
                                 uint64_t& sectorsToAdvance, uint64_t& filesFound) {
  sectorSize_ = sectorSize;
  char name[kCarvedNameBytes];
  FileTypeCode type = kTypeNone;
  uint64_t size = 0;
  const CarveProgress progress{sectorsDone, totalSectors, secondsLeft, filesFound};
  if (int rc = IdentifyAndMeasure(sector, byteCount, sectorSize, source, absoluteSector, progress, name, type, size)) {
    return rc;
  }
  if (log_) {
    ScanRecord* r = log_->AppendRecord();
    r->driveLetter = driveLetter_;
    r->source = kSourceFileType;
    r->isFolder = 0;
    r->deleted = 0;
    r->contentOk = 1;
    r->id = 0;
    r->clusterBytes = -1;
    r->created = r->accessed = r->modified = 0;
    r->size = size;
    r->dataStartSector = 0;
    r->entrySector = absoluteSector;
    r->volumeStartSector = 0;
    r->SetName(name);
    const int32_t index = r->recordIndex;
    log_->AddRelation(0, index, 0, nullptr);
  }
  const uint64_t ss = static_cast<uint64_t>(sectorSize > 0 ? sectorSize : 1);
  const uint64_t wholeFile = size / ss + (size % ss != 0 ? 1 : 0);
  sectorsToAdvance = MeasuredFromHeader(type) ? 1 : std::max<uint64_t>(1, wholeFile);
  ++filesFound;
  return kOk;
}

int CFileTypeRecovery::ListFolder(const ScanRecord* folder, int depth, std::vector<ScanRecord>& out) {
  if (!log_) return kOk;
  log_->Flush();
  if (folder || depth != 0) return kOk;  // carved records hold nothing
  const int rc = log_->ListChildren(MakeRelationKey(0, 0), out);
  std::stable_sort(out.begin(), out.end(), RecordLess);
  return rc;
}

int CFileTypeRecovery::CountFolderFiles(const ScanRecord* folder, int depth, int* count) {
  if (!count) return kErrInvalidParameter;
  *count = 0;
  if (!log_) return kOk;
  log_->Flush();
  if (!folder && depth == 0) *count = log_->LastRecordIndex();
  return kOk;
}

uint64_t CFileTypeRecovery::GetRecordCount() {
  return log_ ? static_cast<uint64_t>(std::max<int32_t>(0, log_->LastRecordIndex())) : 0;
}

int CFileTypeRecovery::SetListProgress(ListProgressCallback callback, void* user) {
  listCallback_ = callback;
  listUser_ = user;
  if (!log_) return kErrInvalidParameter;
  log_->SetListProgress(callback, user);
  return kOk;
}

int CFileTypeRecovery::ListByType(const char* patterns, std::vector<ScanRecord>& out) {
  if (!log_) return 0;
  return log_->ListByPatterns(patterns, out);
}

int CFileTypeRecovery::VisitRecords(const std::function<int(const ScanRecord&)>& visit) {
  if (!log_) return kErrInvalidHandle;
  if (int rc = log_->Flush()) return rc;
  return VisitRecordsFile(log_->RecordsPath(), visit);
}

int CFileTypeRecovery::ReadRecordBytes(const ScanRecord& record, uint64_t wanted,
                                       const std::function<int(const uint8_t*, size_t)>& sink) {
  const int ss = sectorSize_ > 0 && static_cast<size_t>(sectorSize_) <= kPieceBytes ? sectorSize_ : 512;
  const uint64_t sectorBytes = static_cast<uint64_t>(ss);
  // Not zeroed: every byte handed on was read first. Recovering many small
  // files would otherwise spend its time clearing this buffer.
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPieceBytes]);
  if (!piece) return kErrNotEnoughMemory;
  const uint64_t pieceSectors = kPieceBytes / sectorBytes;
  uint64_t sectorsLeft = wanted / sectorBytes + (wanted % sectorBytes != 0 ? 1 : 0);
  uint64_t sector = record.entrySector;
  while (sectorsLeft > 0) {
    // A record's size is clipped to the medium when it is carved; one from a
    // damaged log may still claim more. What the medium holds is handed on,
    // and the file is reported as not whole where the medium ends.
    if (sector >= source().totalSectors) return kErrFileCorrupt;
    const uint64_t n = std::min({pieceSectors, sectorsLeft, source().totalSectors - sector});
    int got = 0;
    const int rc = ReadSectors(static_cast<int>(n), source(), piece.get(), sector, ss, got);
    if (got > 0) {
      if (int answer = sink(piece.get(), static_cast<size_t>(got) * ss)) return answer;
    }
    if (rc != kOk) return rc;
    if (got <= 0) return kErrReadFault;
    sector += static_cast<uint64_t>(got);
    sectorsLeft -= static_cast<uint64_t>(got);
  }
  return kOk;
}

int CFileTypeRecovery::RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination,
                                     int baseDepth, RecoveryTarget* target) {
  const auto noChildren = [](const ScanRecord&, int, std::vector<ScanRecord>&) { return kOk; };
  // The frame cuts the last sector to the bytes the file still owes.
  const auto gather = [this](const ScanRecord& r, FileWriteFrame& frame) {
    return ReadRecordBytes(r, r.size, [&frame](const uint8_t* data, size_t len) { return frame.Write(data, len); });
  };
  return RecoverRecordTree(record, destination, baseDepth, fileCallback_, user_, noChildren, gather, target);
}

int CFileTypeRecovery::ExtractForPreview(const ScanRecord* record, std::filesystem::path& path, void* memory,
                                         unsigned* byteCount, ListProgressCallback callback, void* user) {
  if (!record) return kErrInvalidParameter;
  const std::string name = record->Name();
  const std::filesystem::path folder = ScanLogRoot();
  std::filesystem::path target;
  switch (TargetOf(name)) {
    case PreviewTarget::kOwnName: target = folder / MakeSafeName(name); break;
    case PreviewTarget::kVideo: target = folder / "tmp.avi"; break;
    case PreviewTarget::kPicture: target = folder / "tmp.jpg"; break;
    case PreviewTarget::kMemory: break;
  }
  const bool toFile = !target.empty();
  const unsigned capacity = byteCount ? *byteCount : 0;
  if (byteCount) *byteCount = 0;
  if (!toFile && (!memory || !byteCount)) return kErrInvalidParameter;

  File file;
  if (toFile) {
    CreateFolders(folder);
    DeleteFileAt(target);
    if (int rc = file.Open(target, OpenMode::kCreateRecovered)) {
      if (callback) callback(user, 100, rc);
      return rc;
    }
    path = target;
  }
  const uint64_t recordSize = record->size;  // packed field: copied, never bound
  const uint64_t wanted = toFile ? recordSize : std::min<uint64_t>(recordSize, capacity);
  uint64_t copied = 0;
  int result = kOk;
  const int rc = ReadRecordBytes(*record, wanted, [&](const uint8_t* data, size_t len) -> int {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, wanted - copied));
    if (toFile) {
      if (int w = file.WriteAll(data, n)) return w;
    } else {
      std::memcpy(static_cast<uint8_t*>(memory) + copied, data, n);
    }
    copied += n;
    if (callback) return callback(user, Percent(copied, wanted), toFile ? 0 : result);
    return 0;
  });
  result = rc;
  if (result > 0 && callback) callback(user, 100, result);
  if (toFile) {
    file.Close();
    if (result != kOk) DeleteFileAt(target);
  } else {
    *byteCount = static_cast<unsigned>(copied);
  }
  return result;
}

}  // namespace aq
