#include "ntfs/professional_ntfs_recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "engine/boot_area.h"
#include "engine/scan_log_reader.h"
#include "ntfs/stream_reader.h"
#include "platform/byte_view.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "signature/signature_catalogue.h"

namespace aq {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// The largest cluster NTFS formats (2 MiB) in 512-byte sectors.
constexpr int kMaxSectorsPerCluster = 4096;
constexpr uint32_t kFolderIdSpace = kSyntheticFolderId;
// Mixed into the ids of stale folders' lost folders, so that they differ from
// the ids of the same record numbers' folders.
constexpr uint64_t kStaleSalt = 0x5374616C65466F6Cull;

RelationKey RootKey() { return MakeRelationKey(0, CProfessionalNtfsRecovery::kRootRecord); }

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t FolderMapKey(uint32_t placement, uint32_t number) { return (uint64_t{placement} << 32) | number; }

// The unnamed $DATA of a record as far as the record itself holds it (its
// first extent); no extension records are read.
bool StreamFromRecord(ByteView record, size_t limit, DataStream& out) {
  out = DataStream{};
  AttributeWalker walk(record, limit);
  Attribute a;
  while (walk.Next(a)) {
    if (a.type != kAttrData || a.nameLength != 0) continue;
    out.flags = a.flags;
    if (!a.nonResident) {
      out.resident = true;
      const ByteView v = a.ValueInside();
      out.value.assign(v.data(), v.data() + v.size());
      out.realSize = out.initializedSize = a.valueLength;
      out.allocatedSize = v.size();
      return true;
    }
    out.realSize = a.realSize;
    out.allocatedSize = a.allocatedSize;
    out.initializedSize = a.initializedSize;
    out.compressionUnit = a.compressionUnit;
    // An extent that does not start the attribute cannot be placed alone.
    if (a.firstVcn == 0) DecodeRunList(a, out.runs);
    return true;
  }
  return false;
}

// Record-reader results that are no file error of their own become one the
// recovery window can show; the cancel code and real errors pass unchanged.
int AsFileError(int rc) {
  if (rc == kErrNoFileSignature || rc == kErrAttributeNotFound || rc == kErrNotResident) return kErrFileCorrupt;
  return rc;
}

// The $MFT runs continued past their end: the last run grows to the end of
// the volume, so that records a reformat left beyond the new $MFT's end can
// be read by number.
std::vector<DataRun> ExtendLastRun(std::vector<DataRun> runs, uint64_t volumeClusters) {
  int64_t lcn = 0;
  size_t last = runs.size();
  int64_t lastLcn = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].sparse) continue;
    if (__builtin_add_overflow(lcn, runs[i].offsetClusters, &lcn)) return runs;
    last = i;
    lastLcn = lcn;
  }
  if (last == runs.size() || lastLcn < 0 || static_cast<uint64_t>(lastLcn) >= volumeClusters) return runs;
  const uint64_t room = volumeClusters - static_cast<uint64_t>(lastLcn);
  if (runs[last].lengthClusters < room) runs[last].lengthClusters = room;
  return runs;
}

}  // namespace

// As the deleted-file NTFS engine: media before pictures before documents.
CProfessionalNtfsRecovery::CProfessionalNtfsRecovery()
    : LogBackedEngine(Layout::kTree, PreviewRules{PreviewRules::Precedence::kMediaFirst,
                                                  PreviewRules::Match::kAfterDot}) {}
CProfessionalNtfsRecovery::~CProfessionalNtfsRecovery() = default;

// ---- opening ----------------------------------------------------------------

int CProfessionalNtfsRecovery::DefaultSectorsPerCluster(int bytesPerSector, uint64_t sectorCount) {
  const double sizeMiB = static_cast<double>(sectorCount) * bytesPerSector / 1048576.0;
  const int d = bytesPerSector / 512;
  if (sizeMiB > 7.0 * d && sizeMiB <= 512.0 * d) return 1;
  if (sizeMiB > 512.0 * d && sizeMiB <= 1024.0 * d) return 2;
  if (sizeMiB > 1024.0 * d && sizeMiB <= 2048.0 * d) return 4;
  return 8;
}

bool CProfessionalNtfsRecovery::IsRecordCandidate(std::span<const uint8_t> sector, int recordSize) {
  const ByteView s(sector);
  if (!s.has(0, 512) || recordSize <= 0) return false;
  return s.le32(0) == kFileSignature && s.le32(24) <= static_cast<uint32_t>(recordSize) &&
         s.le32(28) == static_cast<uint32_t>(recordSize) && s.le16(48) == s.le16(510);
}

int CProfessionalNtfsRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                            uint64_t sectorCount, char16_t driveLetter) {
  if (opened_) return kOk;
  if (!source) return kErrInvalidHandle;
  source_ = std::move(source);
  return OpenRange(startSector, sectorCount == kWholeSource ? source_->totalSectors : sectorCount, driveLetter);
}

