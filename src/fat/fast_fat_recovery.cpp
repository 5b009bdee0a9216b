#include "fat/fast_fat_recovery.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/scan_log_reader.h"
#include "engine/fat_dir_entry.h"
#include "engine/fat_entry_checks.h"
#include "platform/byte_view.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "signature/signature_catalogue.h"

namespace aq {
namespace {

// Recovery reads neighbouring clusters of a chain together, up to this much.
constexpr size_t kGatherReadBytes = 1 << 20;
// The high words GuessHighClusterWord tries: 0 .. 256.
constexpr uint32_t kMaxGuessedHighWord = 256;

bool StartsWithDotPair(ByteView v) {
  return v.u8(0) == '.' && v.u8(1) == ' ' && v.u8(32) == '.' && v.u8(33) == '.';
}

}  // namespace

CFastFatRecovery::CFastFatRecovery()
    : LogBackedEngine(Layout::kTree, PreviewRules{PreviewRules::Precedence::kDocumentFirst,
                                                  PreviewRules::Match::kAfterDot}),
      ticks_(TickCount) {}

CFastFatRecovery::~CFastFatRecovery() = default;

// ---- opening ---------------------------------------------------------------

int CFastFatRecovery::OpenVolume(uint64_t startSector, uint64_t sectorCount, char16_t driveLetter) {
  driveLetter_ = driveLetter;
  const int rc = volume_.Open(*source_, startSector, sectorCount);
  if (rc != kOk) source_.reset();
  return rc;
}

int CFastFatRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector, uint64_t sectorCount,
                                   char16_t driveLetter) {
  if (IsOpen()) return kOk;
  if (!source) return kErrInvalidHandle;
  source_ = std::move(source);
  return OpenVolume(startSector, sectorCount == kWholeSource ? source_->totalSectors : sectorCount, driveLetter);
}

// ---- the scan --------------------------------------------------------------

int CFastFatRecovery::Scan(const char* logName) {
  ClearFailurePlace();
  folderQueue_.clear();
  folderMap_.clear();
  foldersWithFiles_.clear();
  foldersWithFilesSet_.clear();
  walked_.clear();
  depthCache_.clear();
  store_.reset();
  if (!resumeIndex()) return kErrNoResumeIndex;
  if (logName) return ReopenLog(logName);
  if (!IsOpen()) return kErrInvalidHandle;

  const LocalTime t = GetLocalTime();
  const std::string name =
      FormatLogBaseName("Fast_", volume_.geometry().volumeStartSector, t.year, t.month, t.day, t.hour, t.minute);
  // A log that cannot be created would lose every record found: say so
  // instead of scanning into nothing.
  if (int rc = StartFreshLog(name)) return rc;
  return Walk();
}

int CFastFatRecovery::Report(int progress, int extra) {
  if (!scanCallback_) return kOk;
  return scanCallback_(user_, progress, scale_, extra, 0, 0, 0, 0, 0, 0, 0);
}

int CFastFatRecovery::Walk() {
  folderQueue_.push_back(volume_.geometry().rootCluster);
  uint64_t lastReport = ticks_();
  int reportCount = 2;   // scale 100: progress 2, 3, ...
  int countdown = 99;    // scale 100: 99, 98, ...
  int innerCount = 21;   // scale 9: 21, 22, ...
  // A Stop at any report ends the walk; the folders found so far are still
  // logged so that the files already logged keep their paths.
  int result = Report(1, -1);
  while (result == kOk && !folderQueue_.empty()) {
    const uint32_t cluster = folderQueue_.front();
    folderQueue_.pop_front();
    if (!walked_.insert(cluster).second) continue;
    WalkFolder(cluster);

    const uint64_t now = ticks_();
    if (now - lastReport < kReportIntervalMs) continue;
    lastReport = now;
    if (scale_ == 100) {
      result = Report(reportCount++, countdown--);
    } else if (scale_ == 9) {
      result = Report(innerCount++, -1);
    }
  }
  if (result == kOk) result = Report(80, 10);
  LogFolders();
  if (result == kOk) result = Report(100, 0);
  // The scan's own result is reported; records a failed write lost are simply not listed.
  if (store_) (void)store_->Flush();
  return result;
}

