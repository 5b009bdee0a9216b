/*
 * Walks an exFAT volume's folder tree breadth first from the root and logs every deleted file, and
 * every file inside a deleted folder, as a record tied to its folder. Found folders wait in
 * folderMap_ and folderQueue_, and walked_ keeps each cluster from being walked twice. Only
 * folders noted in foldersWithFiles_ are logged, after the walk has ended. Recovery and preview
 * re-read the entry set at a record's entry sector to learn how its stream lies. The allocation
 * bitmap loaded at open supplies free extents for a deep scan.
 */
#include "exfat/fast_exfat_recovery.h"

#include <algorithm>
#include <new>

#include "platform/byte_view.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "signature/signature_catalogue.h"

namespace aq {

// The record's id is the stream's first cluster, and checkFree makes every cluster need to be
// free. Without a matching set at the entry sector, the stream is taken as chained, with all of
// its bytes written.
int ReadExfatRecord(ExfatVolume& volume, const ScanRecord& record, uint64_t total, bool checkFree,
                    const ExfatVolume::Sink& sink, uint32_t& failedCluster) {
  failedCluster = 0;
  if (!volume.IsOpen()) return kErrInvalidHandle;
  ExfatStream stream;
  stream.firstCluster = static_cast<uint32_t>(record.id);
  stream.dataBytes = stream.validBytes = record.size;
  stream.deleted = checkFree;
  // The set at the entry sector, when it is still the one the record came
  // from, says how the stream lies; its file entry starts inside that sector.
  const uint32_t ssb = volume.sourceSectorBytes();
  // This refuses an entry sector whose byte offset would overflow or that lies before the volume's
  // first byte.
  if (record.entrySector <= UINT64_MAX / ssb && record.entrySector * ssb >= volume.volumeStartByte()) {
    const uint64_t at = record.entrySector * ssb - volume.volumeStartByte();
    const uint64_t volumeBytes = volume.geometry().volumeBytes;
    if (at < volumeBytes) {
      // A set starting in the sector may run up to 256 entries beyond it. With 512-byte sectors
      // that is 512 + 8192 = 8704 bytes, or less at the volume's end.
      const size_t len = static_cast<size_t>(std::min<uint64_t>(ssb + 256 * kExfatEntryBytes, volumeBytes - at));
      std::vector<uint8_t> bytes(len);
      size_t got = 0;
      (void)volume.ReadVolumeBytes(at, bytes.data(), len, got);  // what arrived is searched
      const ByteView view(bytes.data(), got);
      // Only offsets inside the entry sector itself are tried, one entry at a time.
      for (size_t off = 0; off < ssb && off + kExfatEntryBytes <= got; off += kExfatEntryBytes) {
        ExfatEntrySet set;
        if (ParseExfatEntrySet(view, off, set) != ExfatSetParse::kOk) continue;
        // Another set in the same sector belongs to another file, so the first cluster and the
        // size must both match.
        if (set.firstCluster != stream.firstCluster || set.dataBytes != record.size) continue;
        stream.noFatChain = set.NoFatChain();
        stream.validBytes = std::min(set.validBytes, set.dataBytes);
        break;
      }
    }
  }
  // total caps what is delivered. A 4096-byte preview of a 1 MiB record reads 4096 bytes, and
  // validBytes shrinks with it.
  stream.dataBytes = std::min(stream.dataBytes, total);
  stream.validBytes = std::min(stream.validBytes, stream.dataBytes);
  return volume.ReadStream(stream, sink, failedCluster);
}

CFastExfatRecovery::CFastExfatRecovery()
    : LogBackedEngine(Layout::kTree, PreviewRules{PreviewRules::Precedence::kDocumentFirst,
                                                  PreviewRules::Match::kAfterDot}),
      ticks_(TickCount) {}

CFastExfatRecovery::~CFastExfatRecovery() = default;

int CFastExfatRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                     uint64_t sectorCount, char16_t driveLetter) {
  // A second open keeps the first source and succeeds.
  if (IsOpen()) return kOk;
  if (!source) return kErrInvalidHandle;
  source_ = std::move(source);
  driveLetter_ = driveLetter;
  const int rc = volume_.Open(*source_, startSector, sectorCount == kWholeSource ? source_->totalSectors : sectorCount);
  // A failed open drops the source again, so a later call can try another one.
  if (rc != kOk) source_.reset();
  return rc;
}

