#include "ntfs/fast_ntfs_recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/scan_log_reader.h"
#include "ntfs/stream_reader.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "signature/signature_catalogue.h"

namespace aq {
namespace {

// How much a name namespace is worth when a record carries several names:
// the long (Win32) name first, then a POSIX name, the DOS short name last.
int NameRank(uint8_t nameSpace) {
  switch (nameSpace) {
    case kNamespaceWin32:
    case kNamespaceWin32AndDos: return 2;
    case kNamespacePosix: return 1;
    default: return 0;
  }
}

// Converts a count of the source's sectors into the volume's sectors (both
// sizes are powers of two).
uint64_t ToVolumeSectors(uint64_t count, uint32_t deviceBytes, uint32_t volumeBytes) {
  if (volumeBytes >= deviceBytes) return count / (volumeBytes / deviceBytes);
  const uint64_t factor = deviceBytes / volumeBytes;
  return count > UINT64_MAX / factor ? UINT64_MAX : count * factor;
}

// Model results that carry no system error become one the writer reports:
// the record or its data attribute is no longer what the log says.
int AsFileError(int rc) { return rc < 0 ? kErrFileCorrupt : rc; }

}  // namespace

// A name in both the picture and a media list previews as media, and any
// listed type before a document: the player and the picture viewer take
// what they can show from the data.
CFastNtfsRecovery::CFastNtfsRecovery()
    : LogBackedEngine(Layout::kTree, PreviewRules{PreviewRules::Precedence::kMediaFirst,
                                                  PreviewRules::Match::kAfterDot}) {}
CFastNtfsRecovery::~CFastNtfsRecovery() = default;

int CFastNtfsRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                                    char16_t driveLetter) {
  opened_ = false;
  if (!source) return kErrInvalidHandle;
  source_ = std::move(source);
  // A whole image is the volume its boot sector describes, even when the
  // file was cut short (an image of a failing card read up to its bad area):
  // what lies past the file's end cannot be read and is passed over, and
  // everything before it is still found.
  if (sectorCount == kWholeSource) return OpenVolume(startSector, UINT64_MAX, driveLetter);
  // A partition of an image file must lie inside the file; a drive's range
  // is read as far as the drive goes.
  if (source_->origin.kind != SourceOrigin::Kind::kDrive &&
      (startSector > source_->totalSectors || sectorCount > source_->totalSectors - startSector)) {
    return kErrInvalidParameter;
  }
  return OpenVolume(startSector, sectorCount, driveLetter);
}

int CFastNtfsRecovery::OpenVolume(uint64_t startSector, uint64_t sectorCount, char16_t driveLetter) {
  driveLetter_ = driveLetter;
  store_.reset();
  bitmap_.clear();
  const uint32_t deviceBytes = source_->bytesPerSector >= 512 ? source_->bytesPerSector : 512;
  std::vector<uint8_t> boot(deviceBytes);
  int got = 0;
  int rc = ReadSectors(1, *source_, boot.data(), startSector, static_cast<int>(deviceBytes), got);
  if (rc != kOk) return rc;
  if (got < 1) return kErrReadFault;
  NtfsGeometry g;
  if ((rc = ReadNtfsGeometry(boot.data(), boot.size(), startSector, g)) != kOk) return rc;
  const uint32_t volumeBytes = static_cast<uint32_t>(g.bytesPerSector);
  // The volume's sectors are addressed from its start in its own sector
  // size; a range that starts inside the source at another sector size
  // cannot be addressed that way.
  if (volumeBytes != deviceBytes && startSector != 0) return kErrNotSupported;
  const uint64_t volumeSectors = ToVolumeSectors(sectorCount, deviceBytes, volumeBytes);
  if (volumeSectors == 0) return kErrInvalidParameter;
  // A $MFT whose run list cannot be read leaves the volume open with no
  // records to walk: the scan then simply finds nothing.
  (void)volume_.Open(*source_, startSector, volumeSectors);
  if (volume_.geometry().mftStartSector != g.mftStartSector) return kErrInvalidParameter;
  opened_ = true;
  return kOk;
}