void CFastFatRecovery::FillCommonFields(ScanRecord& r, std::span<const uint8_t> entry) const {
  const FatGeometry& g = volume_.geometry();
  r.driveLetter = driveLetter_;
  r.source = kSourceFastFat;
  r.clusterBytes = static_cast<int32_t>(g.BytesPerCluster());
  r.created = DecodeCreationTime(entry);
  r.accessed = DecodeAccessDate(entry);
  r.modified = DecodeWriteTime(entry);
  r.dataStartSector = g.dataStartSector;
}

uint32_t CFastFatRecovery::EntryFirstCluster(const FatDirEntry& d, std::string_view name, bool folder) {
  if (!volume_.geometry().isFat32) return d.clusterLow;
  if (d.IsDeleted() && d.clusterHigh == 0) {
    return (uint32_t{GuessHighClusterWord(d.clusterLow, name, folder)} << 16) | d.clusterLow;
  }
  return d.FirstCluster(true);
}

void CFastFatRecovery::WalkFolder(uint32_t cluster) {
  const FatGeometry& g = volume_.geometry();
  const bool isRoot = cluster == g.rootCluster;
  uint32_t currentId = cluster;
  // A folder found as an entry must still start with its "." and ".."
  // entries; its children inherit its deleted flag.
  bool mustStartWithDots = false;
  bool insideDeleted = false;
  if (auto it = folderMap_.find(cluster); it != folderMap_.end()) {
    mustStartWithDots = true;
    insideDeleted = it->second.record.deleted != 0;
  }

  LongNameAssembler names;
  // A chain that comes back to one of its clusters is walked once per cluster.
  std::unordered_set<uint32_t> chainSeen;
  std::vector<uint8_t> area;
  bool firstCluster = true;
  for (uint32_t c = cluster;;) {
    if (!chainSeen.insert(c).second) return;
    if (volume_.ReadCluster(c, area) != kOk) return;
    if (firstCluster && mustStartWithDots && !isRoot) {
      const ByteView v(area.data(), area.size());
      if (!StartsWithDotPair(v) || (v.u8(11) & kFatAttrFolder) == 0) return;  // overwritten since
    }
    firstCluster = false;
    const uint64_t firstSector = volume_.ClusterToSector(c);
    for (size_t off = 0; off + kFatEntryBytes <= area.size(); off += kFatEntryBytes) {
      // The entry with what follows it, so that the "." entry can be tested
      // together with its "..".
      const std::span<const uint8_t> e(area.data() + off, area.size() - off);
      if (e[0] == 0) return;  // the end of the folder
      if (!IsPlausibleEntry(e)) {
        names.Reset();
        continue;
      }
      FatDirEntry d;
      ReadFatDirEntry(e, d);
      if (d.IsLongName()) {
        // More parts than any name has: the entries around them cannot be trusted.
        if (!names.Add(e)) return;
        continue;
      }
      const std::string name = names.entryCount() > 0 ? names.Take() : ShortName(e, d.IsFolder());
      names.Reset();
      const uint64_t entrySector = firstSector + off / g.bytesPerSector;

      if (d.IsFolder()) {
        // The "." and ".." entries are told by their own 8.3 bytes: a long
        // name of ".." in front of a real folder is a hostile name, not a
        // link to the parent, and must not hide that folder.
        const bool dotEntry = e[0] == '.' && e[1] == ' ';
        const bool dotDotEntry = e[0] == '.' && e[1] == '.' && e[2] == ' ';
        if (dotEntry) {
          const uint32_t self = d.FirstCluster(g.isFat32);
          if (volume_.IsDataCluster(self)) currentId = self;
          continue;
        }
        if (dotDotEntry) continue;
        const uint32_t first = EntryFirstCluster(d, name, true);
        // The root is walked first and never again; an entry naming it (or a
        // cluster outside the volume) leads nowhere new.
        if (first == 0 || first == currentId || first == g.rootCluster || !volume_.IsDataCluster(first)) continue;
        FoundFolder found{};
        ScanRecord& r = found.record;
        FillCommonFields(r, e);
        r.isFolder = 1;
        r.deleted = (d.IsDeleted() || insideDeleted) ? 1 : 0;
        r.contentOk = 1;
        r.id = static_cast<int32_t>(first);
        r.SetName(name);
        found.parent = currentId;
        folderMap_[first] = found;  // a later entry for the cluster replaces an earlier one
        folderQueue_.push_back(first);
      } else if ((d.attributes & kFatAttrArchive) != 0 && (d.IsDeleted() || insideDeleted)) {
        LogFile(e, name, currentId, entrySector);
      }
    }
    const uint32_t next = volume_.NextCluster(c);
    if (next == 0 || next == c) return;
    c = next;
  }
}

