#include "session/professional_recovery.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <set>
#include <new>

#include "session/engine_factory.h"
#include "platform/file.h"
#include "engine/fat_entry_checks.h"
#include "engine/boot_area.h"
#include "engine/skip_ahead_reader.h"
#include "engine/unreadable_areas.h"
#include "exfat/professional_exfat_recovery.h"
#include "fat/professional_fat_recovery.h"
#include "ntfs/data_run.h"
#include "ntfs/file_record.h"
#include "ntfs/ntfs_geometry.h"
#include "ntfs/professional_ntfs_recovery.h"
#include "platform/errors.h"
#include "signature/carve_driver.h"
#include "signature/file_type_recovery.h"

namespace aq {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDirectoryFlag = 0x0002;  // file-record flags: a folder

// List order: files before folders, then names without regard to case; equal
// names keep the order the engines gave them.
void SortForListing(std::vector<ScanRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const ScanRecord& a, const ScanRecord& b) {
    const bool aFolder = a.isFolder != 0, bFolder = b.isFolder != 0;
    if (aFolder != bFolder) return !aFolder;
    return ::strcasecmp(a.name, b.name) < 0;
  });
}

// The first log file of folder whose name contains marker (names starting
// with a dot are skipped, and the relation and folder-name files of a log
// are not logs themselves).
std::string FindLog(const fs::path& folder, const char* marker) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (name.find(marker) == std::string::npos) continue;
    if (name.find("_Relation") != std::string::npos || name.find("_DirInfo") != std::string::npos) continue;
    names.push_back(name);
  }
  // Directory order is arbitrary; the first name in order is stable.
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// The $MFTs the NTFS engine has met, kept beside the logs: one absolute
// sector of a record 0 per 8 little-endian bytes. The engine learns a $MFT
// only from its record 0, so a continued scan hands these records to it
// again before reading on; otherwise the records after the stop would be
// placed in a volume guessed from their own position, at another start
// sector than the same volume's records before the stop. The name holds no
// log marker, so FindLog never takes it for a log.
constexpr const char* kMftSectorsFile = "MftSectors";
// What identified the device and its state when its scan began, as the text
// of medium_fingerprint.h.
constexpr const char* kMediumFile = "MediumIdentity";
// What the FAT engine holds unfinished when a scan stops (the layouts it
// inferred, sectors and names waiting for their place, folder names): the
// continued scan takes it back and ends as an uninterrupted one. Written by
// the engine; no log marker either.
constexpr const char* kFatStateFile = "FatScanState";
// The stretches of the medium the scan could not read so far: first sector
// and sector count, 8 little-endian bytes each, per area. A continued scan
// reports them with its own. No log marker either.
constexpr const char* kUnreadableFile = "UnreadableAreas";

void PutLe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void WriteSideFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  File file;
  if (file.Open(path, OpenMode::kCreateAlways) != kOk) return;
  // A side file is a hint for a continued scan; one that cannot be written is read back as missing.
  if (!bytes.empty()) (void)file.WriteAll(bytes.data(), bytes.size());
}

// At most limit bytes of a side file; empty when it cannot be read.
std::vector<uint8_t> ReadSideFile(const fs::path& path, size_t limit) {
  File file;
  std::vector<uint8_t> bytes;
  if (file.Open(path, OpenMode::kRead) != kOk) return bytes;
  bytes.resize(limit);
  size_t got = 0;
  if (file.ReadAt(0, bytes.data(), bytes.size(), got) != kOk) got = 0;
  bytes.resize(got);
  return bytes;
}

// An engine's ListByType answer that is none of its own (1: listed, 0: the
// log could not be read, kErrNoScanLog: no log): the list-progress
// callback's, which stopped the listing.
bool IsListStop(int rc) { return rc != 1 && rc != 0 && rc != kErrNoScanLog; }