int CFastNtfsRecovery::Scan(const char* logName) {
  ClearFailurePlace();
  if (!resumeIndex()) return kErrNoResumeIndex;
  if (!opened_) return kErrInvalidHandle;
  try {
    pendingFolders_.clear();
    pendingSet_.clear();
    folderFacts_.clear();
    cutFolders_.clear();
    staleFolders_.clear();
    staleSet_.clear();
    if (logName) return ReopenLog(logName);

    const NtfsGeometry& g = volume_.geometry();
    const LocalTime t = GetLocalTime();
    const std::string base = FormatLogBaseName("Fast_", g.volumeStartSector, t.year, t.month, t.day, t.hour, t.minute);
    if (int rc = StartFreshLog(base)) return rc;
    const int rc = Walk();
    const int flushed = store_->Flush();
    return rc != kOk ? rc : flushed;
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
}

// Pass 1 reads the $MFT run by run in chunks of records and logs every
// deleted file record; pass 2 logs the folders those files hang under,
// including the folders pass 2 itself finds on the way up.
int CFastNtfsRecovery::Walk() {
  const NtfsGeometry& g = volume_.geometry();
  std::vector<RunExtent> extents;
  // A bad run ends the placement; the extents before it are still walked.
  (void)ResolveRuns(volume_.mftRuns(), volume_.volumeClusters(), extents);
  const uint64_t spc = static_cast<uint64_t>(g.sectorsPerCluster);
  uint64_t total = 0;
  for (const RunExtent& e : extents) total += e.length * spc;
  // Sized for a batch out of a mapped window; the read path grows it to a
  // chunk when it is taken.
  recordBuffer_.resize(static_cast<size_t>(g.recordSize) * kRecordsPerBatch);

  scanStartMs_ = TickCount();
  uint64_t lastEstimate = scanStartMs_;
  int secondsLeft = -1;
  uint64_t done = 0;
  int rc = kOk;
  for (const RunExtent& e : extents) {
    if ((rc = WalkExtent(e, total, done, lastEstimate, secondsLeft)) != kOk) break;
  }
  if (rc == kOk) {
    // The list grows while it is worked through.
    for (size_t i = 0; i < pendingFolders_.size(); ++i) HandlePendingFolder(pendingFolders_[i]);
    for (const uint32_t number : staleFolders_) WriteLostFolder(number, number | kSyntheticFolderId);
  }
  if (scanCallback_ && rc == kOk) return scanCallback_(user_, 100, scale_, secondsLeft, 0, 0, 0, 0, 0, 0, 0);
  return rc;
}

int CFastNtfsRecovery::WalkExtent(const RunExtent& e, uint64_t total, uint64_t& done, uint64_t& lastEstimate,
                                  int& secondsLeft) {
  const NtfsGeometry& g = volume_.geometry();
  const uint64_t spc = static_cast<uint64_t>(g.sectorsPerCluster);
  const uint64_t bps = static_cast<uint64_t>(g.bytesPerSector);
  const uint64_t cb = g.ClusterBytes();
  const uint64_t rs = static_cast<uint64_t>(g.recordSize);
  const uint64_t doneAtEnd = done + e.length * spc;
  // Holes in the $MFT hold no records; positions that overflow cannot be records.
  if (e.sparse || e.vcn > UINT64_MAX / cb || e.length > UINT64_MAX / cb - e.vcn) {
    done = doneAtEnd;
    return Report(done, total, lastEstimate, secondsLeft);
  }
  const uint64_t byteStart = e.vcn * cb;
  const uint64_t byteEnd = byteStart + e.length * cb;
  // Windows are mapped in whole sectors, which records of at least a sector
  // always fill.
  const bool mappable = rs >= bps && rs % bps == 0;
  // With clusters smaller than a record, a record may start in the previous
  // run; that one was read whole by number there.
  uint64_t pos = (byteStart + rs - 1) / rs * rs;
  while (pos < byteEnd && byteEnd - pos >= rs && pos / rs <= UINT32_MAX) {
    // No window reaches past the last record number a ScanRecord can hold.
    const uint64_t records = std::min<uint64_t>({kRecordsPerWindow, (byteEnd - pos) / rs, UINT32_MAX - pos / rs + 1});
    const uint64_t sector = g.volumeStartSector + e.lcn * spc + (pos - byteStart) / bps;
    uint64_t handled = 0;
    if (mappable) {
      // A source that cannot be mapped, or whose pages cannot all be brought
      // in, is read instead; so is the rest of a window that faulted.
      MappedView view;
      if (volume_.MapVolumeSectors(sector, records * rs / bps, view) == kOk) {
        if (int rc = WalkMappedWindow(view, pos / rs, records, handled, total, done, lastEstimate, secondsLeft)) {
          return rc;
        }
      }
    }
    while (handled < records) {
      const uint64_t chunk = std::min<uint64_t>(kRecordsPerChunk, records - handled);
      ReadAndHandleChunk(sector + handled * rs / bps, pos / rs + handled, chunk);
      handled += chunk;
      done += chunk * rs / bps;
      if (int rc = Report(done, total, lastEstimate, secondsLeft)) return rc;
    }
    pos += records * rs;
  }
  if (pos < byteEnd && pos / rs <= UINT32_MAX) {
    // A record split between this run and the next one.
    std::vector<uint8_t> record;
    if (volume_.ReadRecordByNumber(pos / rs, record) == kOk) {
      HandleFileRecord(static_cast<uint32_t>(pos / rs), record, true);
    }
  }
  done = doneAtEnd;
  return Report(done, total, lastEstimate, secondsLeft);
}

int CFastNtfsRecovery::WalkMappedWindow(const MappedView& view, uint64_t firstNumber, uint64_t records,
                                        uint64_t& handled, uint64_t total, uint64_t& done, uint64_t& lastEstimate,
                                        int& secondsLeft) {
  const NtfsGeometry& g = volume_.geometry();
  const size_t rs = static_cast<size_t>(g.recordSize);
  const uint64_t bps = static_cast<uint64_t>(g.bytesPerSector);
  bufferNumbers_.resize(kRecordsPerBatch);
  handled = 0;
  while (handled < records) {
    // Only free file records are copied out of the window, at most a batch
    // at a time; the flag word lies outside the words the update sequence
    // replaces, so it is read as it lies. Records never written (zeros) are
    // passed over here already.
    uint64_t next = handled;
    size_t found = 0;
    auto pick = [&] {
      for (; next < records && found < kRecordsPerBatch; ++next) {
        const uint8_t* record = view.data() + next * rs;
        if (record[0x16] != 0 || record[0x17] != 0 || !HasFileSignature(ByteView(record, rs))) continue;
        std::memcpy(recordBuffer_.data() + found * rs, record, rs);
        bufferNumbers_[found++] = static_cast<uint32_t>(firstNumber + next);
      }
    };
    // A fault abandons this batch as a whole (what it had copied is not
    // trusted); the caller reads the records from `handled` on.
    if (GuardedRead(view, pick) != kOk) return kOk;
    for (size_t i = 0; i < found; ++i) {
      HandleFileRecord(bufferNumbers_[i], std::span<uint8_t>(recordBuffer_.data() + i * rs, rs), false);
    }
    done += (next - handled) * rs / bps;
    handled = next;
    if (int rc = Report(done, total, lastEstimate, secondsLeft)) return rc;
  }
  return kOk;
}

void CFastNtfsRecovery::ReadAndHandleChunk(uint64_t sector, uint64_t firstNumber, uint64_t records) {
  const NtfsGeometry& g = volume_.geometry();
  const uint64_t rs = static_cast<uint64_t>(g.recordSize);
  const uint64_t bps = static_cast<uint64_t>(g.bytesPerSector);
  const uint64_t sectors = records * rs / bps;
  if (recordBuffer_.size() < records * rs) recordBuffer_.resize(static_cast<size_t>(records * rs));
  if (volume_.ReadVolumeSectors(sector, static_cast<uint32_t>(sectors), recordBuffer_.data()) != kOk) {
    // A bad sector (or the end of a cut-off image) costs the records it
    // holds, not the rest of the table: the chunk is read again record by
    // record, and a record that cannot be read is left as zeros, which no
    // record test accepts.
    const uint64_t perRecord = rs / bps;
    for (uint64_t k = 0; k < records; ++k) {
      uint8_t* dst = recordBuffer_.data() + k * rs;
      if (perRecord == 0 ||
          volume_.ReadVolumeSectors(sector + k * perRecord, static_cast<uint32_t>(perRecord), dst) != kOk) {
        std::memset(dst, 0, static_cast<size_t>(rs));
      }
    }
  }
  for (uint64_t k = 0; k < records; ++k) {
    HandleFileRecord(static_cast<uint32_t>(firstNumber + k),
                     std::span<uint8_t>(recordBuffer_.data() + k * rs, static_cast<size_t>(rs)), false);
  }
}

int CFastNtfsRecovery::Report(uint64_t done, uint64_t total, uint64_t& lastEstimate, int& secondsLeft) {
  const uint64_t now = TickCount();
  const uint64_t bps = static_cast<uint64_t>(volume_.geometry().bytesPerSector);
  if (now - lastEstimate >= kEstimateIntervalMs && scale_ == 100 && done <= total) {
    lastEstimate = now;
    const uint64_t elapsed = std::max<uint64_t>((now - scanStartMs_) / 1000, 1);
    const uint64_t rate = std::max<uint64_t>(done * bps / elapsed, 1);
    secondsLeft = static_cast<int>(std::min<uint64_t>((total - done) * bps / rate, INT32_MAX));
  }
  if (!scanCallback_) return kOk;
  const int progress = total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
  return scanCallback_(user_, progress, scale_, secondsLeft, 0, 0, 0, 0, 0, 0, 0);
}

void CFastNtfsRecovery::HandleFileRecord(uint32_t number, std::span<uint8_t> record, bool prepared) {
  if (number <= kLastSystemRecord) return;
  const ByteView view(record.data(), record.size());
  // Only free records that are not directories: deleted files. The flag
  // word lies outside the words the update sequence replaces, so it can be
  // tested before the record is repaired.
  if (view.le16(0x16) != 0) return;
  if (!prepared && PrepareFileRecord(record, volume_.geometry()) != kOk) return;
  const FileRecordHeader h = ReadRecordHeader(view);
  // Extension records hold pieces of another file, which is listed through
  // its base record.
  if (h.baseRecord != 0) return;
  RecordFacts facts;
  if (!GatherFacts(number, view, facts, true)) return;

  ScanRecord r{};
  FillEntry(r, number, facts, false);
  r.contentOk = ContentCheck(view, r.entrySector, r.Name());
  const ParentPlace place = ResolveParentChain(facts.first.parentReference);
  ScanRecord* slot = store_->AppendRecord();
  const int32_t index = slot->recordIndex;
  *slot = r;
  slot->recordIndex = index;
  store_->AddRelation(MakeRelationKey(place.depth, place.id), index, static_cast<int>(number), nullptr);
}

void CFastNtfsRecovery::HandlePendingFolder(uint32_t number) {
  std::vector<uint8_t> record;
  // A parent that cannot be read, is no folder any more, or closed a loop
  // becomes a lost folder under the root, so that its files stay reachable.
  if (volume_.ReadRecordByNumber(number, record) != kOk || cutFolders_.count(number)) {
    WriteLostFolder(number, number);
    return;
  }
  const ByteView view(record.data(), record.size());
  const FileRecordHeader h = ReadRecordHeader(view);
  RecordFacts facts;
  if (!(h.flags & kRecordIsDirectory) || !GatherFacts(number, view, facts, true)) {
    WriteLostFolder(number, number);
    return;
  }
  ScanRecord r{};
  FillEntry(r, number, facts, true);
  r.deleted = (h.flags & kRecordInUse) ? 0 : 1;
  const ParentPlace place = ResolveParentChain(facts.first.parentReference);
  ScanRecord* slot = store_->AppendRecord();
  const int32_t index = slot->recordIndex;
  *slot = r;
  slot->recordIndex = index;
  const std::string name = r.Name();
  store_->AddRelation(MakeRelationKey(place.depth, place.id), index, static_cast<int>(number), name.c_str());
}

// A lost folder under the root, named after the record it stands for; id is
// the record number, or for the old folder of stale references the number
// with kSyntheticFolderId set, so that its files never mix with those of the
// folder that holds the record now.
void CFastNtfsRecovery::WriteLostFolder(uint32_t number, uint32_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "LostFolder%u", number);
  ScanRecord* slot = store_->AppendRecord();
  const int32_t index = slot->recordIndex;
  ScanRecord r{};
  r.driveLetter = driveLetter_;
  r.source = kSourceFastNtfs;
  r.isFolder = 1;
  r.deleted = 1;
  r.contentOk = 1;
  r.recordIndex = index;
  r.id = static_cast<int32_t>(id);
  r.clusterBytes = -1;
  r.SetName(name);
  *slot = r;
  store_->AddRelation(MakeRelationKey(0, kRootRecord), index, static_cast<int>(id), name);
}

