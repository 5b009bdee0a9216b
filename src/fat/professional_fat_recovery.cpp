#include "fat/professional_fat_recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "engine/boot_area.h"
#include "engine/scan_log_reader.h"
#include "engine/scan_record_layout.h"
#include "engine/fat_dir_entry.h"
#include "engine/fat_entry_checks.h"
#include "fat/fat_geometry.h"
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

// The high words the guess for a deleted FAT32 entry tries: 0 .. 256.
constexpr uint32_t kMaxGuessedHighWord = 256;
// The largest cluster number a FAT32 entry can hold.
constexpr uint64_t kMaxClusterNumber = 0x0FFFFFFF;
// Recovery reads consecutive clusters together, up to this much.
constexpr size_t kGatherReadBytes = 1 << 20;
// Joins of one name continuation with further sectors (a name is at most 20
// entries, so a handful of joins always suffices).
constexpr int kMaxJoinsInARow = 32;

bool IsValidClusterSize(int32_t spc) { return spc >= 1 && spc <= 128 && (spc & (spc - 1)) == 0; }

uint32_t DotCluster(ByteView v, size_t at) { return (uint32_t{v.le16(at + 20)} << 16) | v.le16(at + 26); }

bool StartsWithDotPair(ByteView v) {
  return v.u8(0) == '.' && v.u8(1) == ' ' && v.u8(32) == '.' && v.u8(33) == '.' && (v.u8(11) & kFatAttrFolder) &&
         (v.u8(43) & kFatAttrFolder);
}

bool IsLabelEntry(ByteView v) {
  const uint8_t first = v.u8(0);
  return v.u8(11) == kFatAttrVolumeLabel && first != 0 && first != kFatDeletedMark;
}

// Every layout's root entries and every lost folder are filed under one key,
// the listing's root: depth 0 is never a folder's own level.
constexpr RelationKey kRootKey = MakeRelationKey(0, 2);

// The long-name entries a sector begins with, up to its first short entry.
size_t LeadingNameEntries(std::span<const uint8_t> s) {
  const size_t n = s.size() / kFatEntryBytes;
  size_t j = 0;
  while (j < n && s[j * kFatEntryBytes] != 0 && s[j * kFatEntryBytes + 11] == kFatAttrLongName) ++j;
  return j;
}

// A sector that begins inside a long name: the long-name entries it begins
// with lack the part that ends their name, which lies in another sector.
// Decoded alone it would give a cut-off name.
bool StartsWithNameTail(std::span<const uint8_t> s) {
  const size_t j = LeadingNameEntries(s);
  if (j == 0) return false;
  const size_t n = s.size() / kFatEntryBytes;
  if (j == n || s[j * kFatEntryBytes] == 0 || !IsPlausibleEntry(s.subspan(j * kFatEntryBytes))) {
    return !HoldsNameEnd(s.first(kFatEntryBytes));
  }
  return ReadLongName(s.first(j * kFatEntryBytes), s.subspan(j * kFatEntryBytes, kFatEntryBytes), false).kind ==
         LongNameOfEntry::Kind::kCut;
}

// A folder's clusters mostly follow each other on the medium. Of two sectors
// that could go on a name that ends at sector `end`, the better is the one
// met first after it, else the closest before it; of two names that could
// go on in sector `at`, the one that ends closest before it, else the
// closest after it.
bool NearerAfter(uint64_t candidate, uint64_t best, uint64_t end) {
  const bool after = candidate > end, bestAfter = best > end;
  if (after != bestAfter) return after;
  return after ? candidate < best : candidate > best;
}
bool NearerBefore(uint64_t candidate, uint64_t best, uint64_t at) {
  const bool before = candidate < at, bestBefore = best < at;
  if (before != bestBefore) return before;
  return before ? candidate > best : candidate < best;
}

}  // namespace

// ---- layouts ------------------------------------------------------------------

uint64_t FatLayout::ClusterSector(uint32_t cluster) const {
  const uint64_t data = DataStart();
  if (cluster == 0) return rootSectors == 0 || data < rootSectors ? kNoSector : data - rootSectors;
  if (cluster == 1 || sectorsPerCluster <= 0) return kNoSector;
  const u128 s = u128{data} + u128{cluster - 2u} * static_cast<u128>(sectorsPerCluster);
  return s >= kNoSector ? kNoSector : static_cast<uint64_t>(s);
}

bool FatLayout::Locate(uint64_t sector, uint32_t& cluster, bool& first) const {
  if (sectorsPerCluster <= 0) return false;
  const uint64_t data = DataStart();
  if (sector >= data) {
    const uint64_t d = sector - data;
    const uint64_t q = d / static_cast<uint64_t>(sectorsPerCluster);
    if (q + 2 > kMaxClusterNumber) return false;
    cluster = static_cast<uint32_t>(q + 2);
    first = d % static_cast<uint64_t>(sectorsPerCluster) == 0;
    return true;
  }
  if (rootSectors != 0 && data >= rootSectors && sector >= data - rootSectors) {
    cluster = 0;
    first = sector == data - rootSectors;
    return true;
  }
  return false;
}

namespace {
// Formatted-volume files keep the names their entries give: a document
// previews under its own name before the media and picture lists are asked.
constexpr LogBackedEngine::PreviewRules kFatPreviewRules{LogBackedEngine::PreviewRules::Precedence::kDocumentFirst,
                                                         LogBackedEngine::PreviewRules::Match::kAfterDot};
}  // namespace

CProfessionalFatRecovery::CProfessionalFatRecovery() : LogBackedEngine(Layout::kTree, kFatPreviewRules) {}
CProfessionalFatRecovery::CProfessionalFatRecovery(const Limits& limits)
    : LogBackedEngine(Layout::kTree, kFatPreviewRules), limits_(limits) {}
CProfessionalFatRecovery::~CProfessionalFatRecovery() = default;

// ---- opening --------------------------------------------------------------------

int CProfessionalFatRecovery::OpenOnSource(std::shared_ptr<SectorSource> source, uint64_t startSector,
                                           uint64_t sectorCount, char16_t driveLetter) {
  if (IsOpen()) return kOk;
  if (!source) return kErrInvalidHandle;
  source_ = std::move(source);
  return OpenSource(startSector, sectorCount == kWholeSource ? source_->totalSectors : sectorCount, driveLetter);
}

int CProfessionalFatRecovery::OpenSource(uint64_t startSector, uint64_t sectorCount, char16_t driveLetter) {
  const uint32_t bps = source_->bytesPerSector == 0 ? 512 : source_->bytesPerSector;
  if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0 || startSector >= source_->totalSectors) {
    source_.reset();
    return kErrInvalidParameter;
  }
  bytesPerSector_ = bps;
  startSector_ = startSector;
  sectorCount_ = std::min(sectorCount, source_->totalSectors - startSector);
  driveLetter_ = driveLetter;
  chain_ = Chain{};
  lastUsedLayout_ = -1;
  return kOk;
}

// ---- the state a stopped scan keeps ----------------------------------------------------

// The state file: "AQFATSC1", then little-endian fields in the order
// SaveScanState writes them; byte strings and lists carry their length or
// count first (32-bit); "END." closes it.
namespace {

constexpr size_t kMaxPositionValues = 8;
constexpr char kStateMagic[8] = {'A', 'Q', 'F', 'A', 'T', 'S', 'C', '1'};
constexpr char kStateEnd[4] = {'E', 'N', 'D', '.'};
// Names in the state are at most 255 UTF-16 characters as UTF-8.
constexpr uint32_t kMaxStateName = 1024;

class StateWriter {
 public:
  explicit StateWriter(File& file) : file_(file) {}
  void U8(uint8_t v) { Put(&v, 1); }
  void U32(uint32_t v) { Le(v, 4); }
  void I32(int32_t v) { Le(static_cast<uint32_t>(v), 4); }
  void U64(uint64_t v) { Le(v, 8); }
  void Raw(const void* p, size_t n) { Put(p, n); }
  void Bytes(std::span<const uint8_t> b) {
    U32(static_cast<uint32_t>(b.size()));
    Put(b.data(), b.size());
  }
  void Str(const std::string& v) {
    U32(static_cast<uint32_t>(v.size()));
    Put(v.data(), v.size());
  }
  int Finish() {
    Flush();
    return rc_;
  }