std::string ExtensionOf(const ScanRecord& r) {
  const std::string name = r.Name();
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

CProfessionalRecovery::CProfessionalRecovery(int bootClass)
    : bootClass_(bootClass),
      fat_(std::make_unique<CProfessionalFatRecovery>()),
      exfat_(std::make_unique<CProfessionalExfatRecovery>()),
      ntfs_(std::make_unique<CProfessionalNtfsRecovery>()),
      carver_(std::make_unique<CFileTypeRecovery>()) {}

CProfessionalRecovery::~CProfessionalRecovery() = default;

void CProfessionalRecovery::UseResumeIndex(ScanResumeIndex& index) {
  index_ = &index;
  fat_->UseResumeIndex(index);
  exfat_->UseResumeIndex(index);
  ntfs_->UseResumeIndex(index);
  carver_->UseResumeIndex(index);
  if (fast_) fast_->UseResumeIndex(index);
}

void CProfessionalRecovery::UseUnreadableAreas(UnreadableAreas* areas) {
  unreadable_ = areas;
  carver_->UseUnreadableAreas(areas);
}

int CProfessionalRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                        uint64_t sectorCount, char16_t driveLetter) {
  source_.reset();
  if (!source || !source->IsOpen()) return kErrInvalidHandle;
  const SourceOrigin& origin = source->origin;
  const bool drive = origin.kind == SourceOrigin::Kind::kDrive;
  const uint64_t total = source->totalSectors;
  const bool whole = sectorCount == kWholeSource;
  if (whole && startSector > total) return kErrInvalidParameter;
  // A partition of an image file must lie inside the file; a drive's range
  // is read as far as the drive goes.
  if (!whole && !drive && (startSector > total || sectorCount > total - startSector)) return kErrInvalidParameter;
  source_ = std::move(source);
  // An image is always read in 512-byte sectors, a drive in its own.
  sectorSize_ = static_cast<int>(source_->bytesPerSector ? source_->bytesPerSector : 512);
  driveLetter_ = driveLetter;
  driveNumber_ = drive ? origin.driveNumber : kImageDriveNumber;
  imagePath_ = origin.kind == SourceOrigin::Kind::kImageFile ? origin.path : fs::path();
  inMemory_ = origin.kind == SourceOrigin::Kind::kMemory;
  wholeSource_ = whole;
  areaStart_ = startSector;
  areaSectors_ = whole ? total - startSector : sectorCount;
  resumeRecord_ = ResumeRecord{};
  resumeNote_.clear();
  identified_ = false;
  resume_ = false;
  if (!index_) {
    // Without an index no stored scan is looked up (and the scan fails).
  } else if (drive) {
    // A drive number is only a position in the list of disks, and no volume
    // is named for a range of a drive (its free space reads as 0): what the
    // medium is and the state it is in decide whether a stored scan of the
    // drive number and range is continued.
    identified_ = IdentifyMedium(*source_, startSector, sectorCount, identity_) == kOk;
    resume_ = index_->FindForDevice({}, driveNumber_, startSector, sectorCount, &resumeRecord_);
  } else if (!inMemory_) {
    // An image keeps the identity the index gives it: its path and write time.
    resume_ = index_->FindForImageRange(imagePath_, areaStart_, areaSectors_, &resumeRecord_);
  }
  CheckStoredScan();

  // The FAT engine's open result is not the deep engine's: the NTFS
  // engine's is (both open the same source).
  (void)fat_->OpenOnSource(source_, startSector, sectorCount, driveLetter);
  (void)exfat_->OpenOnSource(source_, startSector, sectorCount, driveLetter);
  const int ntfsRc = ntfs_->OpenOnSource(source_, startSector, sectorCount, driveLetter);
  // The fast engine of the volume there, from the class the factory found.
  if (bootClass_ < 0 && ReadBootClass(*source_, startSector, bootClass_) != kOk) bootClass_ = -1;
  fast_ = bootClass_ < 0 ? nullptr
                         : OpenEngineForClass(bootClass_, 0, source_, startSector, sectorCount, driveLetter, index_);
  if (fast_ && listCallback_) (void)fast_->SetListProgress(listCallback_, listUser_);  // only stored
  return ntfsRc;
}

int CProfessionalRecovery::SetCallbacks(ScanProgressCallback scan, FileProgressCallback file, void* user, int) {
  scanCallback_ = scan;
  fileCallback_ = file;
  user_ = user;
  // Callbacks are only stored: nothing here can fail.
  if (fast_) (void)fast_->SetCallbacks(scan, file, user, 9);
  (void)fat_->SetCallbacks(scan, file, user, kScale);
  (void)exfat_->SetCallbacks(scan, file, user, kScale);
  (void)ntfs_->SetCallbacks(scan, file, user, kScale);
  (void)carver_->SetCallbacks(scan, file, user, kScale);
  return kOk;
}

fs::path CProfessionalRecovery::StoredScanFolder() const {
  if (!resume_) return {};
  return fs::path(std::u16string(resumeRecord_.logFolder));
}

void CProfessionalRecovery::ForgetStoredScan() {
  resume_ = false;
  resumeNote_.clear();
}

void CProfessionalRecovery::CheckStoredScan() {
  if (!resume_) return;
  const fs::path folder = StoredScanFolder();
  resume_ = false;
  // Two processes must never write into one folder: the second starts afresh.
  const int held = index_->HoldFolder(folder);
  if (held == kErrSharingViolation) {
    resumeNote_ = "another scan is using the stored scan of this source; starting afresh in a new folder";
    return;
  }
  if (held != kOk) {
    resumeNote_ = "the stored scan of this source has no folder of logs; starting afresh";
    return;
  }
  if (imagePath_.empty()) {
    // The old position would be read as sector addresses on whatever the
    // drive holds now: only the same medium, unchanged, is continued.
    if (!identified_) {
      resumeNote_ = "the medium cannot be identified; starting afresh";
      return;
    }
    MediumIdentity stored;
    if (!ParseMediumIdentity(ReadSideFile(folder / kMediumFile, kMaxIdentityFileBytes + 1), stored)) {
      resumeNote_ = "the stored scan does not say which medium it read; starting afresh";
      return;
    }
    const std::string change = MediumChange(stored, identity_);
    if (!change.empty()) {
      resumeNote_ = "the medium changed since the stored scan (" + change + "); starting afresh";
      return;
    }
  }
  resume_ = true;
}