void CFastNtfsRecovery::FillEntry(ScanRecord& r, uint32_t number, const RecordFacts& facts, bool folder) const {
  const NtfsGeometry& g = volume_.geometry();
  r.driveLetter = driveLetter_;
  r.source = kSourceFastNtfs;
  r.isFolder = folder ? 1 : 0;
  r.deleted = 1;
  r.contentOk = 1;
  r.id = static_cast<int32_t>(number);
  r.clusterBytes = static_cast<int32_t>(g.ClusterBytes());
  r.created = facts.first.created;
  r.accessed = facts.first.accessed;
  r.modified = facts.first.modified;
  r.size = facts.dataSize.value_or(facts.first.realSize);
  r.dataStartSector = 0;
  r.entrySector = volume_.MapRecordToSector(number).value_or(0);
  r.volumeStartSector = g.volumeStartSector;
  r.SetName(Utf16ToUtf8(facts.name));
}

void CFastNtfsRecovery::TakeNames(ByteView record, size_t limit, RecordFacts& facts, RecordShape* shape) {
  AttributeWalker walk(record, limit);
  Attribute a;
  bool dataSeen = false;
  while (walk.Next(a)) {
    if (shape != nullptr) {
      // The size comes from the first unnamed $DATA, as DataSizeOfRecord
      // takes it.
      if (a.type == kAttrData && a.nameLength == 0 && !dataSeen) {
        dataSeen = true;
        shape->dataSize = DataSizeOfAttribute(a);
      }
      if (a.type == kAttrAttributeList && !shape->list) shape->list = a;
    }
    if (a.type != kAttrFileName) continue;
    const auto fn = ReadFileName(a);
    if (!fn) continue;
    if (!facts.hasName) {
      facts.hasName = true;
      facts.first = *fn;
      facts.name = fn->name;
      facts.nameSpace = fn->nameSpace;
    } else if (NameRank(fn->nameSpace) > NameRank(facts.nameSpace)) {
      facts.name = fn->name;
      facts.nameSpace = fn->nameSpace;
    }
  }
}

