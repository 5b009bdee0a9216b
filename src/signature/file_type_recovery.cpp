#include "signature/file_type_recovery.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/recovered_file_writer.h"
#include "engine/scan_log_reader.h"
#include "platform/block_device.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "signature/carve_context.h"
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

}  // namespace

// Carved names end in the catalogue's extension, which the preview lists
// are searched for anywhere in their text ("ts" inside "*.mts"), a document
// first.
CFileTypeRecovery::CFileTypeRecovery()
    : LogBackedEngine(Layout::kFlat, PreviewRules{PreviewRules::Precedence::kDocumentFirst,
                                                  PreviewRules::Match::kAnywhere}) {
  // A failure shows in BeginCarving; until then the engine can still list
  // and recover what an earlier scan found.
  (void)ctx_.AllocateWorkBuffer();
}

CFileTypeRecovery::~CFileTypeRecovery() { store_.reset(); }

int CFileTypeRecovery::BeginCarving() {
  if (int rc = ctx_.AllocateWorkBuffer()) return rc;
  ctx_.ForgetStreams();
  return kOk;
}

std::filesystem::path CFileTypeRecovery::LogPath() const {
  return store_ ? store_->RecordsPath() : std::filesystem::path();
}

int CFileTypeRecovery::CreateLog() {
  store_.reset();
  const LocalTime t = GetLocalTime();
  return StartFreshLog(FormatLogBaseName("File_Type_", areaStart_, t.year, t.month, t.day, t.hour, t.minute));
}

void CFileTypeRecovery::ReplaceSource(std::shared_ptr<SectorSource> source) {
  // The carving context must not keep pointing at a source that may go away
  // with this engine's hold on it.
  if (source_ && ctx_.source == source_.get()) ctx_.source = nullptr;
  source_ = std::move(source);
}

int CFileTypeRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                    uint64_t sectorCount, char16_t driveLetter) {
  store_.reset();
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
  (void)LogBackedEngine::SetCallbacks(scan, file, user, scale);  // only stores them
  ctx_.progressCallback = scan;
  ctx_.progressUser = user;
  ctx_.progressScale = scale;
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
  if (int rc =
          IdentifyAndMeasure(ctx_, sector, byteCount, sectorSize, source, absoluteSector, progress, name, type, size)) {
    return rc;
  }
  if (store_) {
    ScanRecord* r = store_->AppendRecord();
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
    store_->AddRelation(0, index, 0, nullptr);
  }
  const uint64_t ss = static_cast<uint64_t>(sectorSize > 0 ? sectorSize : 1);
  const uint64_t wholeFile = size / ss + (size % ss != 0 ? 1 : 0);
  sectorsToAdvance = MeasuredFromHeader(type) ? 1 : std::max<uint64_t>(1, wholeFile);
  ++filesFound;
  return kOk;
}

uint64_t CFileTypeRecovery::GetRecordCount() {
  return store_ ? static_cast<uint64_t>(std::max<int32_t>(0, store_->LastRecordIndex())) : 0;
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
    if (sector >= source().totalSectors) {
      SetFailurePlace(SectorPlace(sector));
      return kErrFileCorrupt;
    }
    const uint64_t n = std::min({pieceSectors, sectorsLeft, source().totalSectors - sector});
    int got = 0;
    const int rc = ReadSectors(static_cast<int>(n), source(), piece.get(), sector, ss, got);
    if (got > 0) {
      if (int answer = sink(piece.get(), static_cast<size_t>(got) * ss)) return answer;
    }
    if (rc != kOk || got <= 0) {
      // The first sector that could not be read.
      SetFailurePlace(SectorPlace(sector + static_cast<uint64_t>(std::max(got, 0))));
      return rc != kOk ? rc : kErrReadFault;
    }
    sector += static_cast<uint64_t>(got);
    sectorsLeft -= static_cast<uint64_t>(got);
  }
  return kOk;
}

int CFileTypeRecovery::RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination,
                                     int baseDepth, RecoveryTarget* target) {
  ClearFailurePlace();
  const auto noChildren = [](const ScanRecord&, int, std::vector<ScanRecord>&) { return kOk; };
  // The frame cuts the last sector to the bytes the file still owes.
  const auto gather = [this](const ScanRecord& r, FileWriteFrame& frame) {
    return ReadRecordBytes(r, r.size, [&frame](const uint8_t* data, size_t len) { return frame.Write(data, len); });
  };
  return RecoverRecordTree(record, destination, baseDepth, fileCallback_, user_, noChildren, gather, target);
}

int CFileTypeRecovery::ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) {
  return ReadRecordBytes(record, total, sink);
}

}  // namespace aq