int CProfessionalRecovery::OpenLogs(bool resuming, const fs::path& folder) {
  const std::string carved = resuming ? FindLog(folder, "File_Type_") : std::string();
  int rc;
  if (!carved.empty()) {
    rc = carver_->ReopenOnSource(source_, sectorSize_, carved, driveLetter_);
  } else {
    rc = carver_->OpenOnSource(source_, areaStart_, wholeSource_ ? kWholeSource : areaSectors_, driveLetter_);
  }
  if (rc) return rc;
  (void)carver_->SetCallbacks(scanCallback_, fileCallback_, user_, kScale);  // only stored
  if (listCallback_) (void)carver_->SetListProgress(listCallback_, listUser_);

  const std::string fatLog = resuming ? FindLog(folder, "Pro_Fat_") : std::string();
  if (int fatRc = fat_->BeginScanLog(fatLog.empty() ? nullptr : fatLog.c_str(), folder,
                                     resuming ? folder / kFatStateFile : fs::path(), resumeRecord_.progress)) {
    return fatRc;
  }
  const std::string exfatLog = resuming ? FindLog(folder, "Pro_Exfat_") : std::string();
  if (int exfatRc = exfat_->BeginScanLog(exfatLog.empty() ? nullptr : exfatLog.c_str(), folder)) return exfatRc;
  // Without an exFAT boot sector (or its copy) there is no layout to read
  // old entry sets under: their sectors are then left to the others.
  (void)exfat_->PrepareScan();
  if (fast_ && bootClass_ == kBootExfat) {
    // The deleted-file engine has listed the sets of the folders it could
    // reach; the free space holds them again.
    std::set<std::pair<uint64_t, uint32_t>> known;
    (void)fast_->VisitRecords([&known](const ScanRecord& r) {
      known.emplace(r.entrySector, static_cast<uint32_t>(r.id));
      return 0;
    });
    exfat_->SetKnownSets(std::move(known));
  }
  const std::string ntfsLog = resuming ? FindLog(folder, "Pro_Ntfs_") : std::string();
  if (int ntfsRc = ntfs_->BeginScanLog(ntfsLog.empty() ? nullptr : ntfsLog.c_str(), folder)) return ntfsRc;
  // It takes the boot sector's layout when one is readable; without it the
  // scan finds the layouts from the directories it meets.
  (void)fat_->PrepareScan();
  if (resuming) {
    ReloadFoundVolumes(folder);
    ReloadUnreadableAreas(folder);
  }
  // The free space is carved in the carver's own context.
  carver_->carveContext().ForgetStreams();
  return kOk;
}

void CProfessionalRecovery::SaveFoundVolumes(const fs::path& folder) {
  std::vector<uint8_t> bytes;
  for (const auto& entry : ntfs_->knownMfts()) PutLe(bytes, entry.first, 8);
  WriteSideFile(folder / kMftSectorsFile, bytes);
}

void CProfessionalRecovery::SaveUnreadableAreas(const fs::path& folder) {
  if (!unreadable_) return;
  std::vector<uint8_t> bytes;
  for (const UnreadableAreas::Area& a : unreadable_->Areas()) {
    PutLe(bytes, a.firstSector, 8);
    PutLe(bytes, a.sectorCount, 8);
  }
  if (bytes.empty()) {
    (void)DeleteFileAt(folder / kUnreadableFile);  // none now: an old file is no longer true
    return;
  }
  WriteSideFile(folder / kUnreadableFile, bytes);
}

void CProfessionalRecovery::ReloadUnreadableAreas(const fs::path& folder) {
  if (!unreadable_) return;
  // The file may be damaged or planted: never more areas than the list
  // keeps, and only sectors inside this area.
  const std::vector<uint8_t> bytes = ReadSideFile(folder / kUnreadableFile, UnreadableAreas::kMaxAreas * 16);
  const uint64_t areaEnd = areaSectors_ > UINT64_MAX - areaStart_ ? UINT64_MAX : areaStart_ + areaSectors_;
  for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    const uint64_t first = GetLe(&bytes[at], 8);
    const uint64_t count = GetLe(&bytes[at + 8], 8);
    if (first < areaStart_ || first >= areaEnd || count == 0) continue;
    unreadable_->Add(first, std::min(count, areaEnd - first));
  }
}

