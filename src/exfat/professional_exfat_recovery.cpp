/*
 * Finds exFAT entry sets in the sectors the deep scan hands over, keeps each checked set once by
 * the volume byte of its file entry, and at the end files every set into a folder by the cluster
 * it lies in. FinishScan turns folder sets into cluster spans, gives each set a holder (a named
 * folder, the root, or a run of lost clusters), resolves parents while breaking loops, then logs
 * the files and after them every folder on a path to one. HandleSector takes nothing until
 * PrepareScan has opened a layout, and sets_ and taken_ are shared by HandleSector, Take and
 * FinishScan. Recovery and previews read data through ReadExfatRecord, with the free-cluster check
 * off when the layout came from the backup boot sector.
 */
#include "exfat/professional_exfat_recovery.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "engine/recovered_file_writer.h"
#include "exfat/fast_exfat_recovery.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "signature/signature_catalogue.h"

namespace aq {
namespace {

// The largest set: a file entry with 255 secondary entries.
constexpr size_t kMaxSetBytes = 256 * kExfatEntryBytes;
// Folder ids are clusters; the root of the listing is 0.
constexpr uint32_t kRootId = 0;

}  // namespace

CProfessionalExfatRecovery::CProfessionalExfatRecovery()
    : LogBackedEngine(Layout::kTree, PreviewRules{PreviewRules::Precedence::kDocumentFirst,
                                                  PreviewRules::Match::kAfterDot}) {}

CProfessionalExfatRecovery::~CProfessionalExfatRecovery() = default;

int CProfessionalExfatRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                             uint64_t sectorCount, char16_t driveLetter) {
  if (!source) return kErrInvalidHandle;
  source_ = std::move(source);
  startSector_ = startSector;
  // kWholeSource stands for the rest of the source: its total sector count is used.
  sectorCount_ = sectorCount == kWholeSource ? source_->totalSectors : sectorCount;
  driveLetter_ = driveLetter;
  return kOk;
}

bool CProfessionalExfatRecovery::MayHoldEntrySet(std::span<const uint8_t> sector, size_t sectorBytes) {
  const size_t n = std::min(sector.size(), sectorBytes);
  for (size_t off = 0; off + kExfatEntryBytes <= n; off += kExfatEntryBytes) {
    // Masking with 0x7F drops the top bit, so an entry with that bit cleared (a deleted one)
    // matches like a live one; fewer than 2 secondary entries cannot hold both a stream extension
    // and a name.
    if ((sector[off] & 0x7F) != (kExfatFileEntry & 0x7F) || sector[off + 1] < 2) continue;
    // The stream extension follows, in this sector or in the next one.
    if (off + 2 * kExfatEntryBytes > sector.size()) return true;
    if ((sector[off + kExfatEntryBytes] & 0x7F) == (kExfatStreamEntry & 0x7F)) return true;
  }
  return false;
}

int CProfessionalExfatRecovery::BeginScanLog(const char* name, const std::filesystem::path& folder) {
  sets_.clear();
  taken_.clear();
  std::filesystem::path where = folder;
  if (where.empty()) {
    store_.reset();
    // The store is dropped before asking for the current log folder, so an earlier scan's log is
    // closed first.
    if (int rc = CurrentLogFolder(where)) return rc;
  }
  if (int rc = NewStore()) return rc;
  if (name != nullptr && name[0] != '\0') return store_->OpenIn(where, name);
  const LocalTime t = GetLocalTime();
  const std::string base = FormatLogBaseName("Pro_Exfat_", startSector_, t.year, t.month, t.day, t.hour, t.minute);
  // A fresh scan never continues a log left by a scan of the same minute.
  for (const char* suffix : {"", "_Relation", "_DirInfo"}) (void)DeleteFileAt(where / (base + suffix));
  return store_->OpenIn(where, base);
}

int CProfessionalExfatRecovery::PrepareScan() {
  if (!source_) return kErrInvalidHandle;
  // An open layout is kept as it is, and so is fromBackup_ from that earlier open.
  if (volume_.IsOpen()) return kOk;
  fromBackup_ = false;
  if (volume_.Open(*source_, startSector_, sectorCount_) == kOk) return kOk;
  // The backup's bitmap is the old volume's own: its files are live in it.
  fromBackup_ = true;
  return volume_.Open(*source_, startSector_, sectorCount_, true);
}