// ---- the scan --------------------------------------------------------------

int CFastExfatRecovery::Scan(const char* logName) {
  // All walk state is cleared before anything else, so a scan never mixes with folders from an
  // earlier one.
  ClearFailurePlace();
  folderQueue_.clear();
  folderMap_.clear();
  foldersWithFiles_.clear();
  foldersWithFilesSet_.clear();
  walked_.clear();
  store_.reset();
  if (!resumeIndex()) return kErrNoResumeIndex;
  // With a log name given, that log is reopened and no walk is made.
  if (logName) return ReopenLog(logName);
  if (!IsOpen()) return kErrInvalidHandle;
  const LocalTime t = GetLocalTime();
  const std::string name =
      FormatLogBaseName("Fast_", volume_.volumeStartSector(), t.year, t.month, t.day, t.hour, t.minute);
  if (int rc = StartFreshLog(name)) return rc;
  return Walk();
}

int CFastExfatRecovery::Report(int progress, int extra) {
  if (!scanCallback_) return kOk;
  return scanCallback_(user_, progress, scale_, extra, 0, 0, 0, 0, 0, 0, 0);
}

// Progress on scale 100 counts from 2 with a countdown of 99, 98 and so on that stays at 10. Scale
// 9 counts from 21. Reports 80 and 100 bracket the folder logging.
int CFastExfatRecovery::Walk() {
  const uint32_t root = volume_.geometry().rootCluster;
  folderQueue_.push_back(root);
  uint64_t lastReport = ticks_();
  int reportCount = 2, countdown = 99, innerCount = 21;
  int result = Report(1, -1);
  while (result == kOk && !folderQueue_.empty() && walked_.size() < kMaxFolders) {
    const uint32_t cluster = folderQueue_.front();
    folderQueue_.pop_front();
    // A cluster queued twice, when a later set replaced an earlier one, is walked only once.
    if (!walked_.insert(cluster).second) continue;
    if (cluster == root) {
      // The root has no entry of its own: its chain says how long it is.
      ExfatStream rootStream;
      rootStream.firstCluster = root;
      WalkFolder(root, rootStream, false);
    } else if (auto it = folderMap_.find(cluster); it != folderMap_.end()) {
      const FoundFolder found = it->second;
      WalkFolder(cluster, found.stream, found.record.deleted != 0);
    }
    const uint64_t now = ticks_();
    // Reports come at most once per kReportIntervalMs, whatever the number of folders walked.
    if (now - lastReport < kReportIntervalMs) continue;
    lastReport = now;
    if (scale_ == 100) {
      result = Report(reportCount++, countdown > 10 ? countdown-- : countdown);
    } else if (scale_ == 9) {
      result = Report(innerCount++, -1);
    }
  }
  if (result == kOk) result = Report(80, 10);
  // Folders are logged only after the walk, since only then is it known which ones hold files
  // somewhere beneath them.
  LogFolders();
  if (result == kOk) result = Report(100, 0);
  if (store_) (void)store_->Flush();
  return result;
}