bool CFastNtfsRecovery::GatherFacts(uint32_t number, ByteView record, RecordFacts& facts, bool wantSize) {
  const FileRecordHeader h = ReadRecordHeader(record);
  const size_t limit = std::min<size_t>(h.bytesInUse, record.size());
  // One walk over the base record gives its names, its attribute list and
  // its data size.
  RecordShape shape;
  TakeNames(record, limit, facts, &shape);
  const std::optional<Attribute>& list = shape.list;
  if (!facts.hasName && list) {
    // The names of a file spread over several records may lie in its
    // extension records (ntfs-3g puts them there); the list says which.
    std::vector<uint8_t> extension;
    for (const uint64_t holder : volume_.NameRecords(*list, number)) {
      if (volume_.ReadRecordByNumber(holder, extension) != kOk) continue;
      const ByteView ext(extension.data(), extension.size());
      const FileRecordHeader eh = ReadRecordHeader(ext);
      // A deleted file's extension records may since belong to another file.
      if (eh.baseRecord != number) continue;
      TakeNames(ext, std::min<size_t>(eh.bytesInUse, ext.size()), facts, nullptr);
    }
  }
  if (!facts.hasName) return false;
  if (!wantSize) return true;
  facts.dataSize = shape.dataSize;
  if (!facts.dataSize && list) {
    // The data attribute itself lives in an extension record.
    DataStream stream;
    if (volume_.LoadDataStream(record, stream) == kOk) facts.dataSize = stream.realSize;
  }
  return true;
}