void CFastFatRecovery::LogFile(std::span<const uint8_t> entry, const std::string& name, uint32_t folderId,
                               uint64_t entrySector) {
  const FatGeometry& g = volume_.geometry();
  FatDirEntry d;
  ReadFatDirEntry(entry, d);
  const uint32_t first = EntryFirstCluster(d, name, false);
  const int contentOk = ContentCheck(first, name);
  const int depth = FolderDepth(folderId);

  ScanRecord* r = store_->AppendRecord();
  FillCommonFields(*r, entry);
  r->isFolder = 0;
  r->deleted = 1;
  r->contentOk = contentOk;
  r->id = static_cast<int32_t>(first);
  r->size = d.size;
  r->entrySector = entrySector;
  r->volumeStartSector = g.volumeStartSector;
  r->SetName(name);
  const int32_t index = r->recordIndex;
  store_->AddRelation(MakeRelationKey(static_cast<uint32_t>(depth), folderId), index, static_cast<int>(first),
                      nullptr);
  NoteFolderWithFiles(folderId);
}

void CFastFatRecovery::NoteFolderWithFiles(uint32_t folderId) {
  const auto note = [this](uint32_t c) {
    if (foldersWithFilesSet_.insert(c).second) foldersWithFiles_.push_back(c);
  };
  note(folderId);
  // Climb to the root through the folders as they were found; a damaged tree
  // can name its folders as each other's parents, so each is passed once.
  const uint32_t root = volume_.geometry().rootCluster;
  std::unordered_set<uint32_t> seen{folderId};
  for (uint32_t c = folderId;;) {
    const auto it = folderMap_.find(c);
    if (it == folderMap_.end() || it->second.parent == c) return;
    const uint32_t parent = it->second.parent;
    if (parent <= root || !seen.insert(parent).second) return;
    note(parent);
    c = parent;
  }
}

void CFastFatRecovery::LogFolders() {
  if (!store_) return;
  for (uint32_t cluster : foldersWithFiles_) {
    const auto it = folderMap_.find(cluster);
    if (it == folderMap_.end()) continue;
    const uint32_t parent = it->second.parent;
    const int depth = FolderDepth(parent);
    ScanRecord* r = store_->AppendRecord();
    const int32_t index = r->recordIndex;
    *r = it->second.record;
    r->recordIndex = index;
    const ScanRecord& logged = it->second.record;
    store_->AddRelation(MakeRelationKey(static_cast<uint32_t>(depth), parent), index, logged.id, logged.name);
  }
}

int CFastFatRecovery::ReadOneSector(uint64_t sector, std::vector<uint8_t>& out) {
  out.clear();
  if (sector == kNoSector || !IsOpen()) return kErrInvalidParameter;
  const uint32_t bps = volume_.geometry().bytesPerSector;
  const FatGeometry& g = volume_.geometry();
  if (sector < g.volumeStartSector || sector - g.volumeStartSector >= g.volumeSectors) return kErrInvalidParameter;
  out.resize(bps);
  int got = 0;
  const int rc = ReadSectors(1, Source(), out.data(), sector, static_cast<int>(bps), got);
  if (got <= 0) {
    out.clear();
    return rc != kOk ? rc : kErrReadFault;
  }
  return kOk;
}