// The clusters are appended one by one to area, and off runs across all of them. A set that
// crosses into the next cluster is therefore parsed once that cluster has been appended.
void CFastExfatRecovery::WalkFolder(uint32_t cluster, const ExfatStream& folderStream, bool insideDeleted) {
  const ExfatGeometry& g = volume_.geometry();
  // The folder's clusters: the root along its chain as far as a folder may
  // reach; any other folder as its entry says, no further than that either.
  std::vector<uint32_t> clusters;
  uint32_t stop = 0;
  if (cluster == g.rootCluster) {
    std::unordered_set<uint32_t> seen;
    // With 4096-byte clusters the limit is 256 MiB / 4096 = 65536 clusters.
    const uint64_t limit = std::max<uint64_t>(1, kExfatMaxFolderBytes / g.clusterBytes);
    for (uint32_t c = cluster; g.IsDataCluster(c) && clusters.size() < limit && seen.insert(c).second;) {
      clusters.push_back(c);
      uint32_t next = 0;
      if (volume_.ReadFatEntry(c, next) != kOk) break;
      c = next;
    }
  } else {
    ExfatStream s = folderStream;
    s.dataBytes = std::min(s.dataBytes, kExfatMaxFolderBytes);
    // A deleted folder's clusters that were taken since hold other data:
    // its entries are read as far as its free clusters go.
    (void)volume_.StreamClusters(s, clusters, stop);
  }
  // Cluster by cluster, so that a folder is read no further than its end
  // mark; a set that crosses into the next cluster waits for it.
  std::vector<uint8_t> area;
  size_t off = 0;
  for (size_t i = 0; i < clusters.size(); ++i) {
    const size_t filled = area.size();
    try {
      // On allocation or read failure this folder's walk ends, keeping the sets already handled.
      area.resize(filled + g.clusterBytes);
    } catch (const std::bad_alloc&) {
      return;
    }
    size_t got = 0;
    if (volume_.ReadVolumeBytes(g.ClusterOffset(clusters[i]), area.data() + filled, g.clusterBytes, got) != kOk) {
      return;
    }
    const ByteView v(area.data(), area.size());
    while (off + kExfatEntryBytes <= area.size()) {
      if (v.u8(off) == 0) return;  // the end of the folder
      ExfatEntrySet set;
      const ExfatSetParse parsed = ParseExfatEntrySet(v, off, set);
      // A set cut off by the end of the area waits for the next cluster. In the last cluster it is
      // skipped like any damaged entry.
      if (parsed == ExfatSetParse::kTruncated && i + 1 < clusters.size()) break;
      if (parsed != ExfatSetParse::kOk) {
        // Stepping one entry, not one set, lets valid sets be found among stray or damaged
        // entries.
        off += kExfatEntryBytes;
        continue;
      }
      // off indexes the joined clusters. With 4096-byte clusters, off 4160 lies in clusters[1] at
      // byte 64.
      const uint64_t byte = g.ClusterOffset(clusters[off / g.clusterBytes]) + off % g.clusterBytes;
      HandleSet(set, cluster, insideDeleted, volume_.SectorOfByte(byte));
      off += size_t{set.entryCount} * kExfatEntryBytes;
    }
  }
}

void CFastExfatRecovery::FillCommonFields(ScanRecord& r, const ExfatEntrySet& set) const {
  r.driveLetter = driveLetter_;
  r.source = kSourceFastExfat;
  r.clusterBytes = static_cast<int32_t>(volume_.geometry().clusterBytes);
  r.created = set.created;
  r.accessed = set.accessed;
  r.modified = set.modified;
  // The heap's start is in source sectors counted from the volume's start, not from the source's
  // start.
  r.dataStartSector = volume_.geometry().heapOffset / volume_.sourceSectorBytes();
  r.volumeStartSector = volume_.volumeStartSector();
}