int CProfessionalNtfsRecovery::OpenRange(uint64_t startSector, uint64_t sectorCount, char16_t driveLetter) {
  const uint32_t bps = Source().bytesPerSector == 0 ? 512 : Source().bytesPerSector;
  if (!IsPowerOfTwo(bps) || bps < 512 || bps > 4096) return kErrInvalidParameter;
  if (startSector >= Source().totalSectors) return kErrInvalidParameter;
  SetRecordLayout(geometry_, static_cast<int>(bps));
  startSector_ = startSector;
  sectorCount_ = std::min(sectorCount, Source().totalSectors - startSector);
  driveLetter_ = driveLetter;
  estimate_ = DefaultSectorsPerCluster(static_cast<int>(bps), sectorCount_);

  std::vector<uint8_t> boot(bps);
  if (int rc = ReadSourceSectors(startSector, 1, boot.data())) return rc;
  knownMfts_.clear();
  placements_.clear();
  registeredPlacement_.clear();
  contiguousPlacement_.clear();
  bootMft_.reset();
  opened_ = true;

  // The current volume's $MFT, so that records of a volume reformatted in
  // place are known to belong to it. The boot sector counts in its own
  // sectors; only a volume of the device's sector size is taken.
  if (IsNtfsBootSector(boot.data(), boot.size())) {
    const ByteView b(boot.data(), boot.size());
    const uint32_t bootBps = b.le16(0x0B) == 0 ? 512 : b.le16(0x0B);
    const uint64_t spc = b.u8(0x0D);
    const uint64_t lcn = b.le64(0x30);
    const u128 mft = u128{startSector} + u128{spc} * lcn;
    if (bootBps == bps && mft < Source().totalSectors) {
      bootMft_ = static_cast<uint64_t>(mft);
      std::vector<uint8_t> rec;
      if (ReadRecordAt(*bootMft_, rec) == kOk && PrepareFileRecord(rec, geometry_) == kOk) {
        RegisterMft(*bootMft_, ByteView(rec.data(), rec.size()), static_cast<int>(spc));
      }
    }
  }
  return kOk;
}

int CProfessionalNtfsRecovery::ReadSourceSectors(uint64_t sector, uint32_t count, uint8_t* buffer) {
  if (!source_ || !source_->IsOpen()) return kErrInvalidHandle;
  if (sector >= Source().totalSectors || count > Source().totalSectors - sector) return kErrInvalidParameter;
  int got = 0;
  const int rc = ReadSectors(static_cast<int>(count), Source(), buffer, sector,
                             static_cast<int>(Source().bytesPerSector == 0 ? 512 : Source().bytesPerSector), got);
  if (rc != kOk) return rc;
  return static_cast<uint32_t>(got) < count ? kErrReadFault : kOk;
}

int CProfessionalNtfsRecovery::ReadRecordAt(uint64_t sector, std::vector<uint8_t>& record) {
  record.assign(static_cast<size_t>(geometry_.recordSize), 0);
  return ReadSourceSectors(sector, static_cast<uint32_t>(geometry_.sectorsPerRecord), record.data());
}

// ---- the registry of $MFTs and the placement of records ---------------------

// A $MFT's record 0: the runs of its own data, which say where every record
// of its volume lies. A fragmented $MFT keeps the rest of its runs in
// extension records; the first extent the record holds still places the
// records it covers, and the walk goes on past the attribute list to it.
void CProfessionalNtfsRecovery::RegisterMft(uint64_t sector, ByteView record, int sectorsPerCluster) {
  if (knownMfts_.size() >= kMaxKnownMfts && knownMfts_.find(sector) == knownMfts_.end()) return;
  AttributeWalker walk(record, record.size());
  Attribute a;
  std::vector<DataRun> runs;
  bool found = false;
  while (walk.Next(a)) {
    if (a.type != kAttrData) continue;
    found = true;
    if (a.nonResident) DecodeRunList(a, runs);
    break;
  }
  // The first run holds record 0 itself, so it lies after cluster 0.
  if (!found || runs.empty() || runs.front().sparse || runs.front().offsetClusters <= 0) return;
  if (sectorsPerCluster <= 0) {
    const auto inferred = InferSectorsPerCluster(std::span<const uint8_t>(record.data(), record.size()), geometry_);
    sectorsPerCluster = inferred.value_or(0);
  }
  KnownMft& mft = knownMfts_[sector];
  mft.runs = std::move(runs);
  mft.sectorsPerCluster = sectorsPerCluster;
  // Records placed through an earlier registration at this sector keep their
  // placement; its mapping follows the newer runs from here on.
  if (auto it = registeredPlacement_.find(sector); it != registeredPlacement_.end()) {
    Placement& p = placements_[it->second];
    if (sectorsPerCluster > 0) p.sectorsPerCluster = sectorsPerCluster;
    const u128 first = static_cast<u128>(mft.runs.front().offsetClusters) * static_cast<u128>(p.sectorsPerCluster);
    if (first <= sector) {
      p.runs = mft.runs;
      p.base = sector - static_cast<uint64_t>(first);
    }
  }
}