int CFastFatRecovery::ContentCheck(uint32_t firstCluster, std::string_view name) {
  const std::string_view ext = NameExtension(name);
  if (ext.empty()) return 1;
  // A cluster number outside the data area names no data to check.
  if (!volume_.IsDataCluster(firstCluster)) return 1;
  const uint64_t sector = volume_.ClusterToSector(firstCluster);
  std::vector<uint8_t> buf;
  if (ReadOneSector(sector, buf) != kOk) return 1;
  return MatchesExtension(contentCheck_, buf.data(), buf.size(), ext, Source(),
                          static_cast<int>(volume_.geometry().bytesPerSector), sector)
             ? 1
             : 0;
}

uint16_t CFastFatRecovery::GuessHighClusterWord(uint16_t lowWord, std::string_view name, bool folder) {
  if (!IsOpen()) return 0;
  const std::string_view ext = NameExtension(name);
  if (!folder && ext.empty()) return 0;
  std::vector<uint8_t> buf;
  for (uint32_t high = 0; high <= kMaxGuessedHighWord; ++high) {
    const uint32_t candidate = (high << 16) | lowWord;
    const uint64_t sector = volume_.ClusterToSector(candidate);
    if (sector == kNoSector) return 0;  // beyond the volume: no higher word can fit either
    if (ReadOneSector(sector, buf) != kOk) return 0;
    if (folder) {
      if (buf.size() >= 2 * kFatEntryBytes && StartsWithDotPair(ByteView(buf.data(), buf.size()))) {
        return static_cast<uint16_t>(high);
      }
    } else if (MatchesExtension(contentCheck_, buf.data(), buf.size(), ext, Source(),
                                static_cast<int>(volume_.geometry().bytesPerSector), sector)) {
      return static_cast<uint16_t>(high);
    }
  }
  return 0;
}

int CFastFatRecovery::FolderDepth(uint32_t cluster) {
  if (auto it = depthCache_.find(cluster); it != depthCache_.end()) return it->second;
  const FatGeometry& g = volume_.geometry();
  std::unordered_set<uint32_t> seen;
  std::vector<uint8_t> buf;
  int depth = 0;
  for (uint32_t c = cluster;;) {
    seen.insert(c);
    if (c == g.rootCluster) break;
    if (ReadOneSector(volume_.ClusterToSector(c), buf) != kOk) break;
    const ByteView v(buf.data(), buf.size());
    if (v.u8(11) == kFatAttrVolumeLabel || v.u8(0) != '.' || v.u8(32) != '.' || v.u8(33) != '.') break;
    ++depth;
    const uint32_t parent = g.isFat32 ? (uint32_t{v.le16(32 + 20)} << 16) | v.le16(32 + 26) : v.le16(32 + 26);
    if (parent == 0 || seen.count(parent)) break;  // 0: the root
    c = parent;
  }
  depthCache_[cluster] = depth;
  return depth;
}

// ---- reading the log back --------------------------------------------------

RelationKey CFastFatRecovery::FolderKey(const ScanRecord* folder, int depth) const {
  const uint32_t id = folder ? static_cast<uint32_t>(folder->id) : volume_.geometry().rootCluster;
  return MakeRelationKey(static_cast<uint32_t>(depth), id);
}

// ---- recovery and preview --------------------------------------------------