void CFastNtfsRecovery::AddPending(uint32_t number) {
  if (pendingSet_.insert(number).second) pendingFolders_.push_back(number);
}

const CFastNtfsRecovery::FolderFacts& CFastNtfsRecovery::LookUpFolder(uint32_t number) {
  auto it = folderFacts_.find(number);
  if (it != folderFacts_.end()) return it->second;
  FolderFacts f;
  std::vector<uint8_t> record;
  if (volume_.ReadRecordByNumber(number, record) == kOk) {
    const ByteView view(record.data(), record.size());
    RecordFacts facts;
    const FileRecordHeader h = ReadRecordHeader(view);
    if ((h.flags & kRecordIsDirectory) && GatherFacts(number, view, facts, false)) {
      f.usable = true;
      f.inUse = (h.flags & kRecordInUse) != 0;
      f.sequence = h.sequenceNumber;
      f.parentReference = facts.first.parentReference;
    }
  }
  return folderFacts_.emplace(number, f).first->second;
}

void CFastNtfsRecovery::AddStale(uint32_t number) {
  if (staleSet_.insert(number).second) staleFolders_.push_back(number);
}

// Follows the parent references from a file's parent up to the root: how
// many folders lie between (the root not counted) and the folder the file is
// listed in. Every folder met is queued for pass 2. A chain ends at the root,
// or at a folder that cannot be used as one, which pass 2 then writes as a
// lost folder; a chain that closes a loop or runs too long is cut at its last
// folder, which is written as a lost folder too. A reference whose sequence
// number the record no longer matches names a folder that is gone, whose
// record another folder took: the chain ends in that old folder's own lost
// folder, and the new folder is not on it. So every chain ends at the root
// and every logged file can be reached from it.
CFastNtfsRecovery::ParentPlace CFastNtfsRecovery::ResolveParentChain(uint64_t parentReference) {
  ParentPlace place;
  std::unordered_set<uint32_t> visited;
  uint32_t p = ReferenceFolder(parentReference);
  uint16_t sequence = ReferenceSequence(parentReference);
  place.id = p;
  uint32_t last = p;
  while (p != kRootRecord) {
    if (!visited.insert(p).second) {
      cutFolders_.insert(last);
      break;
    }
    const FolderFacts& f = LookUpFolder(p);
    if (f.usable && !ReferenceMatches(sequence, f.sequence, f.inUse)) {
      AddStale(p);
      if (place.depth == 0) place.id = p | kSyntheticFolderId;
      ++place.depth;
      break;
    }
    AddPending(p);
    ++place.depth;
    if (cutFolders_.count(p)) break;
    if (place.depth >= kMaxChainSteps) {
      cutFolders_.insert(p);
      break;
    }
    if (!f.usable) break;
    last = p;
    p = ReferenceFolder(f.parentReference);
    sequence = ReferenceSequence(f.parentReference);
  }
  return place;
}