bool CProfessionalExfatRecovery::HandleSector(std::span<const uint8_t> bytes, size_t sectorBytes,
                                              uint64_t absoluteSector) {
  if (!HasLayout() || !HasLog()) return false;
  const uint64_t ssb = volume_.sourceSectorBytes();
  // Guards the multiplication: absoluteSector * ssb would wrap past 64 bits.
  if (absoluteSector > UINT64_MAX / ssb) return false;
  const uint64_t sectorByte = absoluteSector * ssb;
  // Sectors before the volume's start lie outside it and cannot hold its sets.
  if (sectorByte < volume_.volumeStartByte()) return false;
  const ByteView view(bytes.data(), bytes.size());
  bool found = false;
  std::vector<uint8_t> more;
  // Starts are taken only within sectorBytes, while the parse may read on into the rest of bytes.
  for (size_t off = 0; off < sectorBytes && off + kExfatEntryBytes <= bytes.size(); off += kExfatEntryBytes) {
    if ((bytes[off] & 0x7F) != (kExfatFileEntry & 0x7F)) continue;
    const uint64_t volumeByte = sectorByte - volume_.volumeStartByte() + off;
    ExfatEntrySet set;
    ExfatSetParse parsed = ParseExfatEntrySet(view, off, set);
    if (parsed == ExfatSetParse::kTruncated) {
      // The set goes on past the bytes handed over: read it whole.
      more.assign(kMaxSetBytes, 0);
      size_t got = 0;
      (void)Source().ReadBytes(sectorByte + off, more.data(), more.size(), got);  // what arrived is parsed
      parsed = ParseExfatEntrySet(ByteView(more.data(), got), 0, set);
    }
    if (parsed != ExfatSetParse::kOk) continue;
    found = true;
    // Take drops a set already taken at the same volume byte, so a set seen in overlapping buffers
    // is logged once.
    Take(set, volumeByte);
  }
  return found;
}

void CProfessionalExfatRecovery::Take(const ExfatEntrySet& set, uint64_t volumeByte) {
  // A set is marked taken only when there is room, so once kMaxSets is reached nothing more is
  // remembered.
  if (sets_.size() >= kMaxSets || !taken_.insert(volumeByte).second) return;
  FoundSet f;
  f.set = set;
  f.volumeByte = volumeByte;
  f.entrySector = volume_.SectorOfByte(volumeByte);
  sets_.push_back(std::move(f));
}

void CProfessionalExfatRecovery::FillRecord(ScanRecord& r, const FoundSet& found) const {
  const ExfatGeometry& g = volume_.geometry();
  r.driveLetter = driveLetter_;
  r.source = kSourceProExfat;
  r.isFolder = found.set.IsFolder() ? 1 : 0;
  r.deleted = 1;
  r.contentOk = 1;
  // The first cluster is the folder id that FinishScan and FolderKey use in relation keys.
  r.id = static_cast<int32_t>(found.set.firstCluster);
  r.clusterBytes = static_cast<int32_t>(g.clusterBytes);
  r.created = found.set.created;
  r.accessed = found.set.accessed;
  r.modified = found.set.modified;
  r.size = found.set.IsFolder() ? 0 : found.set.dataBytes;
  // The heap offset in source sectors: with a 1 MiB heap offset and 512-byte sectors, 2048.
  r.dataStartSector = g.heapOffset / volume_.sourceSectorBytes();
  r.entrySector = found.entrySector;
  r.volumeStartSector = volume_.volumeStartSector();
  r.SetName(found.set.name);
}