int CFastFatRecovery::GatherChain(const ScanRecord& record, FileWriteFrame& frame) {
  if (record.clusterBytes < 0 || static_cast<uint32_t>(record.clusterBytes) > kMaxClusterBytes) return kErrWriteFault;
  if (!IsOpen()) return kErrInvalidHandle;
  const FatGeometry& g = volume_.geometry();
  const uint32_t clusterBytes = g.BytesPerCluster();
  // Only the clusters the size needs are followed; a chain that comes back
  // on itself ends where it would repeat, and the frame reports the file as
  // ending short.
  const uint64_t needed = std::min<uint64_t>((frame.due() + clusterBytes - 1) / clusterBytes, g.clusterCount);
  const FatChain chain = volume_.FollowChain(static_cast<uint32_t>(record.id), static_cast<size_t>(needed));

  std::vector<uint8_t> buf;
  try {
    buf.resize(std::max<size_t>(kGatherReadBytes, clusterBytes));
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  const size_t maxRun = buf.size() / clusterBytes;
  for (size_t i = 0; i < chain.clusters.size() && frame.due() > 0;) {
    // Neighbouring clusters of the chain are read in one go.
    size_t run = 1;
    while (i + run < chain.clusters.size() && run < maxRun && chain.clusters[i + run] == chain.clusters[i] + run) {
      ++run;
    }
    const uint64_t sector = volume_.ClusterToSector(chain.clusters[i]);
    const uint64_t sectors = uint64_t{run} * g.sectorsPerCluster;
    int got = 0;
    const int rc = ReadSectors(static_cast<int>(sectors), Source(), buf.data(), sector,
                               static_cast<int>(g.bytesPerSector), got);
    // The cluster holding the first sector that could not be read.
    const auto unreadCluster = [&] {
      return chain.clusters[i] + static_cast<uint32_t>(std::max(got, 0) / g.sectorsPerCluster);
    };
    if (got <= 0) {
      SetFailurePlace(ClusterPlace(unreadCluster()));
      return rc != kOk ? rc : kErrReadFault;
    }
    if (int w = frame.Write(buf.data(), static_cast<size_t>(got) * g.bytesPerSector)) return w;
    if (rc != kOk) {
      SetFailurePlace(ClusterPlace(unreadCluster()));
      return rc;
    }
    i += run;
  }
  // The chain ended before the file did: it broke after its last cluster
  // (at the first one when not even that could be followed).
  if (frame.due() > 0) {
    SetFailurePlace(ClusterPlace(chain.clusters.empty() ? static_cast<uint32_t>(record.id) : chain.clusters.back()));
  }
  return kOk;
}

int CFastFatRecovery::RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination,
                                    int baseDepth, RecoveryTarget* target) {
  ClearFailurePlace();
  if (!record) return kErrInvalidParameter;
  return RecoverRecordTree(
      record, destination, baseDepth, fileCallback_, user_,
      [this](const ScanRecord& folder, int depth, std::vector<ScanRecord>& out) {
        return ListFolder(&folder, depth, out);
      },
      [this](const ScanRecord& file, FileWriteFrame& frame) { return GatherChain(file, frame); }, target);
}

int CFastFatRecovery::ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) {
  if (record.clusterBytes < 0 || static_cast<uint32_t>(record.clusterBytes) > kMaxClusterBytes) return kErrWriteFault;
  if (!IsOpen()) return kErrInvalidHandle;
  const FatGeometry& g = volume_.geometry();
  const uint32_t clusterBytes = g.BytesPerCluster();
  const uint64_t needed = std::min<uint64_t>((total + clusterBytes - 1) / clusterBytes, g.clusterCount);
  const FatChain chain = volume_.FollowChain(static_cast<uint32_t>(record.id), static_cast<size_t>(needed));
  std::vector<uint8_t> buf(clusterBytes);
  uint64_t done = 0;
  for (uint32_t c : chain.clusters) {
    int got = 0;
    const int rc = ReadSectors(static_cast<int>(g.sectorsPerCluster), Source(), buf.data(), volume_.ClusterToSector(c),
                               static_cast<int>(g.bytesPerSector), got);
    if (got <= 0) {
      SetFailurePlace(ClusterPlace(c));
      return rc != kOk ? rc : kErrReadFault;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t(got) * g.bytesPerSector, total - done));
    if (int answer = sink(buf.data(), n)) return answer;
    done += n;
    if (rc != kOk) {
      SetFailurePlace(ClusterPlace(c));
      return rc;
    }
    if (done == total) break;
  }
  // Fewer bytes than the preview needs: the chain broke after its last cluster.
  if (done < total) {
    SetFailurePlace(ClusterPlace(chain.clusters.empty() ? static_cast<uint32_t>(record.id) : chain.clusters.back()));
  }
  return kOk;
}