int32_t CFastNtfsRecovery::ContentCheck(ByteView record, uint64_t entrySector, const std::string& name) {
  const std::string_view ext = NameExtension(name);
  DataStream stream;
  if (volume_.LoadDataStream(record, stream) != kOk) return 1;
  const NtfsGeometry& g = volume_.geometry();
  if (stream.resident) {
    if (stream.value.empty()) return 0;
    if (ext.empty()) return 1;
    return MatchesExtension(contentCheck_, stream.value.data(), stream.value.size(), ext, Source(), g.bytesPerSector,
                            entrySector)
               ? 1
               : 0;
  }
  if (ext.empty() || stream.IsEncrypted() || stream.runs.empty() || stream.realSize == 0) return 1;
  const DataRun& first = stream.runs.front();
  // A file that starts with a hole has no first sector to look at.
  if (first.sparse || first.offsetClusters <= 0) return 1;
  const uint64_t lcn = static_cast<uint64_t>(first.offsetClusters);
  if (lcn >= volume_.volumeClusters()) return 1;
  const uint64_t sector = g.volumeStartSector + lcn * static_cast<uint64_t>(g.sectorsPerCluster);
  std::vector<uint8_t> bytes(static_cast<size_t>(g.bytesPerSector));
  size_t got = 0;
  if (stream.IsCompressed()) {
    // What the file begins with, not its compressed form.
    StreamReader reader(volume_, stream);
    if (reader.Read(0, bytes, got) != kOk || got == 0) return 1;
    bytes.resize(got);
  } else if (volume_.ReadVolumeSectors(sector, 1, bytes.data()) != kOk) {
    return 1;
  }
  return MatchesExtension(contentCheck_, bytes.data(), bytes.size(), ext, Source(), g.bytesPerSector, sector) ? 1 : 0;
}