int CProfessionalExfatRecovery::FinishScan() {
  if (!HasLog()) return kErrNoScanLog;
  // Without a layout or with no sets, the log is only flushed.
  if (!HasLayout() || sets_.empty()) return store_->Flush();
  const ExfatGeometry& g = volume_.geometry();
  const uint64_t cb = g.clusterBytes;
  const uint64_t maxFolderClusters = std::max<uint64_t>(1, kExfatMaxFolderBytes / cb);
  const auto clusterOf = [&](uint64_t volumeByte) -> uint32_t {
    if (volumeByte < g.heapOffset) return 0;
    // Clusters are numbered from 2: with heapOffset 0x100000 and 4096-byte clusters, byte 0x102040
    // gives 8256 / 4096 = 2, plus 2, cluster 4. Bytes before the heap or past the last cluster
    // (clusterCount + 1) give 0.
    const uint64_t c = (volumeByte - g.heapOffset) / cb + 2;
    return c <= g.clusterCount + 1 ? static_cast<uint32_t>(c) : 0;
  };

  // Each folder's clusters, as its own set gives them: start -> (end, set).
  // The first set found for a cluster keeps it.
  std::map<uint32_t, std::pair<uint64_t, size_t>> spans;
  for (size_t i = 0; i < sets_.size(); ++i) {
    const ExfatEntrySet& s = sets_[i].set;
    if (!s.IsFolder() || !g.IsDataCluster(s.firstCluster)) continue;
    // Rounds up, at least one cluster: 10000 bytes in 4096-byte clusters gives 2 + 1 = 3, the span
    // [c, c + 3).
    const uint64_t n = std::clamp<uint64_t>(s.dataBytes / cb + (s.dataBytes % cb != 0), 1, maxFolderClusters);
    spans.emplace(s.firstCluster, std::make_pair(uint64_t{s.firstCluster} + n, i));
  }
  const auto folderAt = [&](uint32_t c) -> const std::pair<uint64_t, size_t>* {
    // Only the span with the greatest start at or below c is checked, so c must lie before that
    // span's end.
    auto it = spans.upper_bound(c);
    if (it == spans.begin()) return nullptr;
    --it;
    return c < it->second.first ? &it->second : nullptr;
  };

  // Where each set lies: a named folder, the root, or a lost folder. The
  // clusters of lost folders that follow each other are one folder, named
  // after the first.
  std::vector<uint32_t> lostClusters;
  std::vector<uint32_t> holder(sets_.size(), kRootId);
  for (size_t i = 0; i < sets_.size(); ++i) {
    const uint32_t c = clusterOf(sets_[i].volumeByte);
    // A folder's own set lies in its parent's clusters, so a folder's holder is its parent.
    if (const auto* span = folderAt(c)) {
      holder[i] = sets_[span->second].set.firstCluster;
    } else if (c == 0 || c == g.rootCluster) {
      holder[i] = kRootId;
    } else {
      holder[i] = c;
      lostClusters.push_back(c);
    }
  }
  std::sort(lostClusters.begin(), lostClusters.end());
  lostClusters.erase(std::unique(lostClusters.begin(), lostClusters.end()), lostClusters.end());
  std::unordered_map<uint32_t, uint32_t> lostRun;  // cluster -> first cluster of its run
  for (size_t i = 0; i < lostClusters.size(); ++i) {
    const uint32_t c = lostClusters[i];
    // Sorted clusters that follow each other share the first one: 40, 41, 42, 50 map to 40, 40,
    // 40, 50.
    lostRun[c] = (i > 0 && lostClusters[i - 1] + 1 == c) ? lostRun[lostClusters[i - 1]] : c;
  }
  for (size_t i = 0; i < sets_.size(); ++i) {
    if (auto it = lostRun.find(holder[i]); it != lostRun.end()) holder[i] = it->second;
  }

  // The folder set of each named folder id, and the parent each folder is
  // filed under; a folder that comes back to itself going up is filed at
  // the root.
  std::unordered_map<uint32_t, size_t> folderSet;
  for (const auto& [start, span] : spans) folderSet.emplace(start, span.second);
  std::unordered_map<uint32_t, uint32_t> parentOf;
  for (const auto& [id, index] : folderSet) {
    // Starting with id itself in seen catches a folder whose set lies in its own clusters: its
    // holder is its id and it goes to the root.
    std::unordered_set<uint32_t> seen{id};
    uint32_t up = holder[index];
    bool loop = false;
    while (up != kRootId) {
      if (!seen.insert(up).second) {
        loop = true;
        break;
      }
      const auto it = folderSet.find(up);
      if (it == folderSet.end()) break;  // a lost folder: filed at the root
      up = holder[it->second];
    }
    // Without a loop the parent is the holder even when the walk stopped at a lost folder; that
    // lost folder is then logged at the root.
    parentOf[id] = loop ? kRootId : holder[index];
  }

  // Files first, then the folders that lead to them.
  std::unordered_set<uint32_t> needed;
  std::vector<uint32_t> neededOrder;
  // Walks up from a folder id, noting each folder once, until the root, a repeat, or an id with no
  // parent entry (a lost folder, itself still noted).
  const auto need = [&](uint32_t id) {
    std::unordered_set<uint32_t> seen;
    while (id != kRootId && seen.insert(id).second) {
      if (needed.insert(id).second) neededOrder.push_back(id);
      const auto it = parentOf.find(id);
      if (it == parentOf.end()) return;
      id = it->second;
    }
  };
  for (size_t i = 0; i < sets_.size(); ++i) {
    const FoundSet& f = sets_[i];
    // Folders are logged only through need, and sets the deleted-file engine already lists are
    // skipped.
    if (f.set.IsFolder() || known_.count({f.entrySector, f.set.firstCluster})) continue;
    ScanRecord* r = store_->AppendRecord();
    const int32_t index = r->recordIndex;
    FillRecord(*r, f);
    r->recordIndex = index;
    // contentOk from FillRecord is replaced by the check of the file's first sector.
    r->contentOk = ContentCheck(f.set.firstCluster, f.set.name);
    store_->AddRelation(MakeRelationKey(0, holder[i]), index, static_cast<int>(f.set.firstCluster), nullptr);
    need(holder[i]);
  }
  for (uint32_t id : neededOrder) {
    ScanRecord* r = store_->AppendRecord();
    const int32_t index = r->recordIndex;
    uint32_t parent = kRootId;
    // Named folders take their own set and resolved parent; any other id is a lost run, given a
    // made-up folder record such as LostFolder40 with its first sector as entry sector, filed at
    // the root.
    if (const auto it = folderSet.find(id); it != folderSet.end()) {
      FillRecord(*r, sets_[it->second]);
      parent = parentOf[id];
    } else {
      FoundSet lost;
      lost.set.attributes = kExfatAttrFolder;
      lost.set.firstCluster = id;
      lost.entrySector = volume_.ClusterSector(id);
      char name[32];
      std::snprintf(name, sizeof name, "LostFolder%u", id);
      lost.set.name = name;
      FillRecord(*r, lost);
    }
    r->recordIndex = index;
    store_->AddRelation(MakeRelationKey(0, parent), index, static_cast<int>(id), r->name);
  }
  // taken_ is kept; after this setsFound() is 0.
  sets_.clear();
  return store_->Flush();
}