void CProfessionalRecovery::ReloadFoundVolumes(const fs::path& folder) {
  // The file may be damaged or planted: never more entries than the engine
  // keeps, only places inside this area, and only records numbered 0, which
  // the NTFS engine registers and never lists as files.
  const std::vector<uint8_t> bytes =
      ReadSideFile(folder / kMftSectorsFile, CProfessionalNtfsRecovery::kMaxKnownMfts * 8);
  const size_t got = bytes.size();
  const int recordSize = sectorSize_ == 512 ? 1024 : sectorSize_;
  const int sectors = recordSize / sectorSize_;
  std::vector<uint8_t> record(static_cast<size_t>(recordSize));
  for (size_t at = 0; at + 8 <= got; at += 8) {
    const uint64_t sector = GetLe(&bytes[at], 8);
    if (sector < areaStart_ || sector - areaStart_ >= areaSectors_ ||
        areaSectors_ - (sector - areaStart_) < static_cast<uint64_t>(sectors)) {
      continue;
    }
    int read = 0;
    if (ReadSectors(sectors, Source(), record.data(), sector, sectorSize_, read) != kOk || read != sectors) continue;
    const std::span<const uint8_t> view(record);
    if (!CProfessionalNtfsRecovery::IsRecordCandidate(view, recordSize)) continue;
    const uint32_t number = static_cast<uint32_t>(record[44]) | static_cast<uint32_t>(record[45]) << 8 |
                            static_cast<uint32_t>(record[46]) << 16 | static_cast<uint32_t>(record[47]) << 24;
    if (number != 0) continue;
    try {
      (void)ntfs_->HandleFoundRecord(view, sector, 0, 0);
    } catch (const std::exception&) {
      // A damaged record, thrown or refused, costs its own registration only.
    }
  }
}

bool CProfessionalRecovery::Claim(const uint8_t* chunk, size_t chunkBytes, size_t index, uint64_t absoluteSector) {
  const size_t ss = static_cast<size_t>(sectorSize_);
  const size_t at = index * ss;
  if (at >= chunkBytes || chunkBytes - at < ss) return false;
  const uint8_t* sector = chunk + at;
  const size_t available = chunkBytes - at;
  try {
    if (exfat_->HasLayout() && ClaimExfatSector(chunk, chunkBytes, index, absoluteSector)) return true;
    const int recordSize = sectorSize_ == 512 ? 1024 : sectorSize_;
    if (CProfessionalNtfsRecovery::IsRecordCandidate(std::span<const uint8_t>(sector, available), recordSize)) {
      const uint64_t flags = static_cast<uint64_t>(sector[22]) | static_cast<uint64_t>(sector[23]) << 8;
      if ((flags & kDirectoryFlag) == 0) {
        // A record crossing the chunk's end is read whole by the engine.
        const size_t bytes = std::min(available, static_cast<size_t>(recordSize));
        // A record that cannot be taken costs itself only; the read goes on.
        (void)ntfs_->HandleFoundRecord(std::span<const uint8_t>(sector, bytes), absoluteSector, 0, 0);
      }
      return true;
    }
    const std::span<const uint8_t> one(sector, ss);
    if (IsDotPair(one)) {
      // A sector that cannot be taken costs itself only; the read goes on.
      (void)fat_->HandleDotSector(one, absoluteSector);
      return true;
    }
    if (IsDirectoryBlock(one)) {
      // A sector that cannot be taken costs itself only; the read goes on.
      (void)fat_->HandleDirectorySector(one, absoluteSector);
      return true;
    }
  } catch (const std::exception&) {
    // Malformed metadata on the medium costs this sector only.
    return true;
  }
  return false;
}

bool CProfessionalRecovery::ClaimExfatSector(const uint8_t* chunk, size_t chunkBytes, size_t index,
                                             uint64_t absoluteSector) {
  // The carver steps over the sectors of a file it measured, and a file
  // measured too long (a damaged picture) would hide the folder clusters
  // after it: every sector of a chunk is shown to the exFAT engine when
  // the chunk is first met, and the sectors that held sets are claimed.
  const size_t ss = static_cast<size_t>(sectorSize_);
  const uint64_t chunkFirst = absoluteSector - index;
  if (chunk != exfatChunk_ || chunkFirst != exfatChunkFirst_ || exfatSectors_.size() != chunkBytes / ss) {
    // Sectors between the last chunk and this one were inside a file the
    // carver measured, and were never read.
    NoteExfatGap(exfatChunkEnd_, chunkFirst);
    exfatChunkEnd_ = chunkFirst + chunkBytes / ss;
    exfatChunk_ = chunk;
    exfatChunkFirst_ = chunkFirst;
    exfatSectors_.assign(chunkBytes / ss, false);
    for (size_t i = 0; i < exfatSectors_.size(); ++i) {
      const std::span<const uint8_t> rest(chunk + i * ss, chunkBytes - i * ss);
      exfatSectors_[i] = CProfessionalExfatRecovery::MayHoldEntrySet(rest, ss) &&
                         exfat_->HandleSector(rest, ss, chunkFirst + i);
    }
  }
  return index < exfatSectors_.size() && exfatSectors_[index];
}

void CProfessionalRecovery::NoteExfatGap(uint64_t from, uint64_t to) {
  if (!exfat_->HasLayout() || from >= to || from < exfatExtent_.first || to > exfatExtent_.second) return;
  if (!exfatGaps_.empty() && exfatGaps_.back().second == from) {
    exfatGaps_.back().second = to;
  } else {
    exfatGaps_.emplace_back(from, to);
  }
}