int CFastNtfsRecovery::OpenRecordStream(const ScanRecord& record, DataStream& stream) {
  if (!opened_) return kErrInvalidHandle;
  return AsFileError(volume_.LoadDataStream(record.entrySector, stream));
}

int CFastNtfsRecovery::GatherStream(const ScanRecord& record, FileWriteFrame& frame) {
  const uint32_t number = static_cast<uint32_t>(record.id);
  DataStream stream;
  if (int rc = OpenRecordStream(record, stream)) {
    if (opened_) SetFailurePlace(DataAttributeFailurePlace(number));
    return rc;
  }
  // EFS data cannot be decrypted here: the file is listed, but its
  // recovery fails instead of writing ciphertext as if it were the file.
  if (!stream.resident && stream.IsEncrypted()) return kErrFileEncrypted;
  // Only what the runs back is written, whatever size the record claims.
  StreamReader reader(volume_, stream);
  bool sourceFailed = false;
  const int rc = WriteStreamToFrame(reader, frame, &sourceFailed);
  if (sourceFailed) SetFailurePlace(StreamFailurePlace(number, stream));
  return rc;
}

int CFastNtfsRecovery::RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination,
                                     int baseDepth, RecoveryTarget* target) {
  ClearFailurePlace();
  if (!record) return kErrInvalidParameter;
  return RecoverRecordTree(
      record, destination, baseDepth, fileCallback_, user_,
      [this](const ScanRecord& folder, int depth, std::vector<ScanRecord>& out) {
        return ListFolder(&folder, depth, out);
      },
      [this](const ScanRecord& r, FileWriteFrame& frame) { return GatherStream(r, frame); }, target);
}

RelationKey CFastNtfsRecovery::FolderKey(const ScanRecord* folder, int depth) const {
  const uint32_t id = (folder == nullptr || folder->id == 0) ? kRootRecord : static_cast<uint32_t>(folder->id);
  return MakeRelationKey(static_cast<uint32_t>(depth), id);
}