// Folders are queued for walking. Files are logged only when deleted or inside a deleted folder,
// so live files in live folders produce no record.
void CFastExfatRecovery::HandleSet(const ExfatEntrySet& set, uint32_t folderId, bool insideDeleted,
                                   uint64_t entrySector) {
  const ExfatGeometry& g = volume_.geometry();
  if (set.IsFolder()) {
    const uint32_t first = set.firstCluster;
    // The root is walked first and never again; a folder naming its own
    // folder, or a cluster outside the volume, leads nowhere new.
    if (!g.IsDataCluster(first) || first == folderId || first == g.rootCluster || walked_.count(first)) return;
    if (folderMap_.size() >= kMaxFolders) return;
    FoundFolder found;
    ScanRecord& r = found.record;
    FillCommonFields(r, set);
    r.isFolder = 1;
    // A folder under a deleted one counts as deleted. Its clusters must then be free, and its
    // live-looking files get logged.
    r.deleted = (set.deleted || insideDeleted) ? 1 : 0;
    r.contentOk = 1;
    r.id = static_cast<int32_t>(first);
    r.entrySector = entrySector;
    r.SetName(set.name);
    found.stream.firstCluster = first;
    found.stream.dataBytes = found.stream.validBytes = set.dataBytes;
    found.stream.noFatChain = set.NoFatChain();
    found.stream.deleted = r.deleted != 0;
    found.parent = folderId;
    folderMap_[first] = found;  // a later set for the cluster replaces an earlier one
    folderQueue_.push_back(first);
    return;
  }
  if (set.deleted || insideDeleted) LogFile(set, folderId, entrySector);
}

// The content is checked before the record is appended. The relation ties the file to its folder's
// key, with its first cluster as the id.
void CFastExfatRecovery::LogFile(const ExfatEntrySet& set, uint32_t folderId, uint64_t entrySector) {
  const int contentOk = ContentCheck(set.firstCluster, set.name);
  ScanRecord* r = store_->AppendRecord();
  FillCommonFields(*r, set);
  r->isFolder = 0;
  r->deleted = 1;
  r->contentOk = contentOk;
  r->id = static_cast<int32_t>(set.firstCluster);
  r->size = set.dataBytes;
  r->entrySector = entrySector;
  r->SetName(set.name);
  const int32_t index = r->recordIndex;
  store_->AddRelation(KeyOf(folderId), index, static_cast<int>(set.firstCluster), nullptr);
  NoteFolderWithFiles(folderId);
}

void CFastExfatRecovery::NoteFolderWithFiles(uint32_t folderId) {
  // Climb to the root through the folders as they were found; each is
  // passed once, so a damaged tree that names its folders as each other's
  // parents ends the climb.
  const uint32_t root = volume_.geometry().rootCluster;
  std::unordered_set<uint32_t> seen;
  for (uint32_t c = folderId; c != root && seen.insert(c).second;) {
    // The list keeps the order in which folders were first noted, and the set keeps it free of
    // duplicates. The climb ends at a folder missing from the map.
    if (foldersWithFilesSet_.insert(c).second) foldersWithFiles_.push_back(c);
    const auto it = folderMap_.find(c);
    if (it == folderMap_.end()) return;
    c = it->second.parent;
  }
}

void CFastExfatRecovery::LogFolders() {
  if (!store_) return;
  for (uint32_t cluster : foldersWithFiles_) {
    const auto it = folderMap_.find(cluster);
    if (it == folderMap_.end()) continue;
    ScanRecord* r = store_->AppendRecord();
    // The store's index is saved because the copy of the folder record overwrites it.
    const int32_t index = r->recordIndex;
    *r = it->second.record;
    r->recordIndex = index;
    store_->AddRelation(KeyOf(it->second.parent), index, it->second.record.id, it->second.record.name);
  }
}