void CProfessionalRecovery::ReadExfatGaps() {
  // Only folder sectors are looked for here: the carver has had these.
  const size_t ss = static_cast<size_t>(sectorSize_);
  constexpr uint64_t kPieceSectors = 256;
  std::vector<uint8_t> piece(kPieceSectors * ss);
  SkipAheadReader reader(Source(), sectorSize_, unreadable_);
  for (const auto& [from, to] : exfatGaps_) {
    for (uint64_t at = from; at < to;) {
      // What arrived is examined; a bad stretch is passed over.
      const AreaPiece got = reader.Read(at, std::min(kPieceSectors, to - at), to, piece.data());
      const size_t bytes = static_cast<size_t>(got.arrived) * ss;
      for (size_t i = 0; i * ss < bytes; ++i) {
        const std::span<const uint8_t> rest(piece.data() + i * ss, bytes - i * ss);
        if (CProfessionalExfatRecovery::MayHoldEntrySet(rest, ss)) (void)exfat_->HandleSector(rest, ss, at + i);
      }
      at += got.arrived + got.unreadable;
    }
  }
  exfatGaps_.clear();
}

int CProfessionalRecovery::ReadArea(bool resuming) {
  exfatChunk_ = nullptr;
  exfatSectors_.clear();
  exfatGaps_.clear();
  if (int rc = carver_->carveContext().AllocateWorkBuffer()) return rc;
  CarveDriver driver(*carver_, *source_, sectorSize_, unreadable_);
  driver.SetProgress(scanCallback_, user_);
  driver.SetClaim([this](const uint8_t* chunk, size_t bytes, size_t index, uint64_t sector) {
    return Claim(chunk, bytes, index, sector);
  });

  // Free extents, volume-relative. A walk that does not move forward, or
  // runs past the area, ends: a damaged allocation map must not hang the scan.
  auto nextExtent = [this](uint64_t from, uint64_t& start, uint64_t& length) {
    start = from;
    length = 0;
    if (!fast_ || from >= areaSectors_) return false;
    fast_->NextFreeExtent(&start, &length);
    if (length == 0 || start < from || start >= areaSectors_) return false;
    length = std::min(length, areaSectors_ - start);
    return true;
  };
  uint64_t total = 0;
  if (freeSpaceMode_) {
    uint64_t from = 0, start = 0, length = 0;
    while (nextExtent(from, start, length)) {
      total += length;
      from = start + length;
    }
  } else {
    total = areaSectors_;
  }

  uint64_t offset = 0, length = 0, position = 0, done = 0, filesBefore = 0;
  const uint64_t* stored = resumeRecord_.progress;
  const bool storedValid = stored[0] <= areaSectors_ && stored[1] <= areaSectors_ - stored[0] &&
                           stored[2] <= stored[1] && stored[3] <= total;
  if (resuming && storedValid) {
    offset = stored[0];
    length = stored[1];
    position = stored[2];
    done = stored[3];
    filesBefore = stored[4];
  } else if (freeSpaceMode_) {
    nextExtent(0, offset, length);
  } else {
    length = areaSectors_;
  }
  driver.SetFileCount([this, filesBefore] { return GetRecordCount() + filesBefore; });
  driver.Begin(total, done, filesBefore);

  int result = kOk;
  for (;;) {
    progress_[0] = offset;
    progress_[1] = length;
    progress_[2] = position;
    progress_[3] = driver.sectorsDone();
    progress_[4] = GetRecordCount() + filesBefore;
    if (length == 0) break;
    exfatExtent_ = {areaStart_ + offset + position, areaStart_ + offset + length};
    exfatChunkEnd_ = exfatExtent_.first;
    result = driver.CarveExtent(areaStart_ + offset, length, position);
    // The carver's last file may have run to the extent's end unread.
    if (result == kOk) NoteExfatGap(exfatChunkEnd_, exfatExtent_.second);
    progress_[2] = position;
    progress_[3] = driver.sectorsDone();
    progress_[4] = GetRecordCount() + filesBefore;
    if (result != kOk) break;
    uint64_t nextStart = 0, nextLength = 0;
    if (!freeSpaceMode_ || !nextExtent(offset + length, nextStart, nextLength)) {
      // Done: a finished scan keeps an empty extent, so that the next scan
      // of the source only reloads the logs.
      offset += length;
      length = 0;
      position = 0;
      continue;
    }
    offset = nextStart;
    length = nextLength;
    position = 0;
  }
  return result;
}