int CFastNtfsRecovery::BuildAllocationMap() {
  if (!opened_) return kErrInvalidHandle;
  constexpr uint32_t kBitmapRecord = 6;
  const auto sector = volume_.MapRecordToSector(kBitmapRecord);
  if (!sector) return kErrNoFileSignature;
  DataStream stream;
  int rc = volume_.LoadDataStream(*sector, stream);
  if (rc == kErrAttributeNotFound) return kErrInvalidParameter;
  if (rc != kOk) return rc;
  // Bytes past the volume's last cluster describe nothing; a size field
  // claiming more is not allowed to size the buffer.
  const uint64_t needed = (volume_.volumeClusters() + 7) / 8;
  const uint64_t length = std::min(stream.realSize, needed);
  try {
    bitmap_.assign(static_cast<size_t>(length), 0);
  } catch (const std::bad_alloc&) {
    bitmap_.clear();
    return kErrNotEnoughMemory;
  }
  StreamReader reader(volume_, stream);
  for (uint64_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, length - offset));
    size_t got = 0;
    rc = reader.Read(offset, std::span<uint8_t>(bitmap_.data() + offset, want), got);
    if (rc == kOk && got == 0) rc = kErrReadFault;
    if (rc != kOk) {
      bitmap_.clear();
      return AsFileError(rc);
    }
    offset += got;
  }
  return kOk;
}

// Positions and counts are sectors from the volume's start. The free run
// starts at the first free cluster at or after the position and ends at the
// next allocated one. When no free cluster follows, the position becomes the
// volume's sector count, so that a caller walking the extents always ends.
int CFastNtfsRecovery::NextFreeExtent(uint64_t* sector, uint64_t* sectorCount) {
  if (!sector || !sectorCount) return kErrInvalidParameter;
  *sectorCount = 0;
  const uint64_t total = volume_.volumeSectors();
  const uint64_t spc = static_cast<uint64_t>(std::max(volume_.geometry().sectorsPerCluster, 1));
  const uint64_t position = *sector;
  if (!opened_ || position >= total) {
    *sector = total;
    return 1;
  }
  const uint64_t clusters = std::min<uint64_t>(volume_.volumeClusters(), static_cast<uint64_t>(bitmap_.size()) * 8);
  const auto allocated = [this](uint64_t c) { return (bitmap_[c / 8] >> (c % 8)) & 1; };
  uint64_t c = position / spc;
  while (c < clusters && allocated(c)) {
    c = (c % 8 == 0 && bitmap_[c / 8] == 0xFF) ? c + 8 : c + 1;
  }
  if (c >= clusters) {
    *sector = total;
    return 1;
  }
  const uint64_t start = c == position / spc ? position : c * spc;
  uint64_t end = c;
  while (end < clusters && !allocated(end)) {
    end = (end % 8 == 0 && bitmap_[end / 8] == 0 && end + 8 <= clusters) ? end + 8 : end + 1;
  }
  *sector = start;
  *sectorCount = std::min(end * spc, total) - start;
  return 1;
}

int CFastNtfsRecovery::ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) {
  const uint32_t number = static_cast<uint32_t>(record.id);
  DataStream stream;
  if (int rc = OpenRecordStream(record, stream)) {
    if (opened_) SetFailurePlace(DataAttributeFailurePlace(number));
    return rc;
  }
  // EFS data cannot be decrypted here: no ciphertext is shown as the file.
  if (!stream.resident && stream.IsEncrypted()) return kErrFileEncrypted;
  StreamReader reader(volume_, stream);
  std::vector<uint8_t> piece(kPieceBytes);
  uint64_t offset = 0;
  while (offset < total) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - offset));
    size_t got = 0;
    const int rc = reader.Read(offset, std::span<uint8_t>(piece.data(), want), got);
    if (got > 0) {
      if (int answer = sink(piece.data(), got)) return answer;
      offset += got;
    }
    if (rc != kOk || got == 0) {
      SetFailurePlace(StreamFailurePlace(number, stream));
      return rc != kOk ? rc : kErrFileCorrupt;  // got 0: the stream ends before the listed size
    }
  }
  return kOk;
}

}  // namespace aq