int CProfessionalExfatRecovery::ContentCheck(uint32_t firstCluster, std::string_view name) {
  const std::string_view ext = NameExtension(name);
  // With no extension or a cluster outside the heap there is nothing to check against, and the
  // file counts as matching; a failed read below counts the same.
  if (ext.empty() || !volume_.geometry().IsDataCluster(firstCluster)) return 1;
  const uint32_t ssb = volume_.sourceSectorBytes();
  std::vector<uint8_t> buf(ssb);
  size_t got = 0;
  if (volume_.ReadVolumeBytes(volume_.geometry().ClusterOffset(firstCluster), buf.data(), ssb, got) != kOk) return 1;
  return MatchesExtension(contentCheck_, buf.data(), buf.size(), ext, Source(), static_cast<int>(ssb),
                          volume_.ClusterSector(firstCluster))
             ? 1
             : 0;
}

RelationKey CProfessionalExfatRecovery::FolderKey(const ScanRecord* folder, int) const {
  // Gives the same key AddRelation used in FinishScan; depth plays no part, and a null folder
  // means the root.
  return MakeRelationKey(0, folder ? static_cast<uint32_t>(folder->id) : kRootId);
}

int CProfessionalExfatRecovery::RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination,
                                              int baseDepth, RecoveryTarget* target) {
  ClearFailurePlace();
  if (!record) return kErrInvalidParameter;
  // A scan log read back in a later run: the layout is taken again.
  if (!HasLayout()) (void)PrepareScan();
  return RecoverRecordTree(
      record, destination, baseDepth, fileCallback_, user_,
      [this](const ScanRecord& folder, int depth, std::vector<ScanRecord>& out) {
        return ListFolder(&folder, depth, out);
      },
      [this](const ScanRecord& file, FileWriteFrame& frame) {
        uint32_t failed = 0;
        const int rc = ReadExfatRecord(
            volume_, file, file.size, !fromBackup_, [&frame](const uint8_t* p, size_t n) { return frame.Write(p, n); }, failed);
        // A cancel is not a failure; any other error records the cluster where the read stopped.
        if (rc != kOk && rc != kCancelCode) SetFailurePlace(ClusterPlace(failed));
        return rc;
      },
      target);
}

// Previews share recovery's read path, reading up to total bytes into sink.
int CProfessionalExfatRecovery::ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) {
  if (!HasLayout()) (void)PrepareScan();
  uint32_t failed = 0;
  const int rc = ReadExfatRecord(volume_, record, total, !fromBackup_, sink, failed);
  if (rc != kOk && rc != kCancelCode) SetFailurePlace(ClusterPlace(failed));
  return rc;
}

}  // namespace aq