int CProfessionalRecovery::Scan(const char*) {
  lastCalled_ = nullptr;
  if (!index_) return kErrNoResumeIndex;
  if (!source_ || !source_->IsOpen()) return kErrInvalidHandle;
  ScanResumeIndex& index = *index_;
  const bool resuming = resume_;
  if (!resuming) {
    // A scan of this source that is not continued gives up its resume
    // record (its logs stay where they are): the new scan's position must
    // never be stored against the old scan's logs.
    ResumeRecord old;
    const bool stored = !inMemory_ && (imagePath_.empty()
                                           ? index.FindForDevice({}, driveNumber_, areaStart_, areaSectors_, &old)
                                           : index.FindForImageRange(imagePath_, areaStart_, areaSectors_, &old));
    if (stored) index.ForgetRecord(fs::path(old.logFolder));
    if (int rc = index.BeginNewScan()) return rc;
  }
  resume_ = false;
  if (unreadable_) unreadable_->Reset(static_cast<uint32_t>(sectorSize_));
  const fs::path folder = index.CurrentLogFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Held for as long as this process uses the folder (a continued scan's
  // is held already), so that no other scan writes into it.
  // Not held (no lock can be made there), the scan still runs; it is only not guarded.
  (void)index.HoldFolder(folder);
  if (!resuming && identified_) {
    const std::string text = FormatMediumIdentity(identity_);
    WriteSideFile(folder / kMediumFile, std::vector<uint8_t>(text.begin(), text.end()));
  }

  // What is stored when nothing gets read: a continued scan that fails or
  // is stopped before its read phase keeps the position it continued from
  // (zeros would read as a finished scan, and the rest of the medium would
  // never be read).
  for (int i = 0; i < 5; ++i) progress_[i] = resuming ? resumeRecord_.progress[i] : 0;

  int result = kOk;
  bool pastFastPhase = false;
  freeSpaceMode_ = false;
  if (fast_) {
    (void)fast_->SetCallbacks(scanCallback_, nullptr, user_, 9);  // only stored
    const bool mapped = fast_->BuildAllocationMap() == kOk;
    const std::string fastLog = resuming ? FindLog(folder, "Fast_") : std::string();
    result = fast_->Scan(fastLog.empty() ? nullptr : fastLog.c_str());
    if (mapped && result == kOk) {
      // Only a map that gives at least one free extent limits the reading;
      // the ext placeholder and a full volume are read whole.
      uint64_t start = 0, length = 0;
      // The answer only says whether the engine keeps a map; the extent's
      // length says whether it gave one.
      (void)fast_->NextFreeExtent(&start, &length);
      freeSpaceMode_ = length > 0;
    }
  }
  if (result == kOk) {
    pastFastPhase = true;
    result = OpenLogs(resuming, folder);
    if (result == kOk) {
      result = ReadArea(resuming);
      // A scan that ends before the end of the medium keeps what the FAT
      // engine holds unfinished, before the closing steps place it with what
      // is known so far, together with the position it stands at: only the
      // scan that continues from there takes it back. A finished scan leaves
      // nothing to continue, and a state that could not be saved leaves none.
      // An old state left behind is replaced or, past a finished scan, never asked for.
      (void)DeleteFileAt(folder / kFatStateFile);
      // A state that cannot be saved leaves none: the continued scan starts the phase afresh.
      if (result != kOk) (void)fat_->SaveScanState(folder / kFatStateFile, progress_);
      // The closing steps run after a stop as well: what was found stays.
      // The scan's own result is reported; what was found stays in the log either way.
      (void)fat_->FinishScan();
      // The scan's own result is reported; what was found stays in the log either way.
      if (result == kOk) ReadExfatGaps();
      (void)exfat_->FinishScan();
      // The scan's own result is reported; what was found stays in the log either way.
      (void)ntfs_->ResolvePendingFolders();
      SaveFoundVolumes(folder);
      SaveUnreadableAreas(folder);
    }
  }
  if (result == kOk && scanCallback_) scanCallback_(user_, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0);

  // A new scan that failed or was stopped before its read phase stores no
  // position; its folder keeps what it found, and its number is not handed
  // out again while the folder is there.
  if ((pastFastPhase || resuming) && !inMemory_) {
    // The scan's own result is reported; a position not stored only means the next scan starts afresh.
    (void)index.StoreProgress({}, driveNumber_, areaStart_, areaSectors_, progress_, folder, imagePath_);
  }
  return result;
}

IFileRecoveryParse* CProfessionalRecovery::EngineFor(const ScanRecord& record) {
  switch (record.source) {
    case kSourceFastNtfs:
    case kSourceFastFat:
    case kSourceFastExfat: return fast_.get();
    case kSourceProExfat: return exfat_.get();
    case kSourceProNtfs: return ntfs_.get();
    case kSourceProFat: return fat_.get();
    case kSourceFileType: return carver_.get();
    default: return nullptr;
  }
}

int CProfessionalRecovery::ListFolder(const ScanRecord* folder, int depth, std::vector<ScanRecord>& out) {
  if (folder) {
    const int32_t source = folder->source;
    IFileRecoveryParse* engine = EngineFor(*folder);
    // Carved files have no children.
    if (!engine || source == kSourceFileType) return kOk;
    const size_t first = out.size();
    const int rc = engine->ListFolder(folder, depth, out);
    std::vector<ScanRecord> part(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    SortForListing(part);
    std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
    return rc;
  }
  if (depth != 0) return kErrInvalidParameter;
  const size_t first = out.size();
  for (IFileRecoveryParse* engine : {fast_.get(), static_cast<IFileRecoveryParse*>(fat_.get()),
                                     static_cast<IFileRecoveryParse*>(exfat_.get()),
                                     static_cast<IFileRecoveryParse*>(ntfs_.get()),
                                     static_cast<IFileRecoveryParse*>(carver_.get())}) {
    // An engine without a log (a scan stopped before it began) adds nothing.
    if (engine) (void)engine->ListFolder(nullptr, 0, out);
  }
  std::vector<ScanRecord> part(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  SortForListing(part);
  std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
  return kOk;
}

int CProfessionalRecovery::CountFolderFiles(const ScanRecord* folder, int depth, int* count) {
  if (!count) return kErrInvalidParameter;
  if (folder) {
    IFileRecoveryParse* engine = EngineFor(*folder);
    if (!engine || folder->source == kSourceFileType) {
      *count = 0;
      return kOk;
    }
    return engine->CountFolderFiles(folder, depth, count);
  }
  int sum = 0;
  for (IFileRecoveryParse* engine : {fast_.get(), static_cast<IFileRecoveryParse*>(fat_.get()),
                                     static_cast<IFileRecoveryParse*>(exfat_.get()),
                                     static_cast<IFileRecoveryParse*>(ntfs_.get()),
                                     static_cast<IFileRecoveryParse*>(carver_.get())}) {
    int part = 0;
    if (engine && engine->CountFolderFiles(nullptr, depth, &part) == kOk && part > 0) {
      sum = part > INT32_MAX - sum ? INT32_MAX : sum + part;
    }
  }
  *count = sum;
  return kOk;
}

uint64_t CProfessionalRecovery::GetRecordCount() {
  uint64_t sum =
      fat_->GetRecordCount() + exfat_->GetRecordCount() + ntfs_->GetRecordCount() + carver_->GetRecordCount();
  if (fast_) sum += fast_->GetRecordCount();
  return sum;
}

int CProfessionalRecovery::GetRecordPath(const ScanRecord* record, std::string& out) {
  out.clear();
  if (!record) return kErrInvalidParameter;
  if (record->source == kSourceFileType) return kOk;
  IFileRecoveryParse* engine = EngineFor(*record);
  return engine ? engine->GetRecordPath(record, out) : kOk;
}

int CProfessionalRecovery::GetRecordFolders(const ScanRecord* record, std::vector<ScanRecord>& out) {
  out.clear();
  if (!record) return kErrInvalidParameter;
  IFileRecoveryParse* engine = EngineFor(*record);
  return engine ? engine->GetRecordFolders(record, out) : kErrNotSupported;
}

int CProfessionalRecovery::RecoverRecord(const ScanRecord* record, const fs::path& destination, int baseDepth,
                                         RecoveryTarget* target) {
  lastCalled_ = nullptr;
  if (!record) return kErrInvalidParameter;
  IFileRecoveryParse* engine = EngineFor(*record);
  lastCalled_ = engine;
  return engine ? engine->RecoverRecord(record, destination, baseDepth, target) : kOk;
}

int CProfessionalRecovery::ExtractForPreview(const ScanRecord* record, fs::path& path, void* memory,
                                             unsigned* byteCount, ListProgressCallback callback, void* user) {
  lastCalled_ = nullptr;
  if (!record) return kErrInvalidParameter;
  IFileRecoveryParse* engine = EngineFor(*record);
  lastCalled_ = engine;
  return engine ? engine->ExtractForPreview(record, path, memory, byteCount, callback, user) : kOk;
}

int CProfessionalRecovery::ReadRecordStart(const ScanRecord* record, void* memory, unsigned* byteCount,
                                           ListProgressCallback callback, void* user) {
  lastCalled_ = nullptr;
  if (!record) return kErrInvalidParameter;
  IFileRecoveryParse* engine = EngineFor(*record);
  lastCalled_ = engine;
  if (!engine) {
    if (byteCount) *byteCount = 0;
    return kErrNotSupported;
  }
  return engine->ReadRecordStart(record, memory, byteCount, callback, user);
}

int CProfessionalRecovery::SetListProgress(ListProgressCallback callback, void* user) {
  listCallback_ = callback;
  listUser_ = user;
  // Only stored, for the logs open now and those opened later.
  if (fast_) (void)fast_->SetListProgress(callback, user);
  (void)fat_->SetListProgress(callback, user);
  (void)exfat_->SetListProgress(callback, user);
  (void)ntfs_->SetListProgress(callback, user);
  (void)carver_->SetListProgress(callback, user);
  return kOk;
}

int CProfessionalRecovery::VisitRecords(const std::function<int(const ScanRecord&)>& visit) {
  for (IFileRecoveryParse* engine : {fast_.get(), static_cast<IFileRecoveryParse*>(fat_.get()),
                                     static_cast<IFileRecoveryParse*>(exfat_.get()),
                                     static_cast<IFileRecoveryParse*>(ntfs_.get()),
                                     static_cast<IFileRecoveryParse*>(carver_.get())}) {
    if (!engine) continue;
    const int rc = engine->VisitRecords(visit);
    // An engine that keeps no log, or whose log the scan never reached
    // (stopped before the read phase), has nothing to list.
    if (rc != kOk && rc != kErrNotSupported && rc != kErrNoScanLog) return rc;
  }
  return kOk;
}

bool CProfessionalRecovery::FirstDataSector(const ScanRecord& record, uint64_t& sector) {
  const int32_t source = record.source;
  const uint64_t volumeStart = record.volumeStartSector;
  const uint64_t ss = static_cast<uint64_t>(sectorSize_);
  const int32_t clusterBytes = record.clusterBytes;
  if (clusterBytes <= 0 || static_cast<uint64_t>(clusterBytes) % ss != 0) return false;
  const uint64_t sectorsPerCluster = static_cast<uint64_t>(clusterBytes) / ss;
  if (source == kSourceFastFat || source == kSourceProFat || source == kSourceFastExfat ||
      source == kSourceProExfat) {
    const uint32_t cluster = static_cast<uint32_t>(record.id);
    const uint64_t dataStart = volumeStart + record.dataStartSector;
    if (cluster == 0) {
      if (dataStart < 32) return false;
      sector = dataStart - 32;
    } else if (cluster >= 2) {
      sector = dataStart + static_cast<uint64_t>(cluster - 2) * sectorsPerCluster;
    } else {
      return false;
    }
    return true;
  }
  if (source != kSourceFastNtfs && source != kSourceProNtfs) return false;
  // The file record at its entry sector, its unnamed data's first run.
  NtfsGeometry g;
  SetRecordLayout(g, sectorSize_);
  const int sectors = g.recordSize / sectorSize_;
  if (sectors <= 0) return false;
  recordBuffer_.assign(static_cast<size_t>(g.recordSize), 0);
  int got = 0;
  if (ReadSectors(sectors, Source(), recordBuffer_.data(), record.entrySector, sectorSize_, got) != kOk ||
      got != sectors) {
    return false;
  }
  std::span<uint8_t> bytes(recordBuffer_);
  if (PrepareFileRecord(bytes, g) != kOk) return false;
  const FileRecordHeader header = ReadRecordHeader(ByteView(bytes.data(), bytes.size()));
  const size_t limit = std::min<size_t>(header.bytesInUse, bytes.size());
  AttributeWalker walker(ByteView(bytes.data(), bytes.size()), limit);
  Attribute attr;
  while (walker.Next(attr)) {
    if (attr.type != 0x80 || attr.nameLength != 0) continue;
    if (!attr.nonResident || attr.firstVcn != 0) return false;
    std::vector<DataRun> runs;
    if (!DecodeRunList(attr, runs) || runs.empty() || runs.front().sparse) return false;
    const int64_t lcn = runs.front().offsetClusters;
    if (lcn < 0 || static_cast<uint64_t>(lcn) > (UINT64_MAX - volumeStart) / sectorsPerCluster) return false;
    sector = static_cast<uint64_t>(lcn) * sectorsPerCluster + volumeStart;
    return true;
  }
  return false;
}

int CProfessionalRecovery::ListByType(const char* patterns, std::vector<ScanRecord>& out) {
  const size_t first = out.size();
  for (IFileRecoveryParse* engine : {fast_.get(), static_cast<IFileRecoveryParse*>(fat_.get()),
                                     static_cast<IFileRecoveryParse*>(exfat_.get()),
                                     static_cast<IFileRecoveryParse*>(ntfs_.get())}) {
    if (!engine) continue;
    if (const int rc = engine->ListByType(patterns, out); IsListStop(rc)) return rc;
  }
  // Where each file the file systems know begins: a carved file starting
  // there is the same file found twice.
  std::map<uint64_t, std::string> starts;
  for (size_t i = first; i < out.size(); ++i) {
    uint64_t sector = 0;
    if (FirstDataSector(out[i], sector)) starts.emplace(sector, ExtensionOf(out[i]));
  }
  std::vector<ScanRecord> carved;
  if (const int rc = carver_->ListByType(patterns, carved); IsListStop(rc)) return rc;
  for (const ScanRecord& r : carved) {
    const uint64_t start = r.entrySector;
    const auto it = starts.find(start);
    if (it != starts.end()) {
      const std::string ext = ExtensionOf(r);
      if (::strcasecmp(ext.c_str(), it->second.c_str()) == 0) continue;
      if (::strcasecmp(it->second.c_str(), "thm") == 0 && ::strcasecmp(ext.c_str(), "jpg") == 0) continue;
    }
    out.push_back(r);
  }
  std::vector<ScanRecord> part(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  SortForListing(part);
  std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
  return kOk;
}

}  // namespace aq