 private:
  void Le(uint64_t v, int n) {
    uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    Put(b, static_cast<size_t>(n));
  }
  void Put(const void* p, size_t n) {
    if (rc_ != kOk) return;
    const auto* bytes = static_cast<const uint8_t*>(p);
    try {
      buffer_.insert(buffer_.end(), bytes, bytes + n);
    } catch (const std::bad_alloc&) {
      rc_ = kErrNotEnoughMemory;
      return;
    }
    if (buffer_.size() >= (size_t{1} << 20)) Flush();
  }
  void Flush() {
    if (rc_ == kOk && !buffer_.empty()) rc_ = file_.WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  File& file_;
  std::vector<uint8_t> buffer_;
  int rc_ = kOk;
};

// Reads the state back through a window of the file; every read past the
// end, every length beyond its cap and every failed read fails the whole
// state (sticky).
class StateReader {
 public:
  explicit StateReader(File& file) : file_(file) {
    if (file_.Size(size_) != kOk) ok_ = false;
  }
  bool ok() const { return ok_; }
  uint8_t U8() {
    uint8_t v = 0;
    Get(&v, 1);
    return v;
  }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  int32_t I32() { return static_cast<int32_t>(static_cast<uint32_t>(Le(4))); }
  uint64_t U64() { return Le(8); }
  void Raw(void* p, size_t n) { Get(p, n); }
  // A count of at most limit.
  size_t Count(size_t limit) {
    const uint32_t n = U32();
    if (n > limit) ok_ = false;
    return ok_ ? n : 0;
  }
  void Bytes(std::vector<uint8_t>& out, size_t limit) {
    const size_t n = Count(limit);
    if (!ok_) return;
    try {
      out.resize(n);
    } catch (const std::bad_alloc&) {
      ok_ = false;
      return;
    }
    Get(out.data(), n);
  }
  void Str(std::string& out) {
    std::vector<uint8_t> b;
    Bytes(b, kMaxStateName);
    out.assign(b.begin(), b.end());
  }
  bool AtEnd() const { return ok_ && offset_ == size_; }