// ---- the allocation map for the deep scan ---------------------------------

int CFastFatRecovery::BuildAllocationMap() {
  allocationMap_.clear();
  if (!IsOpen()) return kErrInvalidHandle;
  const FatGeometry& g = volume_.geometry();
  const uint64_t dataSectors = g.totalSectors > g.dataStartSector ? g.totalSectors - g.dataStartSector : 0;
  const uint64_t clusterCount =
      dataSectors / g.sectorsPerCluster + (g.totalSectors % g.sectorsPerCluster != 0 ? 1 : 0);
  try {
    allocationMap_.assign(static_cast<size_t>(clusterCount / 8), 0);
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  const uint64_t bits = uint64_t{allocationMap_.size()} * 8;
  const auto mark = [this, bits](uint32_t c) {
    if (c < 2 || c - 2 >= bits) return;
    allocationMap_[(c - 2) / 8] |= static_cast<uint8_t>(1u << ((c - 2) % 8));
  };
  // Every cluster with a bit; a value pointing outside the map (a damaged
  // entry) is passed over rather than ending the map early.
  for (uint64_t c = 2; c - 2 < bits && c <= g.MaxCluster(); ++c) {
    uint32_t value = 0;
    if (volume_.ReadFatEntry(static_cast<uint32_t>(c), value) != kOk) continue;
    if (value == 0) continue;
    mark(static_cast<uint32_t>(c));
    if (!volume_.IsEndMark(value)) mark(value);
  }
  return kOk;
}

int CFastFatRecovery::NextFreeExtent(uint64_t* sector, uint64_t* sectorCount) {
  if (!sector || !sectorCount) return kErrInvalidParameter;
  *sectorCount = 0;
  const FatGeometry& g = volume_.geometry();
  if (*sector > g.volumeSectors) {
    *sector = g.volumeSectors;
    return 1;
  }
  const uint64_t spc = g.sectorsPerCluster ? g.sectorsPerCluster : 1;
  // Work in sectors from the start of the data area; 0 means that start.
  uint64_t rel = *sector > g.dataStartSector ? *sector - g.dataStartSector : 0;
  uint64_t length = 0;
  const uint64_t bits = uint64_t{allocationMap_.size()} * 8;
  const auto isSet = [this](uint64_t i) { return (allocationMap_[i / 8] >> (i % 8)) & 1; };
  uint64_t index = rel / spc;
  if (index < bits) {
    const uint64_t from = index;
    while (index < bits) {
      if (index % 8 == 0 && allocationMap_[index / 8] == 0xFF) {
        index += 8;
      } else if (isSet(index)) {
        ++index;
      } else {
        break;
      }
    }
    rel += (index - from) * spc;
    uint64_t free = 0;
    while (index < bits) {
      if (index % 8 == 0 && allocationMap_[index / 8] == 0) {
        index += 8;
        free += 8;
      } else if (!isSet(index)) {
        ++index;
        ++free;
      } else {
        break;
      }
    }
    length = free * spc;
  }
  // Clip to the volume, counting from its first sector.
  const uint64_t absolute = rel + g.dataStartSector;
  if (absolute >= g.volumeSectors) {
    length = 0;
  } else if (length > g.volumeSectors - absolute) {
    length = g.volumeSectors - absolute;
  }
  *sector = absolute;
  *sectorCount = length;
  return 1;
}

}  // namespace aq