// The result is 1 whenever nothing can be judged: no extension, a first cluster outside the
// volume, or a failed read. Otherwise the first source sector of the first cluster must match the
// extension.
int CFastExfatRecovery::ContentCheck(uint32_t firstCluster, std::string_view name) {
  const std::string_view ext = NameExtension(name);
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

RelationKey CFastExfatRecovery::KeyOf(uint32_t folderCluster) const {
  // The log takes the smallest key for the root's: the root gets level 0,
  // every other folder level 1, wherever its cluster lies.
  return MakeRelationKey(folderCluster == volume_.geometry().rootCluster ? 0 : 1, folderCluster);
}

RelationKey CFastExfatRecovery::FolderKey(const ScanRecord* folder, int) const {
  // A null folder stands for the root.
  return KeyOf(folder ? static_cast<uint32_t>(folder->id) : volume_.geometry().rootCluster);
}

// ---- recovery and preview --------------------------------------------------

int CFastExfatRecovery::RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination,
                                      int baseDepth, RecoveryTarget* target) {
  // Files are read as deleted streams when their record is deleted. A failure other than
  // cancelling records the cluster where reading stopped.
  ClearFailurePlace();
  if (!record) return kErrInvalidParameter;
  return RecoverRecordTree(
      record, destination, baseDepth, fileCallback_, user_,
      [this](const ScanRecord& folder, int depth, std::vector<ScanRecord>& out) {
        return ListFolder(&folder, depth, out);
      },
      [this](const ScanRecord& file, FileWriteFrame& frame) {
        uint32_t failed = 0;
        const int rc = ReadExfatRecord(
            volume_, file, file.size, file.deleted != 0, [&frame](const uint8_t* p, size_t n) { return frame.Write(p, n); }, failed);
        if (rc != kOk && rc != kCancelCode) SetFailurePlace(ClusterPlace(failed));
        return rc;
      },
      target);
}

// total limits how many bytes the preview receives.
int CFastExfatRecovery::ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) {
  uint32_t failed = 0;
  const int rc = ReadExfatRecord(volume_, record, total, record.deleted != 0, sink, failed);
  if (rc != kOk && rc != kCancelCode) SetFailurePlace(ClusterPlace(failed));
  return rc;
}

// ---- the free space for the deep scan --------------------------------------

int CFastExfatRecovery::BuildAllocationMap() {
  // Nothing is built here, because the bitmap was loaded at open. A volume without one reports
  // kErrFileNotFound.
  if (!IsOpen()) return kErrInvalidHandle;
  return volume_.HasBitmap() ? kOk : kErrFileNotFound;
}

// The search rounds *sector up to the next cluster start, passes over clusters in use, and then
// extends over the free ones. The result is returned in source sectors. For example, with the heap
// at sector 2048, 8 sectors per cluster and *sector 2050, rel is 2, so the search starts at
// cluster index 1, sector 2056. The function returns 0 without a bitmap and 1 otherwise.
int CFastExfatRecovery::NextFreeExtent(uint64_t* sector, uint64_t* sectorCount) {
  if (!sector || !sectorCount) return kErrInvalidParameter;
  *sectorCount = 0;
  if (!IsOpen() || !volume_.HasBitmap()) return 0;
  const ExfatGeometry& g = volume_.geometry();
  const uint64_t ssb = volume_.sourceSectorBytes();
  // Clusters are whole source sectors (at least 512 bytes, powers of two).
  const uint64_t spc = std::max<uint64_t>(1, g.clusterBytes / ssb);
  const uint64_t heap = g.heapOffset / ssb;
  const uint64_t rel = *sector > heap ? *sector - heap : 0;
  uint64_t index = rel / spc + (rel % spc != 0 ? 1 : 0);
  const uint64_t bits = g.clusterCount;
  const std::vector<uint8_t>& map = volume_.bitmap();
  const auto isSet = [&map](uint64_t i) { return (map[i / 8] >> (i % 8)) & 1; };
  while (index < bits) {
    // A whole byte of eight clusters in use is passed over at once, but only on a byte boundary.
    if (index % 8 == 0 && map[index / 8] == 0xFF) {
      index += 8;
    } else if (isSet(index)) {
      ++index;
    } else {
      break;
    }
  }
  uint64_t end = index;
  while (end < bits) {
    // A whole free byte is taken only when all eight of its bits are clusters of the volume.
    if (end % 8 == 0 && end + 8 <= bits && map[end / 8] == 0) {
      end += 8;
    } else if (!isSet(end)) {
      ++end;
    } else {
      break;
    }
  }
  index = std::min(index, bits);
  *sector = heap + index * spc;
  *sectorCount = (end - index) * spc;
  return 1;
}

}  // namespace aq