 private:
  uint64_t Le(int n) {
    uint8_t b[8] = {};
    Get(b, static_cast<size_t>(n));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return v;
  }
  void Get(void* p, size_t n) {
    auto* out = static_cast<uint8_t*>(p);
    while (ok_ && n > 0) {
      if (at_ == window_.size()) {
        const uint64_t left = size_ - offset_;
        if (left == 0) {
          ok_ = false;
          break;
        }
        windowStart_ += window_.size();
        window_.resize(static_cast<size_t>(std::min<uint64_t>(left, 65536)));
        size_t got = 0;
        if (file_.ReadAt(windowStart_, window_.data(), window_.size(), got) != kOk || got != window_.size()) {
          ok_ = false;
          break;
        }
        at_ = 0;
      }
      const size_t take = std::min(n, window_.size() - at_);
      std::memcpy(out, window_.data() + at_, take);
      at_ += take;
      offset_ += take;
      out += take;
      n -= take;
    }
  }
  File& file_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;       // bytes consumed
  uint64_t windowStart_ = 0;  // file offset of window_[0]
  std::vector<uint8_t> window_;
  size_t at_ = 0;
  bool ok_ = true;
};

// A log name from a folder listing must stay one file name in its folder.
bool IsPlainFileName(const char* name) {
  const std::string_view n(name);
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

// Cuts a continued log's records file back to count whole records; the
// relation and folder-name files drop what names records past them when
// the log is opened. False when the file holds fewer, or cannot be cut.
bool CutRecordsTo(const std::filesystem::path& records, uint32_t count) {
  File file;
  if (file.Open(records, OpenMode::kReadWrite) != kOk) return false;
  uint64_t size = 0;
  if (file.Size(size) != kOk) return false;
  const uint64_t keep = uint64_t{count} * kStoredRecordBytes;
  if (size < keep) return false;
  return size == keep || file.Truncate(keep) == kOk;
}

}  // namespace

struct CProfessionalFatRecovery::ScanState {
  uint32_t records = 0;  // records the log held when the scan stopped
  bool currentVolume = false;
  int lastUsedLayout = -1;
  uint32_t guessReadsLeft = 0;
  uint64_t joins = 0;
  Chain chain;
  std::vector<FatLayout> layouts;
  std::deque<std::pair<uint32_t, uint64_t>> dotCandidates;
  std::map<uint64_t, ParkedSector> parked;
  size_t parkedBytes = 0;
  std::deque<NameContinuation> continuations;
  std::map<uint32_t, FolderInfo> folderInfos;
  std::map<uint32_t, ToWrite> foldersToWrite;
  std::map<uint64_t, uint32_t> folderOf;
  std::vector<PendingFatFile> pending;
  std::unordered_map<uint64_t, uint32_t> parents;
  std::unordered_map<uint64_t, int> depths;
};

int CProfessionalFatRecovery::SaveScanState(const std::filesystem::path& file, std::span<const uint64_t> position) {
  if (!store_ || !store_->IsOpen()) return kErrInvalidHandle;
  if (position.size() > kMaxPositionValues) return kErrInvalidParameter;
  if (int rc = store_->Flush()) return rc;
  std::filesystem::path part = file;
  part += ".part";
  File out;
  if (int rc = out.Open(part, OpenMode::kCreateAlways)) return rc;
  StateWriter w(out);
  w.Raw(kStateMagic, sizeof kStateMagic);
  w.U32(bytesPerSector_);
  w.U64(startSector_);
  w.U64(sectorCount_);
  w.U32(static_cast<uint32_t>(position.size()));
  for (uint64_t v : position) w.U64(v);
  w.U32(static_cast<uint32_t>(store_->LastRecordIndex()));
  w.U8(currentVolume_ ? 1 : 0);
  w.I32(lastUsedLayout_);
  w.U32(guessReadsLeft_);
  w.U64(joins_);
  w.I32(chain_.layout);
  w.U32(chain_.cluster);
  w.U64(chain_.sector);
  w.U32(static_cast<uint32_t>(layouts_.size()));
  for (const FatLayout& l : layouts_) {
    w.I32(l.sectorsPerCluster);
    w.U32(l.rootSectors);
    w.U64(l.dataStartSector);
    w.U64(l.baseSector);
    w.U32(l.rootCluster);
  }
  w.U32(static_cast<uint32_t>(dotCandidates_.size()));
  for (const auto& [cluster, sector] : dotCandidates_) {
    w.U32(cluster);
    w.U64(sector);
  }
  // Only the sectors still waiting: a consumed one is never looked at again.
  uint32_t waiting = 0;
  for (const auto& entry : parked_) waiting += entry.second.consumed ? 0 : 1;
  w.U32(waiting);
  for (const auto& [sector, p] : parked_) {
    if (p.consumed) continue;
    w.U64(sector);
    w.Bytes(p.bytes);
  }
  w.U32(static_cast<uint32_t>(continuations_.size()));
  for (const NameContinuation& c : continuations_) {
    w.U8(c.checksum);
    w.U32(c.cluster);
    w.I32(c.layout);
    w.U64(c.sector);
    w.U64(c.lastSector);
    w.Bytes(c.bytes);
  }
  w.U32(static_cast<uint32_t>(folderInfos_.size()));
  for (const auto& [cluster, f] : folderInfos_) {
    w.U32(cluster);
    w.Str(f.name);
    w.U64(f.created);
    w.U64(f.accessed);
    w.U64(f.modified);
    w.U64(f.entrySector);
    w.U32(f.parent);
    w.I32(f.layout);
    w.U8(f.deleted ? 1 : 0);
  }
  w.U32(static_cast<uint32_t>(foldersToWrite_.size()));
  for (const auto& [cluster, t] : foldersToWrite_) {
    w.U32(cluster);
    w.I32(t.layout);
    w.U64(t.sector);
  }
  w.U32(static_cast<uint32_t>(folderOf_.size()));
  for (const auto& [key, folder] : folderOf_) {
    w.U64(key);
    w.U32(folder);
  }
  w.U32(static_cast<uint32_t>(pending_.size()));
  for (const PendingFatFile& p : pending_) {
    w.U8(p.written ? 1 : 0);
    w.Raw(p.entry, sizeof p.entry);
    w.Str(p.name);
    w.U32(p.ownCluster);
    w.U64(p.pieceSector);
  }
  // The caches whose first answer holds for the whole scan; in key order, so
  // that the file depends on the state alone.
  const std::map<uint64_t, uint32_t> parents(parents_.begin(), parents_.end());
  w.U32(static_cast<uint32_t>(parents.size()));
  for (const auto& [key, parent] : parents) {
    w.U64(key);
    w.U32(parent);
  }
  const std::map<uint64_t, int> depths(depths_.begin(), depths_.end());
  w.U32(static_cast<uint32_t>(depths.size()));
  for (const auto& [key, depth] : depths) {
    w.U64(key);
    w.I32(depth);
  }
  w.Raw(kStateEnd, sizeof kStateEnd);
  int rc = w.Finish();
  if (rc == kOk) rc = out.Flush();
  out.Close();
  if (rc == kOk) rc = RenameFile(part, file);
  // Best effort: the save failed already, and that error is returned.
  if (rc != kOk) (void)DeleteFileAt(part);
  return rc;
}

// Reads a saved state into state. The file may be damaged or planted: it
// must be of this source, hold no more than a scan ever holds (the limits),
// name only layouts it holds and sectors inside the opened range, and end
// where it says.
bool CProfessionalFatRecovery::ReadScanState(const std::filesystem::path& file, std::span<const uint64_t> position,
                                             ScanState& st) const {
  File in;
  if (in.Open(file, OpenMode::kRead) != kOk) return false;
  StateReader r(in);
  char magic[sizeof kStateMagic] = {};
  r.Raw(magic, sizeof magic);
  if (!r.ok() || std::memcmp(magic, kStateMagic, sizeof magic) != 0) return false;
  if (r.U32() != bytesPerSector_ || r.U64() != startSector_ || r.U64() != sectorCount_) return false;
  // Saved at the read position the caller continues from: a state left by
  // an earlier stop, or one whose position was never stored, is not this
  // scan's.
  if (r.Count(kMaxPositionValues) != position.size()) return false;
  for (uint64_t v : position) {
    if (r.U64() != v) return false;
  }
  const auto inArea = [this](uint64_t sector) {
    return sector >= startSector_ && sector - startSector_ < sectorCount_;
  };
  st.records = r.U32();
  st.currentVolume = r.U8() != 0;
  st.lastUsedLayout = r.I32();
  st.guessReadsLeft = r.U32();
  st.joins = r.U64();
  st.chain.layout = r.I32();
  st.chain.cluster = r.U32();
  st.chain.sector = r.U64();
  const size_t layouts = r.Count(limits_.layouts);
  for (size_t i = 0; i < layouts && r.ok(); ++i) {
    FatLayout l;
    l.sectorsPerCluster = r.I32();
    l.rootSectors = r.U32();
    l.dataStartSector = r.U64();
    l.baseSector = r.U64();
    l.rootCluster = r.U32();
    if (!IsUsableLayout(l)) return false;
    for (const FatLayout& o : st.layouts) {
      if (o.sectorsPerCluster == l.sectorsPerCluster && o.DataStart() == l.DataStart()) return false;
    }
    st.layouts.push_back(l);
  }
  const auto layoutOk = [&st](int layout) { return layout >= -1 && layout < static_cast<int>(st.layouts.size()); };
  if (!layoutOk(st.lastUsedLayout) || !layoutOk(st.chain.layout)) return false;
  if (st.chain.layout >= 0 && !inArea(st.chain.sector)) return false;
  if (st.guessReadsLeft > limits_.guessReadsPerPiece) return false;

  const size_t dots = r.Count(limits_.dotCandidates);
  for (size_t i = 0; i < dots && r.ok(); ++i) {
    const uint32_t cluster = r.U32();
    const uint64_t sector = r.U64();
    if (!inArea(sector)) return false;
    st.dotCandidates.emplace_back(cluster, sector);
  }
  const size_t parked = r.Count(limits_.parkedBytes / bytesPerSector_ + 1);
  for (size_t i = 0; i < parked && r.ok(); ++i) {
    const uint64_t sector = r.U64();
    ParkedSector p;
    r.Bytes(p.bytes, bytesPerSector_);
    if (!inArea(sector) || p.bytes.size() != bytesPerSector_) return false;
    st.parkedBytes += p.bytes.size();
    if (st.parkedBytes > limits_.parkedBytes || !st.parked.emplace(sector, std::move(p)).second) return false;
  }
  const size_t conts = r.Count(limits_.nameContinuations);
  for (size_t i = 0; i < conts && r.ok(); ++i) {
    NameContinuation c;
    c.checksum = r.U8();
    c.cluster = r.U32();
    c.layout = r.I32();
    c.sector = r.U64();
    c.lastSector = r.U64();
    r.Bytes(c.bytes, size_t{kMaxLongNameEntries} * kFatEntryBytes);
    if (!layoutOk(c.layout) || !inArea(c.sector) || !inArea(c.lastSector) || c.bytes.empty() ||
        c.bytes.size() % kFatEntryBytes != 0) {
      return false;
    }
    st.continuations.push_back(std::move(c));
  }
  const size_t infos = r.Count(limits_.folders);
  for (size_t i = 0; i < infos && r.ok(); ++i) {
    const uint32_t cluster = r.U32();
    FolderInfo f;
    r.Str(f.name);
    f.created = r.U64();
    f.accessed = r.U64();
    f.modified = r.U64();
    f.entrySector = r.U64();
    f.parent = r.U32();
    f.layout = r.I32();
    f.deleted = r.U8() != 0;
    if (!layoutOk(f.layout)) return false;
    st.folderInfos.emplace(cluster, std::move(f));
  }
  const size_t toWrite = r.Count(limits_.folders);
  for (size_t i = 0; i < toWrite && r.ok(); ++i) {
    const uint32_t cluster = r.U32();
    ToWrite t;
    t.layout = r.I32();
    t.sector = r.U64();
    if (!layoutOk(t.layout)) return false;
    st.foldersToWrite.emplace(cluster, t);
  }
  const auto keyOk = [&st](uint64_t key) { return (key >> 32) < st.layouts.size(); };
  const size_t folderOf = r.Count(limits_.folders);
  for (size_t i = 0; i < folderOf && r.ok(); ++i) {
    const uint64_t key = r.U64();
    const uint32_t folder = r.U32();
    if (!keyOk(key)) return false;
    st.folderOf.emplace(key, folder);
  }
  const size_t pending = r.Count(limits_.pendingFiles);
  for (size_t i = 0; i < pending && r.ok(); ++i) {
    PendingFatFile p;
    p.written = r.U8() != 0;
    r.Raw(p.entry, sizeof p.entry);
    r.Str(p.name);
    p.ownCluster = r.U32();
    p.pieceSector = r.U64();
    if (!inArea(p.pieceSector)) return false;
    st.pending.push_back(std::move(p));
  }
  const size_t parents = r.Count(limits_.cacheEntries);
  for (size_t i = 0; i < parents && r.ok(); ++i) {
    const uint64_t key = r.U64();
    const uint32_t parent = r.U32();
    if (!keyOk(key)) return false;
    st.parents.emplace(key, parent);
  }
  const size_t depths = r.Count(limits_.cacheEntries);
  for (size_t i = 0; i < depths && r.ok(); ++i) {
    const uint64_t key = r.U64();
    const int depth = r.I32();
    if (!keyOk(key) || depth < 0 || depth > kMaxFolderDepth + 1) return false;
    st.depths.emplace(key, depth);
  }
  char end[sizeof kStateEnd] = {};
  r.Raw(end, sizeof end);
  return r.ok() && std::memcmp(end, kStateEnd, sizeof end) == 0 && r.AtEnd();
}

void CProfessionalFatRecovery::TakeScanState(ScanState&& st) {
  layouts_ = std::move(st.layouts);
  currentVolume_ = st.currentVolume;
  lastUsedLayout_ = st.lastUsedLayout;
  guessReadsLeft_ = st.guessReadsLeft;
  joins_ = st.joins;
  chain_ = st.chain;
  dotCandidates_ = std::move(st.dotCandidates);
  parked_ = std::move(st.parked);
  parkedBytes_ = st.parkedBytes;
  continuations_ = std::move(st.continuations);
  folderInfos_ = std::move(st.folderInfos);
  foldersToWrite_ = std::move(st.foldersToWrite);
  folderOf_ = std::move(st.folderOf);
  pending_ = std::move(st.pending);
  parents_ = std::move(st.parents);
  depths_ = std::move(st.depths);
  restored_ = true;
}

// ---- the scan log -----------------------------------------------------------------

void CProfessionalFatRecovery::ClearScanState() {
  layouts_.clear();
  currentVolume_ = false;
  restored_ = false;
  dotCandidates_.clear();
  parked_.clear();
  parkedBytes_ = 0;
  continuations_.clear();
  folderInfos_.clear();
  foldersToWrite_.clear();
  folderOf_.clear();
  pending_.clear();
  chain_ = Chain{};
  lastUsedLayout_ = -1;
  guessReadsLeft_ = 0;
  probes_.clear();
  parents_.clear();
  depths_.clear();
  joins_ = 0;
}

int CProfessionalFatRecovery::BeginScanLog(const char* name, const std::filesystem::path& folder,
                                           const std::filesystem::path& stateFile,
                                           std::span<const uint64_t> position) {
  ClearScanState();
  std::filesystem::path where = folder;
  if (where.empty()) {
    store_.reset();
    if (int rc = CurrentLogFolder(where)) return rc;
  }
  if (int rc = NewStore()) return rc;
  if (name != nullptr && name[0] != '\0') {
    std::unique_ptr<ScanState> state(new (std::nothrow) ScanState());
    bool resume =
        state && !stateFile.empty() && IsPlainFileName(name) && ReadScanState(stateFile, position, *state);
    // The records the stopped scan wrote when it finished at the stop are
    // written again, as they come, by the scan that continues it.
    if (resume) resume = CutRecordsTo(where / name, state->records);
    const int rc = store_->OpenIn(where, name);
    if (rc == kOk && resume) TakeScanState(std::move(*state));
    return rc;
  }
  const LocalTime t = GetLocalTime();
  const std::string base = FormatLogBaseName("Pro_Fat_", startSector_, t.year, t.month, t.day, t.hour, t.minute);
  // A fresh scan starts a fresh log, never one left by a scan of the same
  // minute (every record would be listed twice).
  // A name with no file is what is wanted; OpenIn reports what keeps the log from opening.
  for (const char* suffix : {"", "_Relation", "_DirInfo"}) (void)DeleteFileAt(where / (base + suffix));
  return store_->OpenIn(where, base);
}

int CProfessionalFatRecovery::PrepareScan() {
  if (!IsOpen()) return kErrInvalidHandle;
  if (restored_) return kOk;
  const uint32_t want = std::max<uint32_t>(1, 4096 / bytesPerSector_);
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(want, sectorCount_));
  std::vector<uint8_t> boot(size_t{count} * bytesPerSector_);
  int got = 0;
  const int rc = ReadSectors(static_cast<int>(count), Source(), boot.data(), startSector_,
                             static_cast<int>(bytesPerSector_), got);
  if (rc != kOk) return rc;
  if (got < static_cast<int>(count)) return kErrReadFault;
  if (!IsFatBootSector(boot.data(), boot.size())) return kOk;
  FatGeometry g;
  if (ParseFatBootSector(ByteView(boot.data(), boot.size()), startSector_, sectorCount_, g) != kOk) return kOk;
  if (g.bytesPerSector != bytesPerSector_) return kOk;
  FatLayout layout;
  layout.sectorsPerCluster = static_cast<int32_t>(g.sectorsPerCluster);
  layout.dataStartSector = g.dataStartSector;
  layout.baseSector = startSector_;
  layout.rootSectors = g.isFat32 ? 0 : g.rootDirSectors;
  layout.rootCluster = g.isFat32 ? g.rootCluster : 0;
  if (AddLayout(layout)) currentVolume_ = true;
  return kOk;
}

// ---- layouts --------------------------------------------------------------------

// A layout whose data area lies inside the opened range, with a cluster size
// FAT knows and a root that can be.
bool CProfessionalFatRecovery::IsUsableLayout(const FatLayout& layout) const {
  if (!IsValidClusterSize(layout.sectorsPerCluster)) return false;
  if (layout.baseSector < startSector_ || layout.baseSector - startSector_ >= sectorCount_) return false;
  if (layout.dataStartSector >= sectorCount_ - (layout.baseSector - startSector_)) return false;
  if (layout.rootSectors > layout.dataStartSector) return false;
  return layout.rootCluster == 0 || (layout.rootCluster >= 2 && layout.rootCluster <= kMaxClusterNumber);
}

// The root of a layout inferred from its folders. FAT32 keeps its root in a
// cluster, cluster 2 on every volume mkfs.fat or Windows makes; FAT12/16 in
// the fixed area before the data area, where cluster 2 is the first folder
// or file made. A cluster 2 that begins a folder of its own ("." naming it)
// is no root.
uint32_t CProfessionalFatRecovery::InferRootCluster(const FatLayout& layout) {
  std::vector<uint8_t> buf;
  if (ReadOneSector(layout.ClusterSector(2), buf) == kOk && buf.size() >= 2 * kFatEntryBytes) {
    const ByteView v(buf.data(), buf.size());
    if (StartsWithDotPair(v) && DotCluster(v, 0) == 2) return 0;
  }
  return 2;
}

bool CProfessionalFatRecovery::AddLayout(const FatLayout& layout) {
  if (!IsValidClusterSize(layout.sectorsPerCluster)) return false;
  // One placement of the clusters is one layout.
  for (const FatLayout& l : layouts_) {
    if (l.sectorsPerCluster == layout.sectorsPerCluster && l.DataStart() == layout.DataStart()) return false;
  }
  if (layouts_.size() >= limits_.layouts) return false;
  try {
    layouts_.push_back(layout);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int CProfessionalFatRecovery::FindLayoutForCluster(uint32_t cluster, uint64_t sector) const {
  if (cluster < 2) return -1;
  for (size_t i = 0; i < layouts_.size(); ++i) {
    if (layouts_[i].ClusterSector(cluster) == sector) return static_cast<int>(i);
  }
  return -1;
}

// Two "." clusters seen at two sectors fix a layout: the sector distance over
// the cluster distance is the cluster size, and either pair then gives the
// same start of the data area. The cluster met further on the medium must be
// the higher one; a pair the other way round fits no layout.
void CProfessionalFatRecovery::PairDotCandidates(uint32_t cluster, uint64_t sector) {
  for (const auto& [c2, s2] : dotCandidates_) {
    if (c2 == cluster || s2 == sector) continue;
    const bool newIsLow = sector < s2;
    const uint32_t cLo = newIsLow ? cluster : c2;
    const uint32_t cHi = newIsLow ? c2 : cluster;
    const uint64_t sLo = newIsLow ? sector : s2;
    const uint64_t sHi = newIsLow ? s2 : sector;
    if (cHi <= cLo) continue;
    const uint64_t dist = sHi - sLo;
    const uint64_t dc = cHi - cLo;
    if (dist % dc != 0) continue;
    const uint64_t k = dist / dc;
    if (k > 128 || !IsValidClusterSize(static_cast<int32_t>(k))) continue;
    const u128 offLo = u128{k} * (cLo - 2u);
    const u128 offHi = u128{k} * (cHi - 2u);
    if (offLo > sLo || offHi > sHi) continue;
    const uint64_t d = sLo - static_cast<uint64_t>(offLo);
    if (sHi - static_cast<uint64_t>(offHi) != d || d < startSector_) continue;
    FatLayout layout;
    layout.sectorsPerCluster = static_cast<int32_t>(k);
    layout.dataStartSector = d - startSector_;
    layout.baseSector = startSector_;
    layout.rootCluster = InferRootCluster(layout);
    AddLayout(layout);
    break;
  }
  if (dotCandidates_.size() >= limits_.dotCandidates) dotCandidates_.pop_front();
  dotCandidates_.emplace_back(cluster, sector);
}

bool CProfessionalFatRecovery::PlaceAtBoundary(uint64_t sector, int& layout, uint32_t& cluster) const {
  for (size_t i = 0; i < layouts_.size(); ++i) {
    bool first = false;
    if (layouts_[i].Locate(sector, cluster, first) && first) {
      layout = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// The layout a sector no rule placed is decoded under: the one whose data area
// starts closest below it. The current volume's layout is passed over when
// there are others, since what it could place it placed already.
int CProfessionalFatRecovery::NearestLayout(uint64_t sector) const {
  if (layouts_.empty()) return -1;
  if (layouts_.size() == 1) return 0;
  int best = -1;
  for (size_t i = currentVolume_ ? 1 : 0; i < layouts_.size(); ++i) {
    const uint64_t start = layouts_[i].DataStart();
    if (start <= sector && (best < 0 || start > layouts_[static_cast<size_t>(best)].DataStart())) {
      best = static_cast<int>(i);
    }
  }
  return best >= 0 ? best : 0;
}

// ---- sectors handed over by the deep scan ------------------------------------------

int CProfessionalFatRecovery::HandleDotSector(std::span<const uint8_t> sector, uint64_t absoluteSector) {
  if (!store_ || !store_->IsOpen()) return kErrInvalidHandle;
  if (sector.size() < bytesPerSector_) return kErrInvalidParameter;
  const std::span<const uint8_t> s = sector.first(bytesPerSector_);
  const uint32_t cluster = DotCluster(ByteView(s), 0);
  if (cluster < 2) return HandleDirectorySector(s, absoluteSector);  // a "." naming no data cluster
  DropDeadContinuations(absoluteSector);
  int layout = FindLayoutForCluster(cluster, absoluteSector);
  if (layout < 0) {
    const size_t known = layouts_.size();
    PairDotCandidates(cluster, absoluteSector);
    layout = FindLayoutForCluster(cluster, absoluteSector);
    // Files that waited for a layout can only be placed by a new one.
    if (layouts_.size() > known) ResolvePending(false);
  }
  // The rest of this cluster follows on the medium.
  if (layout >= 0) chain_ = Chain{layout, cluster, absoluteSector};
  FollowContinuation(ParseDirectoryPiece(s, layout, cluster, absoluteSector, absoluteSector));
  return kOk;
}

int CProfessionalFatRecovery::HandleDirectorySector(std::span<const uint8_t> sector, uint64_t absoluteSector) {
  if (!store_ || !store_->IsOpen()) return kErrInvalidHandle;
  if (sector.size() < bytesPerSector_) return kErrInvalidParameter;
  const std::span<const uint8_t> s = sector.first(bytesPerSector_);
  DropDeadContinuations(absoluteSector);
  if (TryJoinStoredContinuation(s, absoluteSector, false)) return kOk;
  // A sector that begins inside a long name waits for the sector that holds
  // the name's start, which may come later (a folder's clusters need not lie
  // in order); decoded alone it would give a cut-off name.
  const bool waits = StartsWithNameTail(s);
  if (!waits && chain_.layout >= 0 && absoluteSector > chain_.sector &&
      absoluteSector - chain_.sector < static_cast<uint64_t>(layouts_[static_cast<size_t>(chain_.layout)].sectorsPerCluster)) {
    FollowContinuation(ParseDirectoryPiece(s, chain_.layout, chain_.cluster, chain_.sector, absoluteSector));
    return kOk;
  }
  int layout = -1;
  uint32_t cluster = 0;
  if (!waits && PlaceAtBoundary(absoluteSector, layout, cluster)) {
    chain_ = Chain{layout, cluster, absoluteSector};
    FollowContinuation(ParseDirectoryPiece(s, layout, cluster, absoluteSector, absoluteSector));
    return kOk;
  }
  if (parkedBytes_ + s.size() > limits_.parkedBytes || parked_.count(absoluteSector) != 0) {
    DecodeParked(absoluteSector, s, false);
    return kOk;
  }
  try {
    ParkedSector& p = parked_[absoluteSector];
    p.bytes.assign(s.begin(), s.end());
    parkedBytes_ += s.size();
  } catch (const std::bad_alloc&) {
    parked_.erase(absoluteSector);
    return kErrNotEnoughMemory;
  }
  return kOk;
}

// Where a name cut off at the end of a piece can go on. Inside a cluster
// only in the next sector; from a cluster's last sector only at the start of
// another cluster, the next of its folder (never from the end of the fixed
// root area, which goes on nowhere). While the medium is read the folder's
// next cluster is awaited further on; when the scan finishes, one met
// earlier counts as well. Without a layout the name may go on anywhere.
bool CProfessionalFatRecovery::MayContinueAt(const NameContinuation& cont, uint64_t absoluteSector,
                                             bool finishing) const {
  if (absoluteSector == cont.lastSector) return false;
  if (cont.layout < 0 || static_cast<size_t>(cont.layout) >= layouts_.size()) return finishing || absoluteSector > cont.lastSector;
  const FatLayout& l = layouts_[static_cast<size_t>(cont.layout)];
  uint32_t cluster = 0, next = 0;
  bool first = false, nextFirst = false;
  if (!l.Locate(cont.lastSector, cluster, first)) return absoluteSector == cont.lastSector + 1;
  if (cont.lastSector != UINT64_MAX && l.Locate(cont.lastSector + 1, next, nextFirst) && next == cluster &&
      !nextFirst) {
    return absoluteSector == cont.lastSector + 1;
  }
  if (cluster == 0) return false;
  uint32_t at = 0;
  bool atFirst = false;
  if (!l.Locate(absoluteSector, at, atFirst) || !atFirst || at < 2 || at == cluster) return false;
  return finishing || absoluteSector > cont.lastSector;
}

// Whether a sector continues a long name cut off at the end of an earlier
// piece: it lies where the name can go on, its first long-name entries (if
// any) are no name of their own, and together with the cut-off entries they
// make one whole name for the short entry that follows them, by checksum,
// sequence numbers or, when deleted, the 8.3 name's first character and
// extension.
bool CProfessionalFatRecovery::Continues(const NameContinuation& cont, std::span<const uint8_t> sector,
                                         uint64_t absoluteSector, bool finishing) const {
  if (sector.size() < kFatEntryBytes || cont.bytes.empty()) return false;
  if (!MayContinueAt(cont, absoluteSector, finishing)) return false;
  const size_t j = LeadingNameEntries(sector);
  if (j >= sector.size() / kFatEntryBytes || sector[j * kFatEntryBytes] == 0) return false;
  const auto shortEntry = sector.subspan(j * kFatEntryBytes, kFatEntryBytes);
  if (!IsPlausibleEntry(sector.subspan(j * kFatEntryBytes))) return false;
  // The cheap test first: one checksum for the whole name.
  if (j > 0 ? sector[13] != cont.checksum
            : shortEntry[0] != kFatDeletedMark && ShortNameChecksum(shortEntry.first(11)) != cont.checksum) {
    return false;
  }
  const size_t parts = cont.bytes.size() / kFatEntryBytes + j;
  if (parts > static_cast<size_t>(kMaxLongNameEntries)) return false;
  // Entries that are a whole name on their own begin that name.
  if (j > 0 && ReadLongName(sector.first(j * kFatEntryBytes), shortEntry, false).kind ==
                   LongNameOfEntry::Kind::kWhole) {
    return false;
  }
  std::vector<uint8_t> run;
  try {
    run.reserve(parts * kFatEntryBytes);
    run.insert(run.end(), cont.bytes.begin(), cont.bytes.end());
    run.insert(run.end(), sector.begin(), sector.begin() + static_cast<std::ptrdiff_t>(j * kFatEntryBytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const LongNameOfEntry name = ReadLongName(run, shortEntry, true, true);
  return name.kind == LongNameOfEntry::Kind::kWhole && static_cast<size_t>(name.entries) == parts;
}

// A sector joined with the name that runs into it goes on that name's
// folder; when it begins a cluster, so does the rest of that cluster.
void CProfessionalFatRecovery::DecodeJoined(NameContinuation cont, std::span<const uint8_t> sector,
                                            uint64_t absoluteSector, bool finishing) {
  std::vector<uint8_t> joined;
  try {
    joined.reserve(cont.bytes.size() + sector.size());
    joined.insert(joined.end(), cont.bytes.begin(), cont.bytes.end());
    joined.insert(joined.end(), sector.begin(), sector.end());
  } catch (const std::bad_alloc&) {
    return;
  }
  ++joins_;
  const int layout = cont.layout >= 0 ? cont.layout : FindLayoutForCluster(cont.cluster, cont.sector);
  if (layout >= 0) {
    uint32_t cluster = 0;
    bool first = false;
    if (layouts_[static_cast<size_t>(layout)].Locate(absoluteSector, cluster, first) && cluster >= 2) {
      const uint64_t start = layouts_[static_cast<size_t>(layout)].ClusterSector(cluster);
      if (!finishing) chain_ = Chain{layout, cluster, start};
      if (first && cluster != cont.cluster && !IsRoot(layout, cluster) && folderOf_.size() < limits_.folders) {
        try {
          folderOf_.emplace(LayoutKey(layout, cluster), cont.cluster);
        } catch (const std::bad_alloc&) {
        }
      }
    }
  }
  FollowContinuation(ParseDirectoryPiece(joined, layout, cont.cluster, cont.sector, absoluteSector, true),
                     finishing);
}

// A piece that ended inside a long name looks among the parked sectors for
// its continuation (a sector met earlier that begins inside that name), and
// is kept for the sectors still to come when there is none.
void CProfessionalFatRecovery::FollowContinuation(std::optional<NameContinuation> cont, bool finishing) {
  for (int round = 0; cont && round < kMaxJoinsInARow; ++round) {
    auto hit = parked_.end();
    if (cont->lastSector != UINT64_MAX && MayContinueAt(*cont, cont->lastSector + 1, finishing)) {
      // Inside a cluster only the next sector can go on.
      auto next = parked_.find(cont->lastSector + 1);
      if (next != parked_.end() && !next->second.consumed &&
          Continues(*cont, next->second.bytes, next->first, finishing)) {
        hit = next;
      }
    }
    if (hit == parked_.end() && finishing) {
      for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if (it->second.consumed || !Continues(*cont, it->second.bytes, it->first, finishing)) continue;
        if (hit == parked_.end() || NearerAfter(it->first, hit->first, cont->lastSector)) hit = it;
      }
    }
    if (hit == parked_.end()) {
      if (continuations_.size() >= limits_.nameContinuations) continuations_.pop_front();
      try {
        continuations_.push_back(std::move(*cont));
      } catch (const std::bad_alloc&) {
      }
      return;
    }
    hit->second.consumed = true;
    std::vector<uint8_t> bytes = std::move(hit->second.bytes);
    parkedBytes_ -= std::min(parkedBytes_, bytes.size());
    NameContinuation c = std::move(*cont);
    cont.reset();
    DecodeJoined(std::move(c), bytes, hit->first, finishing);
    return;
  }
}

bool CProfessionalFatRecovery::TryJoinStoredContinuation(std::span<const uint8_t> sector, uint64_t absoluteSector,
                                                         bool finishing) {
  auto best = continuations_.end();
  for (auto it = continuations_.begin(); it != continuations_.end(); ++it) {
    if (!Continues(*it, sector, absoluteSector, finishing)) continue;
    if (best == continuations_.end() || NearerBefore(it->lastSector, best->lastSector, absoluteSector)) best = it;
  }
  if (best == continuations_.end()) return false;
  NameContinuation cont = std::move(*best);
  continuations_.erase(best);
  DecodeJoined(std::move(cont), sector, absoluteSector, finishing);
  return true;
}

// Names cut off inside a cluster whose next sector has gone by without going
// on with them: their end is lost, and nothing else may take them up.
void CProfessionalFatRecovery::DropDeadContinuations(uint64_t absoluteSector) {
  std::erase_if(continuations_, [&](const NameContinuation& c) {
    if (c.layout < 0 || static_cast<size_t>(c.layout) >= layouts_.size() || c.lastSector >= absoluteSector) return false;
    if (c.lastSector + 1 >= absoluteSector) return false;
    const FatLayout& l = layouts_[static_cast<size_t>(c.layout)];
    uint32_t cluster = 0, next = 0;
    bool first = false, nextFirst = false;
    if (!l.Locate(c.lastSector, cluster, first)) return false;
    const bool inside = l.Locate(c.lastSector + 1, next, nextFirst) && next == cluster && !nextFirst;
    return inside || cluster == 0;
  });
}

// A sector no rule placed while the medium was read: under the first layout
// that puts it at a cluster start, else in the cluster the last such layout
// puts it in, else under the nearest layout. Without any layout it is dropped.
void CProfessionalFatRecovery::DecodeParked(uint64_t absoluteSector, std::span<const uint8_t> sector,
                                            bool finishing) {
  int layout = -1;
  uint32_t cluster = 0;
  bool first = false;
  if (PlaceAtBoundary(absoluteSector, layout, cluster)) {
    lastUsedLayout_ = layout;
  } else if (lastUsedLayout_ >= 0 &&
             layouts_[static_cast<size_t>(lastUsedLayout_)].Locate(absoluteSector, cluster, first)) {
    layout = lastUsedLayout_;
  } else {
    layout = NearestLayout(absoluteSector);
    if (layout < 0 || !layouts_[static_cast<size_t>(layout)].Locate(absoluteSector, cluster, first)) return;
  }
  const uint64_t start = layouts_[static_cast<size_t>(layout)].ClusterSector(cluster);
  FollowContinuation(ParseDirectoryPiece(sector, layout, cluster, start == kNoSector ? absoluteSector : start,
                                         absoluteSector),
                     finishing);
}

// ---- decoding a piece of a folder ---------------------------------------------------

// Which folder a piece belongs to (0: its layout's root): the root when it
// starts with the volume label, the "." entry's cluster when it starts a
// folder; otherwise, with a layout, the folder a long name ran into its
// cluster from, the cluster it was placed in when that cluster starts a
// folder, or the parent named by the ".." entry of a subfolder listed in the
// piece.
uint32_t CProfessionalFatRecovery::IdentifyFolder(std::span<const uint8_t> bytes, int layout, uint32_t ownCluster) {
  const ByteView v(bytes);
  if (bytes.size() < 2 * kFatEntryBytes) return Normalize(layout, ownCluster);
  if (IsLabelEntry(v)) return 0;
  if (IsDotPair(bytes)) {
    const uint32_t self = DotCluster(v, 0);
    return Normalize(layout, self >= 2 ? self : ownCluster);
  }
  if (layout < 0 || IsRoot(layout, ownCluster)) return Normalize(layout, ownCluster);
  if (auto it = folderOf_.find(LayoutKey(layout, ownCluster)); it != folderOf_.end()) return it->second;
  const FolderProbe& own = Probe(layout, ownCluster);
  if (own.read && (own.dotPair || own.label)) return own.label ? 0 : ownCluster;
  for (size_t off = 0; off + kFatEntryBytes <= bytes.size(); off += kFatEntryBytes) {
    const auto e = bytes.subspan(off);
    if (e[0] == 0) break;
    if (e[11] == kFatAttrLongName || (e[11] & kFatAttrFolder) == 0 || e[0] == '.' || !IsPlausibleEntry(e)) continue;
    const uint32_t sub = DotCluster(v, off);
    if (sub < 2) continue;
    const FolderProbe& p = Probe(layout, sub);
    if (p.read && p.dotPair && p.self == sub) return Normalize(layout, p.parent);
    break;  // only the first subfolder is asked
  }
  return ownCluster;
}

std::optional<CProfessionalFatRecovery::NameContinuation> CProfessionalFatRecovery::ParseDirectoryPiece(
    std::span<const uint8_t> bytes, int layout, uint32_t ownCluster, uint64_t firstSector, uint64_t lastSector,
    bool trustFirstRun) {
  guessReadsLeft_ = limits_.guessReadsPerPiece;
  const uint32_t own = IdentifyFolder(bytes, layout, ownCluster);
  // The long-name entries met since the last short entry: entries
  // [runStart, runStart + runLength).
  size_t runStart = 0, runLength = 0;
  const size_t n = bytes.size() / kFatEntryBytes;
  for (size_t i = 0; i < n; ++i) {
    const auto e = bytes.subspan(i * kFatEntryBytes);
    if (e[0] == 0) return std::nullopt;  // the end of the folder
    if (!IsPlausibleEntry(e)) {
      runLength = 0;
      continue;
    }
    FatDirEntry d;
    ReadFatDirEntry(e, d);
    if (d.IsLongName()) {
      if (runLength == 0) runStart = i;
      ++runLength;
      continue;
    }
    const bool folder = d.IsFolder();
    std::string name;
    if (runLength > 0) {
      // Only a run at the very start of a piece can be the tail of a name
      // whose start lies elsewhere; a joined piece starts with a run already
      // known to begin its name.
      const bool joinedRun = trustFirstRun && runStart == 0;
      LongNameOfEntry longName = ReadLongName(bytes.subspan(runStart * kFatEntryBytes, runLength * kFatEntryBytes),
                                              e.first(kFatEntryBytes), runStart > 0 || joinedRun, joinedRun);
      if (longName.kind == LongNameOfEntry::Kind::kWhole) name = std::move(longName.name);
    }
    runLength = 0;
    if (name.empty()) name = ShortName(e, folder);
    if (name.empty()) continue;

    if (folder) {
      if (e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '))) continue;  // "." and ".."
      const uint32_t cluster = EntryCluster(e, layout, name, true);
      if (cluster < 2 || cluster == own || IsRoot(layout, cluster)) continue;
      FolderInfo info;
      info.name = name;
      info.created = DecodeCreationTime(e);
      info.accessed = DecodeAccessDate(e);
      info.modified = DecodeWriteTime(e);
      info.entrySector = firstSector;
      info.parent = own;
      info.layout = layout;
      info.deleted = d.IsDeleted();
      // A live entry for a cluster is believed over a deleted one.
      auto it = folderInfos_.find(cluster);
      if (it != folderInfos_.end()) {
        if (!it->second.deleted || info.deleted) it->second = std::move(info);
      } else if (folderInfos_.size() < limits_.folders) {
        try {
          folderInfos_.emplace(cluster, std::move(info));
        } catch (const std::bad_alloc&) {
        }
      }
      continue;
    }
    if ((d.attributes & kFatAttrArchive) == 0) continue;
    if (layout >= 0) {
      WriteFoundFile(e, name, layout, own, firstSector);
    } else {
      AddPending(e, name, own, firstSector);
    }
  }
  // A run that reaches the end of the piece goes on in another sector, when
  // its start is known: it begins a name, or something else comes before it.
  if (runLength == 0 || runLength > static_cast<size_t>(kMaxLongNameEntries)) return std::nullopt;
  const auto firstPart = bytes.subspan(runStart * kFatEntryBytes, kFatEntryBytes);
  if (runStart == 0 && !trustFirstRun && !HoldsNameEnd(firstPart)) return std::nullopt;
  NameContinuation cont;
  cont.checksum = firstPart[13];
  cont.cluster = own;
  cont.layout = layout;
  try {
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(runStart * kFatEntryBytes);
    cont.bytes.assign(from, from + static_cast<std::ptrdiff_t>(runLength * kFatEntryBytes));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  cont.sector = firstSector;
  cont.lastSector = lastSector;
  return cont;
}

// ---- files and folders ----------------------------------------------------------

uint32_t CProfessionalFatRecovery::EntryCluster(std::span<const uint8_t> entry, int layout, std::string_view name,
                                                bool folder) {
  const ByteView v(entry);
  uint16_t high = v.le16(20);
  const uint16_t low = v.le16(26);
  if (entry[0] == kFatDeletedMark && high == 0 && layout >= 0) high = GuessHighClusterWord(layout, low, name, folder);
  return (uint32_t{high} << 16) | low;
}

uint16_t CProfessionalFatRecovery::GuessHighClusterWord(int layout, uint16_t lowWord, std::string_view name,
                                                        bool folder) {
  const std::string_view ext = NameExtension(name);
  if (!folder && ext.empty()) return 0;
  const FatLayout& l = layouts_[static_cast<size_t>(layout)];
  std::vector<uint8_t> buf;
  for (uint32_t high = 0; high <= kMaxGuessedHighWord; ++high) {
    const uint32_t candidate = (high << 16) | lowWord;
    if (candidate < 2) continue;
    if (guessReadsLeft_ == 0) return 0;
    --guessReadsLeft_;
    const uint64_t sector = l.ClusterSector(candidate);
    if (ReadOneSector(sector, buf) != kOk) return 0;  // beyond the source: no higher word fits either
    if (folder) {
      if (StartsWithDotPair(ByteView(buf.data(), buf.size()))) return static_cast<uint16_t>(high);
    } else if (MatchesExtension(contentCheck_, buf.data(), buf.size(), ext, Source(),
                                static_cast<int>(bytesPerSector_), sector)) {
      return static_cast<uint16_t>(high);
    }
  }
  return 0;
}

int CProfessionalFatRecovery::ContentCheck(int layout, uint32_t firstCluster, std::string_view name) {
  const std::string_view ext = NameExtension(name);
  if (ext.empty() || firstCluster < 2) return 1;
  const uint64_t sector = layouts_[static_cast<size_t>(layout)].ClusterSector(firstCluster);
  std::vector<uint8_t> buf;
  if (ReadOneSector(sector, buf) != kOk) return 1;
  return MatchesExtension(contentCheck_, buf.data(), buf.size(), ext, Source(), static_cast<int>(bytesPerSector_),
                          sector)
             ? 1
             : 0;
}

void CProfessionalFatRecovery::WriteFoundFile(std::span<const uint8_t> entry, const std::string& name, int layout,
                                              uint32_t ownCluster, uint64_t pieceSector) {
  FatDirEntry d;
  ReadFatDirEntry(entry, d);
  const FatLayout l = layouts_[static_cast<size_t>(layout)];
  const uint32_t first = EntryCluster(entry, layout, name, false);
  const uint32_t folder = Normalize(layout, ownCluster);
  const RelationKey key =
      folder == 0 ? kRootKey : MakeRelationKey(static_cast<uint32_t>(Depth(layout, folder)), folder);
  const int contentOk = ContentCheck(layout, first, name);

  ScanRecord* r = store_->AppendRecord();
  r->driveLetter = static_cast<uint16_t>(driveLetter_);
  r->source = kSourceProFat;
  r->isFolder = 0;
  r->deleted = d.IsDeleted() ? 1 : 0;
  r->contentOk = contentOk;
  r->id = static_cast<int32_t>(first);
  r->clusterBytes = l.sectorsPerCluster * static_cast<int32_t>(bytesPerSector_);
  r->created = DecodeCreationTime(entry);
  r->accessed = DecodeAccessDate(entry);
  r->modified = DecodeWriteTime(entry);
  r->size = d.size;
  r->dataStartSector = l.dataStartSector;
  r->entrySector = pieceSector;
  r->volumeStartSector = l.baseSector;
  r->SetName(name);
  const int32_t index = r->recordIndex;
  store_->AddRelation(key, index, 0, nullptr);
  RegisterAncestors(layout, folder, pieceSector);
}

void CProfessionalFatRecovery::AddPending(std::span<const uint8_t> entry, const std::string& name,
                                          uint32_t ownCluster, uint64_t pieceSector) {
  if (pending_.size() >= limits_.pendingFiles) {
    // No room to wait for a layout: placed now as well as it can be.
    const int layout = NearestLayout(pieceSector);
    if (layout >= 0) WriteFoundFile(entry, name, layout, ownCluster, pieceSector);
    return;
  }
  PendingFatFile p;
  std::memcpy(p.entry, entry.data(), kFatEntryBytes);
  p.name = name;
  p.ownCluster = ownCluster;
  p.pieceSector = pieceSector;
  try {
    pending_.push_back(std::move(p));
  } catch (const std::bad_alloc&) {
  }
}

// Files decoded before any layout placed their folder. exact: only those whose
// piece began where a layout puts their folder's first cluster; otherwise
// every one left, under the nearest layout.
void CProfessionalFatRecovery::ResolvePending(bool nearest) {
  bool any = false;
  for (PendingFatFile& p : pending_) {
    if (p.written) continue;
    int layout = -1;
    if (nearest) {
      layout = NearestLayout(p.pieceSector);
    } else {
      for (size_t i = 0; i < layouts_.size() && layout < 0; ++i) {
        const uint64_t at = layouts_[i].ClusterSector(p.ownCluster < 2 ? 0 : p.ownCluster);
        if (at == p.pieceSector) layout = static_cast<int>(i);
      }
    }
    if (layout < 0) continue;
    WriteFoundFile(std::span<const uint8_t>(p.entry, kFatEntryBytes), p.name, layout, p.ownCluster, p.pieceSector);
    p.written = true;
    any = true;
  }
  if (any) std::erase_if(pending_, [](const PendingFatFile& p) { return p.written; });
}

// Every folder from a file's folder up to the root is written at the end. The
// walk stops at a folder already registered: its ancestors were registered
// with it.
void CProfessionalFatRecovery::RegisterAncestors(int layout, uint32_t cluster, uint64_t sector) {
  uint32_t c = cluster;
  for (int step = 0; step <= kMaxFolderDepth; ++step) {
    if (IsRoot(layout, c) || foldersToWrite_.count(c) != 0 || foldersToWrite_.size() >= limits_.folders) return;
    try {
      foldersToWrite_.emplace(c, ToWrite{layout, sector});
    } catch (const std::bad_alloc&) {
      return;
    }
    c = ParentOf(layout, c);
    sector = layouts_[static_cast<size_t>(layout)].ClusterSector(c);
  }
}

void CProfessionalFatRecovery::WriteFolders() {
  for (const auto& [cluster, w] : foldersToWrite_) {
    const auto info = folderInfos_.find(cluster);
    // The layout the folder's files were filed under, so that the folder's
    // own key and its files' keys come from the same chain.
    int layout = w.layout;
    if (layout < 0 && info != folderInfos_.end()) layout = info->second.layout;
    if (layout < 0) {
      for (size_t i = 0; i < layouts_.size() && layout < 0; ++i) {
        uint32_t c = 0;
        bool first = false;
        if (layouts_[i].Locate(w.sector, c, first) && c == cluster) layout = static_cast<int>(i);
      }
    }
    ScanRecord* r = store_->AppendRecord();
    if (info == folderInfos_.end()) {
      char name[32];
      std::snprintf(name, sizeof name, "LostFolder%u", cluster);
      r->SetName(name);
    } else {
      const FolderInfo& f = info->second;
      r->created = f.created;
      r->accessed = f.accessed;
      r->modified = f.modified;
      r->entrySector = f.entrySector;
      r->deleted = f.deleted ? 1 : 0;
      r->SetName(f.name);
    }
    r->driveLetter = static_cast<uint16_t>(driveLetter_);
    r->source = kSourceProFat;
    r->isFolder = 1;
    r->contentOk = 1;
    r->id = static_cast<int32_t>(cluster);
    const int32_t index = r->recordIndex;
    const std::string name = r->Name();
    if (layout < 0) continue;  // no place known: in the log, but in no folder
    const uint32_t parent = ParentOf(layout, cluster);
    const RelationKey key =
        parent == 0 ? kRootKey : MakeRelationKey(static_cast<uint32_t>(Depth(layout, parent)), parent);
    store_->AddRelation(key, index, static_cast<int>(cluster), name.c_str());
  }
}

int CProfessionalFatRecovery::FinishScan() {
  if (!store_ || !store_->IsOpen()) return kErrInvalidHandle;
  // 1. What could not be placed while the medium was read.
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->second.consumed) continue;
    it->second.consumed = true;
    const std::vector<uint8_t> bytes = std::move(it->second.bytes);
    if (!TryJoinStoredContinuation(bytes, it->first, true)) DecodeParked(it->first, bytes, true);
  }
  parked_.clear();
  parkedBytes_ = 0;
  // 2. Files still waiting for a layout; they register their folders, so
  // they go before the folders are written.
  ResolvePending(false);
  ResolvePending(true);
  pending_.clear();
  // 3. The folders the files hang under.
  WriteFolders();
  foldersToWrite_.clear();
  folderInfos_.clear();
  folderOf_.clear();
  continuations_.clear();
  dotCandidates_.clear();
  chain_ = Chain{};
  // Records a failed write lost are simply not listed; the scan still finishes.
  (void)store_->Flush();
  return kOk;
}

// ---- folder chains -------------------------------------------------------------------

const CProfessionalFatRecovery::FolderProbe& CProfessionalFatRecovery::Probe(int layout, uint32_t cluster) {
  const uint64_t key = LayoutKey(layout, cluster);
  if (auto it = probes_.find(key); it != probes_.end()) return it->second;
  if (probes_.size() >= limits_.cacheEntries) probes_.clear();
  FolderProbe p;
  std::vector<uint8_t> buf;
  if (layout >= 0 && ReadOneSector(layouts_[static_cast<size_t>(layout)].ClusterSector(cluster), buf) == kOk &&
      buf.size() >= 2 * kFatEntryBytes) {
    const ByteView v(buf.data(), buf.size());
    p.read = true;
    p.label = IsLabelEntry(v);
    p.dotPair = StartsWithDotPair(v);
    if (p.dotPair) {
      p.self = DotCluster(v, 0);
      p.parent = DotCluster(v, kFatEntryBytes);
    }
  }
  return probes_.emplace(key, p).first->second;
}

// The folder that holds a folder: the ".." entry of its first sector, else
// the folder whose entries named it, else the root. The first answer is kept
// for the whole scan, so that a folder and its files are filed by one chain.
uint32_t CProfessionalFatRecovery::ParentOf(int layout, uint32_t cluster) {
  if (layout < 0 || IsRoot(layout, cluster)) return 0;
  const uint64_t key = LayoutKey(layout, cluster);
  if (auto it = parents_.find(key); it != parents_.end()) return it->second;
  uint32_t parent = 0;
  const FolderProbe& p = Probe(layout, cluster);
  if (p.read && p.dotPair) {
    parent = Normalize(layout, p.parent);
  } else if (auto info = folderInfos_.find(cluster); info != folderInfos_.end()) {
    parent = Normalize(layout, info->second.parent);
  }
  if (parent == cluster) parent = 0;
  if (parents_.size() < limits_.cacheEntries) parents_.emplace(key, parent);
  return parent;
}

// The folders between a folder and the root, the folder itself counted: one
// for a folder right under the root. A chain that comes back on itself or
// runs deeper than any path is cut at its last folder, which then hangs under
// the root, so that every chain ends at the root and each folder's files are
// filed one level below the folder's own entry.
int CProfessionalFatRecovery::Depth(int layout, uint32_t cluster) {
  if (layout < 0 || IsRoot(layout, cluster)) return 0;
  const auto keyOf = [layout](uint32_t c) { return LayoutKey(layout, c); };
  if (auto it = depths_.find(keyOf(cluster)); it != depths_.end()) return it->second;
  std::vector<uint32_t> path;
  std::unordered_set<uint32_t> onPath;
  int above = 0;
  for (uint32_t c = cluster; !IsRoot(layout, c);) {
    if (auto it = depths_.find(keyOf(c)); it != depths_.end()) {
      above = it->second;
      break;
    }
    if (onPath.count(c) != 0 || path.size() >= static_cast<size_t>(kMaxFolderDepth)) {
      parents_[keyOf(path.back())] = 0;
      break;
    }
    path.push_back(c);
    onPath.insert(c);
    c = ParentOf(layout, c);
  }
  int depth = above;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    ++depth;
    if (depths_.size() < limits_.cacheEntries) depths_[keyOf(*it)] = depth;
  }
  return depth;
}

// ---- reads ------------------------------------------------------------------------------

int CProfessionalFatRecovery::ReadOneSector(uint64_t sector, std::vector<uint8_t>& out) {
  out.clear();
  if (!IsOpen() || sector == kNoSector || sector < startSector_ || sector - startSector_ >= sectorCount_) {
    return kErrInvalidParameter;
  }
  out.resize(bytesPerSector_);
  int got = 0;
  const int rc = ReadSectors(1, Source(), out.data(), sector, static_cast<int>(bytesPerSector_), got);
  if (got <= 0) {
    out.clear();
    return rc != kOk ? rc : kErrReadFault;
  }
  return kOk;
}

// The file's clusters, taken as consecutive from its first cluster (no table
// survives to say otherwise), read in large pieces and handed to put up to
// total bytes. The size is the entry's claim: the clusters end where the
// range the engine was opened on ends (the next partition is another
// volume's data), and a file cut there is reported as corrupt.
int CProfessionalFatRecovery::GatherConsecutive(const ScanRecord& record, uint64_t total,
                                                const std::function<int(const uint8_t*, size_t)>& put) {
  const int32_t clusterBytes = record.clusterBytes;
  if (clusterBytes <= 0 || static_cast<uint32_t>(clusterBytes) > kMaxClusterBytes) return kErrWriteFault;
  if (!IsOpen()) return kErrInvalidHandle;
  const uint32_t bps = bytesPerSector_;
  if (static_cast<uint32_t>(clusterBytes) % bps != 0) return kErrInvalidParameter;
  if (total == 0) return kOk;
  const uint64_t spc = static_cast<uint32_t>(clusterBytes) / bps;
  const uint32_t first = static_cast<uint32_t>(record.id);
  const uint64_t volume = record.volumeStartSector;
  const uint64_t dataStart = record.dataStartSector;
  u128 start = u128{volume} + dataStart;
  if (first == 0) {
    if (start < 32) return kErrInvalidParameter;
    start -= 32;  // the fixed root area
  } else if (first == 1) {
    return kErrInvalidParameter;
  } else {
    start += u128{first - 2u} * spc;
  }
  // Where the data stopped, as the cluster holding sector (the fixed root
  // area of FAT12/16 has no clusters: its sector).
  const auto failAt = [&](uint64_t at, int rc) {
    const uint64_t firstSector = static_cast<uint64_t>(start);
    SetFailurePlace(first == 0 || at < firstSector ? SectorPlace(at) : ClusterPlace(first + (at - firstSector) / spc));
    return rc;
  };
  if (start >= Source().totalSectors) return failAt(static_cast<uint64_t>(start), kErrReadFault);
  const uint64_t volumeEnd = startSector_ + sectorCount_;
  if (start < startSector_ || start >= volumeEnd) return failAt(static_cast<uint64_t>(start), kErrFileCorrupt);
  uint64_t sector = static_cast<uint64_t>(start);

  const uint64_t chunkSectors = std::max<uint64_t>(spc, kGatherReadBytes / bps);
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(chunkSectors * bps));
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  uint64_t done = 0;
  while (done < total) {
    if (sector >= volumeEnd) return failAt(sector, kErrFileCorrupt);
    const uint64_t left = (total - done + bps - 1) / bps;
    // Whole clusters: the last cluster is read whole, as a cluster read would.
    const uint64_t wantSectors =
        std::min<uint64_t>({chunkSectors, (left + spc - 1) / spc * spc, volumeEnd - sector});
    int got = 0;
    const int rc =
        ReadSectors(static_cast<int>(wantSectors), Source(), buf.data(), sector, static_cast<int>(bps), got);
    if (got <= 0) return failAt(sector, rc != kOk ? rc : kErrReadFault);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(uint64_t(got) * bps, total - done));
    if (int answer = put(buf.data(), n)) return answer;
    if (rc != kOk) return failAt(sector + static_cast<uint64_t>(got), rc);
    done += n;
    sector += static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) < wantSectors && done < total) return failAt(sector, kErrReadFault);
  }
  return kOk;
}

// ---- reading the log back ------------------------------------------------------------

RelationKey CProfessionalFatRecovery::FolderKey(const ScanRecord* folder, int depth) const {
  if (!folder || folder->id == 0) return kRootKey;
  return MakeRelationKey(static_cast<uint32_t>(depth), static_cast<uint32_t>(folder->id));
}

// ---- recovery and preview ---------------------------------------------------------------

int CProfessionalFatRecovery::RecoverRecord(const ScanRecord* record, const std::filesystem::path& destination,
                                            int baseDepth, RecoveryTarget* target) {
  ClearFailurePlace();
  if (!record) return kErrInvalidParameter;
  return RecoverRecordTree(
      record, destination, baseDepth, fileCallback_, user_,
      [this](const ScanRecord& folder, int depth, std::vector<ScanRecord>& out) {
        return ListFolder(&folder, depth, out);
      },
      [this](const ScanRecord& file, FileWriteFrame& frame) {
        return GatherConsecutive(file, frame.due(),
                                 [&frame](const uint8_t* data, size_t n) { return frame.Write(data, n); });
      },
      target);
}

int CProfessionalFatRecovery::ReadForPreview(const ScanRecord& record, uint64_t total, const ByteSink& sink) {
  return GatherConsecutive(record, total, sink);
}

}  // namespace aq