namespace {

// The sector of MFT sector offset t (record number x sectors per record)
// through a $MFT's runs, with k sectors per cluster and record 0 at sector
// mft. extend: past the last run the $MFT is taken to go on without a gap.
std::optional<uint64_t> MapThroughRuns(uint64_t mft, const std::vector<DataRun>& runs, int k, uint64_t t,
                                       bool extend) {
  if (runs.empty() || k <= 0) return std::nullopt;
  const DataRun& first = runs.front();
  if (first.sparse || first.offsetClusters <= 0) return std::nullopt;
  const u128 firstSector = static_cast<u128>(first.offsetClusters) * static_cast<u128>(k);
  if (firstSector > mft) return std::nullopt;
  const u128 base = mft - firstSector;
  i128 lcn = 0;
  u128 cum = 0;
  bool haveLast = false;
  i128 lastLcn = 0;
  u128 lastCum = 0;
  for (const DataRun& r : runs) {
    const u128 len = u128{r.lengthClusters} * static_cast<u128>(k);
    if (r.sparse) {
      if (t < cum + len) return std::nullopt;  // a hole in the $MFT holds no record
    } else {
      lcn += r.offsetClusters;
      if (lcn < 0) return std::nullopt;
      if (t < cum + len) {
        const u128 s = base + static_cast<u128>(lcn) * static_cast<u128>(k) + (t - cum);
        if (s > UINT64_MAX) return std::nullopt;
        return static_cast<uint64_t>(s);
      }
      haveLast = true;
      lastLcn = lcn;
      lastCum = cum;
    }
    cum += len;
  }
  if (!extend || !haveLast) return std::nullopt;
  const u128 s = base + static_cast<u128>(lastLcn) * static_cast<u128>(k) + (t - lastCum);
  if (s > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(s);
}

}  // namespace

uint32_t CProfessionalNtfsRecovery::AddPlacement(Placement p) {
  if (placements_.size() >= kMaxPlacements) return UINT32_MAX;
  placements_.push_back(std::move(p));
  return static_cast<uint32_t>(placements_.size() - 1);
}

std::optional<uint32_t> CProfessionalNtfsRecovery::PlacementFor(uint64_t sector, uint32_t recordNumber) {
  const uint64_t t = uint64_t{recordNumber} * static_cast<uint64_t>(geometry_.sectorsPerRecord);
  // First the $MFTs whose runs hold the number exactly there; then those
  // whose last run, continued, reaches it: a volume reformatted in place has
  // a new, short $MFT where the old one started, and the old records beyond
  // its end are still where the old runs put them.
  for (const bool extend : {false, true}) {
    for (const auto& [mft, known] : knownMfts_) {
      const int k = known.sectorsPerCluster > 0 ? known.sectorsPerCluster : estimate_;
      const auto predicted = MapThroughRuns(mft, known.runs, k, t, extend);
      if (!predicted || *predicted != sector) continue;
      if (auto it = registeredPlacement_.find(mft); it != registeredPlacement_.end()) return it->second;
      Placement p;
      p.registered = true;
      p.key = mft;
      p.sectorsPerCluster = k;
      p.runs = known.runs;
      p.base = mft - static_cast<uint64_t>(known.runs.front().offsetClusters) * static_cast<uint64_t>(k);
      p.primary = bootMft_ && *bootMft_ == mft;
      const uint32_t index = AddPlacement(std::move(p));
      if (index == UINT32_MAX) return std::nullopt;
      registeredPlacement_.emplace(mft, index);
      return index;
    }
  }
  // No known $MFT places it: its own $MFT is taken to be contiguous, on a
  // volume that starts with the opened range.
  if (sector < t) return std::nullopt;
  const uint64_t origin = sector - t;
  if (auto it = contiguousPlacement_.find(origin); it != contiguousPlacement_.end()) return it->second;
  Placement p;
  p.key = origin;
  p.base = startSector_;
  const uint32_t index = AddPlacement(std::move(p));
  if (index == UINT32_MAX) return std::nullopt;
  contiguousPlacement_.emplace(origin, index);
  return index;
}

CProfessionalNtfsRecovery::LocatedVolume CProfessionalNtfsRecovery::LocateVolume(uint64_t sector,
                                                                                  uint32_t recordNumber) {
  LocatedVolume out;
  const auto index = PlacementFor(sector, recordNumber);
  if (!index) {
    out.baseSector = startSector_;
    return out;
  }
  const Placement& p = placements_[*index];
  out.placed = true;
  out.registered = p.registered;
  out.baseSector = p.base;
  out.mftSector = p.key;
  out.sectorsPerCluster = p.sectorsPerCluster;
  return out;
}

std::optional<uint64_t> CProfessionalNtfsRecovery::MapRecord(const Placement& p, uint32_t number) const {
  const uint64_t t = uint64_t{number} * static_cast<uint64_t>(geometry_.sectorsPerRecord);
  if (p.registered) return MapThroughRuns(p.key, p.runs, p.sectorsPerCluster, t, true);
  if (t > UINT64_MAX - p.key) return std::nullopt;
  return p.key + t;
}

// Folders are filed by identifier. The volume the opened range starts with
// uses the record numbers themselves; every other volume gets identifiers of
// its own, derived from where its $MFT lies, so that the folders of two old
// volumes with the same record numbers stay apart (and stay the same when a
// stopped scan is resumed by a new engine). Every volume's root is the root.
uint32_t CProfessionalNtfsRecovery::FolderId(uint32_t placement, uint32_t number) const {
  if (number == kRootRecord || placement >= placements_.size()) return number;
  const Placement& p = placements_[placement];
  if (p.primary) return number;
  const uint64_t h = Mix64(Mix64((p.key << 1) | (p.registered ? 1 : 0)) ^ number);
  return kFolderIdSpace | static_cast<uint32_t>(h & (kFolderIdSpace - 1));
}

// Derived like the ids of other volumes' folders, but apart from them, and
// for the opened volume too: its record numbers are taken by the folders
// that hold the records now.
uint32_t CProfessionalNtfsRecovery::StaleFolderId(uint32_t placement, uint32_t number) const {
  uint64_t volume = 0;
  if (placement < placements_.size()) {
    const Placement& p = placements_[placement];
    volume = (p.key << 1) | (p.registered ? 1 : 0);
  }
  const uint64_t h = Mix64(Mix64(volume) ^ kStaleSalt ^ number);
  return kFolderIdSpace | static_cast<uint32_t>(h & (kFolderIdSpace - 1));
}

// ---- records ------------------------------------------------------------------

void CProfessionalNtfsRecovery::TakeNames(ByteView record, size_t limit, RecordFacts& facts) {
  AttributeWalker walk(record, limit);
  Attribute a;
  while (walk.Next(a)) {
    if (a.type != kAttrFileName) continue;
    const auto fn = ReadFileName(a);
    if (!fn) continue;
    if (!facts.hasName) {
      facts.hasName = true;
      facts.first = *fn;
      facts.name = fn->name;
    } else if (fn->nameSpace == kNamespaceWin32 && fn->parentReference == facts.first.parentReference) {
      // The long name of the same link; a hard link's name in another
      // folder would not belong where the first name files the record.
      facts.name = fn->name;
    }
  }
}

bool CProfessionalNtfsRecovery::ReadFacts(ByteView record, size_t limit, RecordFacts& facts) {
  facts = RecordFacts{};
  TakeNames(record, limit, facts);
  if (facts.hasName) facts.dataSize = DataSizeOfRecord(record, limit);
  return facts.hasName;
}

// The names of a base record that keeps them in extension records: the
// records its attribute list names for $FILE_NAME, each taken only while it
// still belongs to this base record (a deleted file's extension records may
// since belong to another file).
void CProfessionalNtfsRecovery::TakeExtensionNames(const Attribute& list, uint32_t number, NtfsVolume& volume,
                                                   RecordFacts& facts) {
  const std::vector<uint64_t> holders = volume.NameRecords(list, number);
  std::vector<uint8_t> extension;
  for (const uint64_t holder : holders) {
    if (volume.ReadRecordByNumber(holder, extension) != kOk) continue;
    const ByteView ext(extension.data(), extension.size());
    const FileRecordHeader eh = ReadRecordHeader(ext);
    if (eh.baseRecord != number || eh.bytesInUse > ext.size()) continue;
    TakeNames(ext, eh.bytesInUse, facts);
  }
}

int CProfessionalNtfsRecovery::HandleFoundRecord(std::span<const uint8_t> bytes, uint64_t sector, int mode,
                                                 uint32_t requestedNumber) {
  if (mode != kModeFound && mode != kModeFolder) return kErrInvalidParameter;
  if (!opened_) return kErrInvalidHandle;
  if (!store_ || !store_->IsOpen()) return kErrInvalidHandle;
  std::vector<uint8_t> record(static_cast<size_t>(geometry_.recordSize), 0);
  if (bytes.size() >= record.size()) {
    std::memcpy(record.data(), bytes.data(), record.size());
  } else if (int rc = ReadRecordAt(sector, record)) {
    return rc;
  }
  if (mode == kModeFound) return HandleFound(record, sector);

  // A folder asked for by number.
  const auto placement = PlacementFor(sector, requestedNumber);
  const uint32_t index = placement.value_or(UINT32_MAX);
  if (!HasFileSignature(ByteView(record.data(), record.size()))) {
    WriteLostFolder(requestedNumber, FolderId(index, requestedNumber));
    return kErrNoFileSignature;
  }
  WriteFolder(ByteView(record.data(), record.size()), sector, index, requestedNumber, estimate_, false);
  return kOk;
}

int CProfessionalNtfsRecovery::HandleFound(std::vector<uint8_t>& record, uint64_t sector) {
  ByteView r(record.data(), record.size());
  const uint16_t flags = r.le16(0x16);
  // Folders are written when a file is found under them.
  if (flags & kRecordIsDirectory) return kOk;
  if (int rc = PrepareFileRecord(record, geometry_)) return rc;
  const FileRecordHeader h = ReadRecordHeader(r);
  const uint32_t size = static_cast<uint32_t>(geometry_.recordSize);
  if (h.bytesInUse > size || h.firstAttributeOffset > size || h.firstAttributeOffset > h.bytesInUse) {
    return kErrInvalidParameter;
  }
  if (h.firstAttributeOffset == h.bytesInUse) return kOk;

  const uint32_t number = h.recordNumber;
  // An extension record holds attributes of its base record's file: the
  // file is listed once, from its base record, and never under the number
  // of a record that carries only part of it.
  if (h.baseRecord != 0) return kOk;
  RecordFacts facts;
  const bool named = ReadFacts(r, h.bytesInUse, facts);
  if (number == 0) {
    if (named && AsciiLower(Utf16ToUtf8(facts.first.name)) == "$mft") RegisterMft(sector, r, 0);
    return kOk;
  }
  if (number <= kLastSystemRecord) return kOk;
  // A file spread over several records may keep its names and the rest of
  // its data in the extension records its attribute list names.
  const auto list = FindAttribute(r, h.bytesInUse, kAttrAttributeList);
  if (!named && !list) return kOk;

  // Every record, in use or not: a reformat leaves the old records flagged
  // as they were.
  const auto inferred = InferSectorsPerCluster(record, geometry_);
  if (inferred) estimate_ = *inferred;
  const auto placement = PlacementFor(sector, number);
  int spc = estimate_;
  uint64_t base = startSector_;
  if (placement) {
    Placement& p = placements_[*placement];
    // An assumed $MFT learns its volume's cluster size from the first of its
    // records that tells it; records without clusters of their own take it.
    if (inferred && !p.registered && p.sectorsPerCluster == 0) p.sectorsPerCluster = *inferred;
    if (!inferred && p.sectorsPerCluster > 0) spc = p.sectorsPerCluster;
    base = p.base;
  }
  std::optional<DataStream> whole;
  if (list) {
    NtfsVolume volume;
    if (AttachVolume(base, spc, sector, number, volume) == kOk) {
      if (!named) TakeExtensionNames(*list, number, volume, facts);
      DataStream stream;
      if (facts.hasName && volume.LoadDataStream(sector, stream) == kOk) {
        facts.dataSize = stream.realSize;
        whole = std::move(stream);
      }
    }
    // Its names went with extension records that are gone: nothing to list
    // it by.
    if (!facts.hasName) return kOk;
  }
  const RelationKey key = placement ? ParentKey(*placement, facts.first.parentReference) : RootKey();
  const std::string name = Utf16ToUtf8(facts.name);
  const int32_t contentOk = whole ? CheckStream(*whole, name, sector, base, spc)
                                  : ContentCheck(r, h.bytesInUse, name, sector, base, spc);

  ScanRecord* rec = store_->AppendRecord();
  rec->driveLetter = static_cast<uint16_t>(driveLetter_);
  rec->source = kSourceProNtfs;
  rec->isFolder = 0;
  rec->deleted = (flags & kRecordInUse) ? 0 : 1;
  rec->contentOk = contentOk;
  rec->id = static_cast<int32_t>(number);
  rec->clusterBytes = spc * geometry_.bytesPerSector;
  rec->created = facts.first.created;
  rec->accessed = facts.first.accessed;
  rec->modified = facts.first.modified;
  rec->size = facts.dataSize.value_or(facts.first.realSize);
  rec->dataStartSector = 0;
  rec->entrySector = sector;
  rec->volumeStartSector = base;
  rec->SetName(name);
  const int32_t index = rec->recordIndex;
  store_->AddRelation(key, index, 0, nullptr);
  return kOk;
}

// ---- folders ----------------------------------------------------------------

namespace {

// Whether a prepared copy of the record at a folder's place is that folder:
// a "FILE" record with sane sizes, the directory bit, the folder's own
// number and a name.
bool IsFolderRecord(std::vector<uint8_t>& record, const NtfsGeometry& g, uint32_t number) {
  if (PrepareFileRecord(record, g) != kOk) return false;
  const ByteView r(record.data(), record.size());
  const FileRecordHeader h = ReadRecordHeader(r);
  const uint32_t size = static_cast<uint32_t>(g.recordSize);
  if (h.bytesInUse > size || h.firstAttributeOffset >= h.bytesInUse) return false;
  return (h.flags & kRecordIsDirectory) != 0 && h.recordNumber == number;
}

}  // namespace

CProfessionalNtfsRecovery::FolderLook CProfessionalNtfsRecovery::ExamineFolder(uint32_t placement,
                                                                               uint32_t number) {
  FolderLook look;
  const auto sector = MapRecord(placements_[placement], number);
  if (!sector) return look;
  std::vector<uint8_t> record;
  if (ReadRecordAt(*sector, record) != kOk || !IsFolderRecord(record, geometry_, number)) return look;
  const ByteView r(record.data(), record.size());
  const FileRecordHeader h = ReadRecordHeader(r);
  RecordFacts facts;
  if (!ReadFacts(r, h.bytesInUse, facts)) return look;
  look.usable = true;
  look.inUse = (h.flags & kRecordInUse) != 0;
  look.sequence = h.sequenceNumber;
  look.parentReference = facts.first.parentReference;
  return look;
}

void CProfessionalNtfsRecovery::NoteStale(uint32_t placement, uint32_t number, const FolderLook& look) {
  const uint64_t key = FolderMapKey(placement, number);
  if (staleFolders_.count(key) != 0 || staleFolders_.size() >= kMaxPendingFolders) return;
  if (pending_.size() >= kMaxPendingFolders) return;  // past the cap: the folder is not written
  staleFolders_.emplace(key, look);
  PendingFolder p{number, estimate_, placement};
  p.stale = true;
  pending_.push_back(p);
}

// Walks from a folder up to the root through its volume, remembering every
// folder met (each becomes a pending folder) with its depth. The walk ends at
// the root, at a folder that was walked before, at a folder whose record is
// gone (it will be a lost folder under the root), or where the chain comes
// back on itself or grows too long: that folder is cut from its parent and
// shown under the root, so that every chain ends at the root and every file
// of a folder is filed under the same key as the folder's own entry. A
// folder record whose sequence number no longer matches the reference that
// led to it holds another folder now: the walk does not enter it, and what
// hangs there is filed in the old folder's own lost folder under the root.
CProfessionalNtfsRecovery::FolderPlace CProfessionalNtfsRecovery::PlaceUnder(uint32_t placement, uint32_t number,
                                                                              uint16_t sequence) {
  std::vector<uint32_t> path;
  std::unordered_set<uint32_t> onPath;
  uint32_t current = number;
  uint16_t wanted = sequence;  // the sequence number the reference to current carries
  uint32_t above = 0;          // depth of the folder above the last one on the path
  bool stale = false;          // current is the old folder of a stale reference
  for (;;) {
    const uint64_t key = FolderMapKey(placement, current);
    if (auto it = folders_.find(key); it != folders_.end()) {
      const FolderInfo& known = it->second;
      if (known.state != FolderState::kLost && !ReferenceMatches(wanted, known.sequence, known.inUse)) {
        NoteStale(placement, current, {true, known.inUse, known.sequence, known.parentReference});
        stale = true;
      } else {
        above = known.depth;
      }
      break;
    }
    if (auto it = staleFolders_.find(key);
        it != staleFolders_.end() && !ReferenceMatches(wanted, it->second.sequence, it->second.inUse)) {
      stale = true;
      break;
    }
    if (pending_.size() >= kMaxPendingFolders) {
      if (path.empty()) return {1, FolderId(placement, number)};  // past the cap: the folder is not written
      folders_[FolderMapKey(placement, path.back())].state = FolderState::kCut;
      break;
    }
    const FolderLook look = ExamineFolder(placement, current);
    if (look.usable && !ReferenceMatches(wanted, look.sequence, look.inUse)) {
      NoteStale(placement, current, look);
      stale = true;
      break;
    }
    path.push_back(current);
    onPath.insert(current);
    pending_.push_back({current, estimate_, placement});
    FolderInfo info;
    info.state = look.usable ? FolderState::kUsable : FolderState::kLost;
    info.parentReference = look.parentReference;
    info.sequence = look.sequence;
    info.inUse = look.inUse;
    const uint32_t parent = ReferenceFolder(look.parentReference);
    if (info.state == FolderState::kUsable && parent != kRootRecord) {
      if (onPath.count(parent) != 0 || path.size() >= kMaxChainSteps) {
        info.state = FolderState::kCut;
      } else {
        folders_[key] = info;
        current = parent;
        wanted = ReferenceSequence(look.parentReference);
        continue;
      }
    }
    folders_[key] = info;
    break;
  }
  // A stale folder is a lost folder right under the root.
  if (stale) above = 1;
  if (path.empty()) {
    return {above, stale ? StaleFolderId(placement, current) : FolderId(placement, current)};
  }
  uint32_t depth = above;
  for (auto it = path.rbegin(); it != path.rend(); ++it) folders_[FolderMapKey(placement, *it)].depth = ++depth;
  return {folders_[FolderMapKey(placement, number)].depth, FolderId(placement, number)};
}

RelationKey CProfessionalNtfsRecovery::ParentKey(uint32_t placement, uint64_t parentReference) {
  const uint32_t parent = ReferenceFolder(parentReference);
  if (parent == kRootRecord) return RootKey();
  const FolderPlace place = PlaceUnder(placement, parent, ReferenceSequence(parentReference));
  return MakeRelationKey(place.depth, place.id);
}

void CProfessionalNtfsRecovery::WriteLostFolder(uint32_t number, uint32_t id) {
  if (loggedFolders_.count(id) != 0) return;
  ScanRecord* rec = store_->AppendRecord();
  rec->driveLetter = static_cast<uint16_t>(driveLetter_);
  rec->source = kSourceProNtfs;
  rec->isFolder = 1;
  rec->contentOk = 1;
  rec->id = static_cast<int32_t>(id);
  rec->clusterBytes = estimate_ * geometry_.bytesPerSector;
  char name[32];
  std::snprintf(name, sizeof name, "LostFolder%u", number);
  rec->SetName(name);
  const int32_t index = rec->recordIndex;
  store_->AddRelation(RootKey(), index, static_cast<int>(id), name);
}

// The folder entry of a folder a found file hangs under. It is filed where
// the walk up from its files put it; when its record cannot be used any more
// although the walk could, it keeps that place under the name a lost folder
// would have.
void CProfessionalNtfsRecovery::WriteFolder(ByteView raw, uint64_t sector, uint32_t placement, uint32_t number,
                                            int32_t spc, bool isPending) {
  const auto known = placement < placements_.size() ? folders_.find(FolderMapKey(placement, number)) : folders_.end();
  std::vector<uint8_t> record(raw.data(), raw.data() + raw.size());
  RecordFacts facts;
  bool usable = IsFolderRecord(record, geometry_, number);
  if (usable) {
    const ByteView r(record.data(), record.size());
    usable = ReadFacts(r, ReadRecordHeader(r).bytesInUse, facts);
  }
  RelationKey key = RootKey();
  if (known != folders_.end()) {
    const FolderInfo info = known->second;
    if (info.state == FolderState::kLost) return WriteLostFolder(number, FolderId(placement, number));
    if (info.state == FolderState::kUsable) key = ParentKey(placement, info.parentReference);
  } else if (!usable) {
    return WriteLostFolder(number, FolderId(placement, number));
  } else if (placement < placements_.size() && !isPending) {
    key = ParentKey(placement, facts.first.parentReference);
    const uint32_t above = key == RootKey() ? 0 : RelationLevel(key);
    if (pending_.size() < kMaxPendingFolders && folders_.size() < kMaxPendingFolders) {
      const FileRecordHeader h = ReadRecordHeader(ByteView(record.data(), record.size()));
      FolderInfo info;
      info.parentReference = facts.first.parentReference;
      info.depth = above + 1;
      info.sequence = h.sequenceNumber;
      info.inUse = (h.flags & kRecordInUse) != 0;
      info.state = FolderState::kUsable;
      folders_[FolderMapKey(placement, number)] = info;
    }
  }

  const uint32_t id = FolderId(placement, number);
  if (loggedFolders_.count(id) != 0) return;
  ScanRecord* rec = store_->AppendRecord();
  rec->driveLetter = static_cast<uint16_t>(driveLetter_);
  rec->source = kSourceProNtfs;
  rec->isFolder = 1;
  rec->contentOk = 1;
  rec->id = static_cast<int32_t>(id);
  rec->clusterBytes = spc * geometry_.bytesPerSector;
  std::string name;
  if (usable) {
    rec->deleted = (ReadRecordHeader(ByteView(record.data(), record.size())).flags & kRecordInUse) ? 0 : 1;
    rec->created = facts.first.created;
    rec->accessed = facts.first.accessed;
    rec->modified = facts.first.modified;
    rec->size = facts.dataSize.value_or(facts.first.realSize);
    name = Utf16ToUtf8(facts.name);
  } else {
    char lost[32];
    std::snprintf(lost, sizeof lost, "LostFolder%u", number);
    name = lost;
  }
  rec->entrySector = sector;
  rec->volumeStartSector = placement < placements_.size() ? placements_[placement].base : startSector_;
  rec->SetName(name);
  const int32_t index = rec->recordIndex;
  store_->AddRelation(key, index, static_cast<int>(id), rec->name);
}

int CProfessionalNtfsRecovery::ResolvePendingFolders() {
  if (!store_ || !store_->IsOpen()) return kErrInvalidHandle;
  int firstError = kOk;
  std::vector<uint8_t> record;
  // Writing a folder may walk further up (never past the cap), so the list
  // can grow while it is written.
  for (; resolved_ < pending_.size(); ++resolved_) {
    const PendingFolder p = pending_[resolved_];
    if (p.stale) {
      // Nothing of the old folder is left to read: its record holds another.
      WriteLostFolder(p.number, StaleFolderId(p.placement, p.number));
      continue;
    }
    const auto sector = MapRecord(placements_[p.placement], p.number);
    int rc = sector ? ReadRecordAt(*sector, record) : kErrNoFileSignature;
    if (rc > 0 && firstError == kOk) firstError = rc;
    if (rc != kOk) record.assign(static_cast<size_t>(geometry_.recordSize), 0);
    WriteFolder(ByteView(record.data(), record.size()), sector.value_or(0), p.placement, p.number,
                p.sectorsPerCluster, true);
  }
  // Records a failed write lost are simply not listed; the first error found is returned.
  (void)store_->Flush();
  return firstError;
}

// ---- the scan log -------------------------------------------------------------

int CProfessionalNtfsRecovery::BeginScanLog(const char* logName, const std::filesystem::path& folder) {
  pending_.clear();
  folders_.clear();
  staleFolders_.clear();
  resolved_ = 0;
  store_.reset();
  if (folder.empty() && !resumeIndex()) return kErrNoResumeIndex;
  if (int rc = NewStore()) return rc;
  std::string base;
  if (logName != nullptr && logName[0] != '\0') {
    base = logName;
  } else {
    const LocalTime t = GetLocalTime();
    base = FormatLogBaseName("Pro_Ntfs_", startSector_, t.year, t.month, t.day, t.hour, t.minute);
  }
  loggedFolders_.clear();
  const int rc = folder.empty() ? store_->Open(*resumeIndex(), base) : store_->OpenIn(folder, base);
  if (rc != kOk || logName == nullptr || logName[0] == '\0') return rc;
  // A continued scan: the folders written before the stop are known by id.
  // A log that cannot be read back leaves them unknown: each is then
  // written again when a found file needs it.
  (void)VisitRecordsFile(store_->RecordsPath(), [this](const ScanRecord& r) {
    if (r.isFolder != 0 && loggedFolders_.size() < kMaxPendingFolders) {
      loggedFolders_.insert(static_cast<uint32_t>(r.id));
    }
    return kOk;
  });
  return kOk;
}

RelationKey CProfessionalNtfsRecovery::FolderKey(const ScanRecord* folder, int depth) const {
  const uint32_t id = folder ? static_cast<uint32_t>(folder->id) : 0;
  return MakeRelationKey(static_cast<uint32_t>(depth), id == 0 ? kRootRecord : id);
}

RelationKey CProfessionalNtfsRecovery::ListKey(const ScanRecord* folder, int depth) const {
  return folder ? MakeRelationKey(static_cast<uint32_t>(depth), static_cast<uint32_t>(folder->id)) : 0;
}

// ---- data access ------------------------------------------------------------

// The content check of a found file, on the record already in memory: its
// first data bytes (decompressed, holes as zeros) must look like its
// extension says.
int32_t CProfessionalNtfsRecovery::ContentCheck(ByteView record, size_t limit, const std::string& name,
                                                uint64_t entrySector, uint64_t base, int spc) {
  if (NameExtension(name).empty()) return 1;
  DataStream stream;
  if (!StreamFromRecord(record, limit, stream)) return 1;
  return CheckStream(stream, name, entrySector, base, spc);
}

int32_t CProfessionalNtfsRecovery::CheckStream(const DataStream& stream, const std::string& name,
                                               uint64_t entrySector, uint64_t base, int spc) {
  const std::string ext(NameExtension(name));
  if (ext.empty()) return 1;
  const int bps = geometry_.bytesPerSector;
  if (stream.resident) {
    if (stream.value.empty()) return 0;
    return MatchesExtension(contentCheck_, stream.value.data(), stream.value.size(), ext, Source(), bps, entrySector)
               ? 1
               : 0;
  }
  if (stream.runs.empty() || stream.runs.front().sparse || stream.runs.front().offsetClusters <= 0) return 1;
  if (spc <= 0 || base >= Source().totalSectors || stream.realSize == 0) return 1;
  NtfsGeometry g = geometry_;
  g.sectorsPerCluster = spc;
  g.volumeStartSector = base;
  NtfsVolume volume;
  volume.Attach(Source(), g, Source().totalSectors - base);
  StreamReader reader(volume, stream);
  std::vector<uint8_t> first(static_cast<size_t>(bps));
  size_t got = 0;
  if (reader.Read(0, first, got) != kOk || got == 0) return 1;
  const u128 sector = u128{base} + u128(static_cast<uint64_t>(stream.runs.front().offsetClusters)) * u128(spc);
  if (sector >= Source().totalSectors) return 1;
  return MatchesExtension(contentCheck_, first.data(), got, ext, Source(), bps, static_cast<uint64_t>(sector)) ? 1 : 0;
}

// The data stream of a logged file: the record at its entry sector, its
// clusters counted from its volume's start with its volume's cluster size.
// The $MFT runs of its volume are set as well, so that a file whose runs
// continue in extension records (named by an attribute list) is read whole;
// an extension record is only taken when it names the file as its base.
int CProfessionalNtfsRecovery::OpenRecordStream(const ScanRecord& record, NtfsVolume& volume, DataStream& stream) {
  if (!opened_) return kErrInvalidHandle;
  const int bps = geometry_.bytesPerSector;
  const int32_t clusterBytes = record.clusterBytes;
  if (clusterBytes <= 0 || clusterBytes % bps != 0) return kErrInvalidParameter;
  const uint64_t entry = record.entrySector;
  if (int rc = AttachVolume(record.volumeStartSector, clusterBytes / bps, entry, static_cast<uint32_t>(record.id),
                            volume)) {
    return rc;
  }
  return volume.LoadDataStream(entry, stream);
}

// The volume of a record found at entry with the given number: its clusters
// counted from base with spc sectors each, and the $MFT runs that put the
// number at entry (a registered $MFT's, else a contiguous $MFT), so that
// the records an attribute list names can be read by number.
int CProfessionalNtfsRecovery::AttachVolume(uint64_t base, int spc, uint64_t entry, uint32_t number,
                                            NtfsVolume& volume) {
  if (!IsPowerOfTwo(static_cast<uint64_t>(spc)) || spc > kMaxSectorsPerCluster) return kErrInvalidParameter;
  const uint64_t total = Source().totalSectors;
  const uint64_t spr = static_cast<uint64_t>(geometry_.sectorsPerRecord);
  if (base >= total || entry < base || entry >= total || spr > total - entry) return kErrInvalidParameter;

  NtfsGeometry g = geometry_;
  g.sectorsPerCluster = spc;
  g.volumeStartSector = base;
  volume.Attach(Source(), g, total - base);

  const uint64_t t = uint64_t{number} * spr;
  for (const auto& [mft, known] : knownMfts_) {
    const int k = known.sectorsPerCluster > 0 ? known.sectorsPerCluster : spc;
    if (k != spc) continue;
    const auto at = MapThroughRuns(mft, known.runs, k, t, true);
    const u128 first = static_cast<u128>(known.runs.front().offsetClusters) * static_cast<u128>(k);
    if (!at || *at != entry || first > mft || mft - static_cast<uint64_t>(first) != base) continue;
    volume.SetMftRuns(ExtendLastRun(known.runs, volume.volumeClusters()));
    return kOk;
  }
  if (entry - base >= t) {
    const uint64_t offsetSectors = entry - base - t;
    const uint64_t clusters = volume.volumeClusters();
    if (offsetSectors % static_cast<uint64_t>(spc) == 0 && offsetSectors / spc < clusters) {
      const uint64_t lcn = offsetSectors / static_cast<uint64_t>(spc);
      volume.SetMftRuns({DataRun{clusters - lcn, static_cast<int64_t>(lcn), false}});
    }
  }
  return kOk;
}

int CProfessionalNtfsRecovery::GatherStream(const ScanRecord& record, FileWriteFrame& frame) {
  NtfsVolume volume;
  DataStream stream;
  const uint32_t number = static_cast<uint32_t>(record.id);
  if (int rc = OpenRecordStream(record, volume, stream)) {
    if (opened_) SetFailurePlace(DataAttributeFailurePlace(number));
    return AsFileError(rc);
  }
  // Only what the runs back is written, whatever size the record claims.
  StreamReader reader(volume, stream);
  bool sourceFailed = false;
  const int rc = WriteStreamToFrame(reader, frame, &sourceFailed);
  if (sourceFailed) SetFailurePlace(StreamFailurePlace(number, stream));
  return rc;
}

int CProfessionalNtfsRecovery::RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination,
                                             int baseDepth, RecoveryTarget* target) {
  ClearFailurePlace();
  return RecoverRecordTree(
      record, destination, baseDepth, fileCallback_, user_,
      [this](const ScanRecord& folder, int depth, std::vector<ScanRecord>& out) {
        return ListFolder(&folder, depth, out);
      },
      [this](const ScanRecord& r, FileWriteFrame& frame) { return GatherStream(r, frame); }, target);
}

int CProfessionalNtfsRecovery::ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) {
  NtfsVolume volume;
  DataStream stream;
  const uint32_t number = static_cast<uint32_t>(record.id);
  if (int rc = OpenRecordStream(record, volume, stream)) {
    if (opened_) SetFailurePlace(DataAttributeFailurePlace(number));
    return AsFileError(rc);
  }
  StreamReader reader(volume, stream);
  std::vector<uint8_t> piece(kPieceBytes);
  uint64_t done = 0;
  while (done < total) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, total - done));
    size_t got = 0;
    const int rc = reader.Read(done, std::span<uint8_t>(piece.data(), want), got);
    if (got > 0) {
      if (int answer = sink(piece.data(), got)) return answer;
      done += got;
    }
    if (rc != kOk || got == 0) {
      SetFailurePlace(StreamFailurePlace(number, stream));
      return rc != kOk ? AsFileError(rc) : kErrFileCorrupt;  // got 0: the stream ended before the logged size
    }
  }
  return kOk;
}

}  // namespace aq
