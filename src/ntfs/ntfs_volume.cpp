/*
 * Reads an NTFS volume through a SectorSource. Open reads the boot sector, keeps the geometry and
 * the sector bound, then LoadMftRuns gathers the $MFT's data runs and resolves them into extents
 * that map record numbers to sectors. Every read goes through ReadVolumeSectors, which keeps it
 * inside the volume, and each record passes through PrepareFileRecord for its signature and update
 * sequence. Collect is the shared walker: it finds an attribute in a base record and, in kFollow
 * mode, chains that attribute's extents from extension records in VCN order. Reading records by
 * number depends on mftExtents_, so LoadMftRuns or SetMftRuns must come first.
 */
#include "ntfs/ntfs_volume.h"

#include <algorithm>
#include <climits>

#include "platform/errors.h"

namespace aq {
namespace {

// An attribute list never exceeds 256 KiB on NTFS; anything much larger is
// not a list.
constexpr uint64_t kMaxAttributeListBytes = 1u << 20;
// Bounds the runs gathered from extension records.
constexpr size_t kMaxRuns = 1u << 20;
// Fields of an attribute-list entry.
constexpr size_t kListEntryMinBytes = 0x1A;

// One attribute-list entry; record is the holder's reference masked with kRecordReferenceMask.
struct ListEntry {
  uint32_t type;
  std::u16string name;
  uint64_t firstVcn;
  uint64_t record;
};

// Walks entries by their own length field and stops at a zero or end type, or at an entry shorter
// than the fixed fields or running past the list. Only entries of the type are kept, and an entry
// whose name lies outside it ends the walk, keeping the entries before it.
std::vector<ListEntry> ParseAttributeList(ByteView list, uint32_t type) {
  std::vector<ListEntry> out;
  size_t off = 0;
  while (list.has(off, kListEntryMinBytes)) {
    const uint32_t entryType = list.le32(off);
    const uint16_t entryLength = list.le16(off + 4);
    if (entryType == 0 || entryType == kAttrEnd || entryLength < kListEntryMinBytes ||
        entryLength > list.size() - off) {
      break;
    }
    if (entryType == type) {
      ListEntry e{entryType, {}, list.le64(off + 8), list.le64(off + 0x10) & kRecordReferenceMask};
      const size_t units = list.u8(off + 6);
      const size_t nameOffset = list.u8(off + 7);
      if (units != 0) {
        // Example: entryLength 0x20, nameOffset 0x1A and 4 units need 8 name bytes, but only 6
        // remain, so parsing stops.
        if (nameOffset > entryLength || 2 * units > entryLength - nameOffset) break;
        for (size_t i = 0; i < units; ++i) e.name.push_back(static_cast<char16_t>(list.le16(off + nameOffset + 2 * i)));
      }
      out.push_back(std::move(e));
    }
    off += entryLength;
  }
  return out;
}

// A null header, as from runs-only callers, is skipped. A resident value keeps only the bytes
// inside the attribute, so allocatedSize is that count while realSize keeps the claimed length.
void FillHeader(DataStream* h, const Attribute& a) {
  if (h == nullptr) return;
  h->flags = a.flags;
  if (!a.nonResident) {
    h->resident = true;
    const ByteView v = a.ValueInside();
    h->value.assign(v.data(), v.data() + v.size());
    h->realSize = h->initializedSize = a.valueLength;
    h->allocatedSize = v.size();
    return;
  }
  h->resident = false;
  h->realSize = a.realSize;
  h->allocatedSize = a.allocatedSize;
  h->initializedSize = a.initializedSize;
  h->compressionUnit = a.compressionUnit;
}

// With unnamedOnly set, a named attribute of the type does not match.
bool Matches(const Attribute& a, uint32_t type, bool unnamedOnly) {
  return a.type == type && (!unnamedOnly || a.nameLength == 0);
}

}  // namespace

int NtfsVolume::Open(SectorSource& source, uint64_t startSector, uint64_t sectorCount) {
  source_ = &source;
  // At least 512 bytes are read, since ReadNtfsGeometry refuses anything shorter.
  const int deviceSector = source.bytesPerSector >= 512 ? static_cast<int>(source.bytesPerSector) : 512;
  std::vector<uint8_t> boot(static_cast<size_t>(deviceSector));
  int got = 0;
  int rc = ReadSectors(1, source, boot.data(), startSector, deviceSector, got);
  if (rc != kOk) return rc;
  // got counts the sectors delivered; zero means the boot sector never arrived.
  if (got < 1) return kErrReadFault;
  NtfsGeometry g;
  rc = ReadNtfsGeometry(boot.data(), boot.size(), startSector, g);
  if (rc != kOk) return rc;
  // Clusters never lie past the boot sector's count (the backup boot sector
  // follows them), nor past the partition the caller gave.
  Attach(source, g, sectorCount == 0 ? g.totalSectors : std::min(sectorCount, g.totalSectors));
  return LoadMftRuns();
}

void NtfsVolume::Attach(SectorSource& source, const NtfsGeometry& geometry, uint64_t sectorCount) {
  source_ = &source;
  geometry_ = geometry;
  volumeSectors_ = sectorCount;
  // With the runs cleared, record-number mapping fails until runs are loaded again.
  mftRuns_.clear();
  mftExtents_.clear();
}

int NtfsVolume::LoadMftRuns() {
  mftRuns_.clear();
  mftExtents_.clear();
  // How the MFT describes itself: record 0 holds the first extent of its own
  // data, which covers at least the first records, so the extension records
  // an attribute list of record 0 names can be found with that extent alone.
  std::vector<DataRun> first;
  const uint64_t sector = geometry_.mftStartSector;
  // kIgnore takes only record 0's own first $DATA extent, which maps enough of the $MFT for
  // ReadRecordByNumber to reach the extension records in the second pass.
  int rc = Collect(sector, {kAttrData, true}, ListMode::kIgnore, first, nullptr);
  if (rc != kOk) return rc;
  SetMftRuns(first);
  std::vector<DataRun> all;
  // The second pass follows the attribute list; when it collects nothing, the first extent's
  // mapping stays in place.
  rc = CollectAttributeRuns(sector, kAttrData, all);
  if (rc != kOk) return rc;
  if (!all.empty()) SetMftRuns(all);
  return kOk;
}

void NtfsVolume::SetMftRuns(const std::vector<DataRun>& runs) {
  mftRuns_ = runs;
  // A run outside the volume ends the usable part of the $MFT there.
  // A bad run ends the placement; the extents before it are still used.
  (void)ResolveRuns(mftRuns_, volumeClusters(), mftExtents_);
}

int NtfsVolume::ReadVolumeSectors(uint64_t sector, uint32_t count, uint8_t* buffer) {
  if (source_ == nullptr) return kErrInvalidHandle;
  const uint64_t start = geometry_.volumeStartSector;
  // Bounds are compared by subtraction so that sector + count cannot overflow. Example: start
  // 2048, volumeSectors_ 1000, sector 2900, count 200 gives offset 852, and 200 > 148, so the read
  // is refused.
  if (sector < start || sector - start > volumeSectors_ || count > volumeSectors_ - (sector - start)) {
    return kErrInvalidParameter;
  }
  // Keeps count * bytesPerSector within INT_MAX.
  if (count > static_cast<uint32_t>(INT_MAX / geometry_.bytesPerSector)) return kErrInvalidParameter;
  int got = 0;
  const int rc = ReadSectors(static_cast<int>(count), *source_, buffer, sector, geometry_.bytesPerSector, got);
  if (rc != kOk) return rc;
  // A short read counts as a failure, not a partial result.
  return static_cast<uint32_t>(got) < count ? kErrReadFault : kOk;
}

int NtfsVolume::MapVolumeSectors(uint64_t sector, uint64_t count, MappedView& view) {
  // The view is released first, so after any error it holds nothing.
  view.Unmap();
  if (source_ == nullptr) return kErrInvalidHandle;
  const uint64_t start = geometry_.volumeStartSector;
  if (sector < start || sector - start > volumeSectors_ || count > volumeSectors_ - (sector - start)) {
    return kErrInvalidParameter;
  }
  return MapSectors(*source_, sector, count, geometry_.bytesPerSector, view);
}

int NtfsVolume::ReadFileRecord(uint64_t sector, std::vector<uint8_t>& record, bool* torn) {
  if (torn) *torn = false;
  // Sized to recordSize, which sectorsPerRecord sectors fill exactly.
  record.assign(static_cast<size_t>(geometry_.recordSize), 0);
  const int rc = ReadVolumeSectors(sector, static_cast<uint32_t>(geometry_.sectorsPerRecord), record.data());
  if (rc != kOk) return rc;
  return PrepareFileRecord(record, geometry_, torn);
}

// Finds the extent holding the byte's cluster. Example: spc 8 with 512-byte sectors, byte 9216
// gives vcn 2 and within 1024; an extent at vcn 0, lcn 100, length 10 gives start + 102 * 8 + 2. A
// hole, or a byte past every extent, gives empty.
std::optional<uint64_t> NtfsVolume::MapByteInMft(uint64_t byteOffset) const {
  const uint64_t clusterBytes = geometry_.ClusterBytes();
  if (clusterBytes == 0) return std::nullopt;
  const uint64_t vcn = byteOffset / clusterBytes;
  const uint64_t within = byteOffset % clusterBytes;
  for (const RunExtent& e : mftExtents_) {
    if (vcn < e.vcn || vcn - e.vcn >= e.length) continue;
    if (e.sparse) return std::nullopt;
    // Resolved extents lie inside the volume, so this cannot overflow.
    return geometry_.volumeStartSector + (e.lcn + (vcn - e.vcn)) * static_cast<uint64_t>(geometry_.sectorsPerCluster) +
           within / static_cast<uint64_t>(geometry_.bytesPerSector);
  }
  return std::nullopt;
}

std::optional<uint64_t> NtfsVolume::MapRecordToSector(uint64_t recordNumber) const {
  const uint64_t size = static_cast<uint64_t>(geometry_.recordSize);
  // A number whose byte offset would wrap has no sector.
  if (recordNumber > UINT64_MAX / size) return std::nullopt;
  return MapByteInMft(recordNumber * size);
}

int NtfsVolume::ReadRecordByNumber(uint64_t recordNumber, std::vector<uint8_t>& record, bool* torn) {
  if (torn) *torn = false;
  const uint64_t size = static_cast<uint64_t>(geometry_.recordSize);
  const uint32_t bps = static_cast<uint32_t>(geometry_.bytesPerSector);
  // Overflow and an unmapped sector are both reported as a missing signature.
  if (recordNumber > UINT64_MAX / size) return kErrNoFileSignature;
  std::vector<uint64_t> sectors;
  for (int i = 0; i < geometry_.sectorsPerRecord; ++i) {
    const auto s = MapByteInMft(recordNumber * size + static_cast<uint64_t>(i) * bps);
    if (!s) return kErrNoFileSignature;
    sectors.push_back(*s);
  }
  record.assign(static_cast<size_t>(size), 0);
  // Consecutive sectors are read together; a record split between two runs
  // is read piece by piece.
  size_t i = 0;
  while (i < sectors.size()) {
    size_t n = 1;
    while (i + n < sectors.size() && sectors[i + n] == sectors[i] + n) ++n;
    const int rc = ReadVolumeSectors(sectors[i], static_cast<uint32_t>(n), record.data() + i * bps);
    if (rc != kOk) return rc;
    i += n;
  }
  return PrepareFileRecord(record, geometry_, torn);
}

int NtfsVolume::CollectAttributeRuns(uint64_t sector, uint32_t type, std::vector<DataRun>& runs, bool followLists) {
  return Collect(sector, {type, false}, followLists ? ListMode::kFollow : ListMode::kStop, runs, nullptr);
}

// Scans entries of every type, collecting distinct holders of $FILE_NAME other than number. It
// stops at 16 holders or at the first malformed entry.
std::vector<uint64_t> NtfsVolume::NameRecords(const Attribute& list, uint64_t number) {
  constexpr size_t kMaxNameRecords = 16;
  std::vector<uint64_t> holders;
  std::vector<uint8_t> bytes;
  if (ReadAttributeList(list, bytes) != kOk) return holders;
  const ByteView entries(bytes.data(), bytes.size());
  for (size_t off = 0; entries.has(off, kListEntryMinBytes);) {
    const uint32_t type = entries.le32(off);
    const uint16_t length = entries.le16(off + 4);
    if (type == 0 || type == kAttrEnd || length < kListEntryMinBytes || length > entries.size() - off) break;
    const uint64_t holder = entries.le64(off + 0x10) & kRecordReferenceMask;
    if (type == kAttrFileName && holder != number &&
        std::find(holders.begin(), holders.end(), holder) == holders.end()) {
      holders.push_back(holder);
      if (holders.size() >= kMaxNameRecords) break;
    }
    off += length;
  }
  return holders;
}

// A non-resident list is decoded, resolved against the volume, and read cluster by cluster up to
// realSize, with holes read as zeros.
int NtfsVolume::ReadAttributeList(const Attribute& list, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (!list.nonResident) {
    const ByteView v = list.Value();
    bytes.assign(v.data(), v.data() + v.size());
    return kOk;
  }
  if (list.realSize > kMaxAttributeListBytes) return kErrInvalidParameter;
  std::vector<DataRun> runs;
  DecodeRunList(list, runs);
  std::vector<RunExtent> extents;
  const int resolved = ResolveRuns(runs, volumeClusters(), extents);
  const uint64_t clusterBytes = geometry_.ClusterBytes();
  const uint32_t spc = static_cast<uint32_t>(geometry_.sectorsPerCluster);
  const size_t want = static_cast<size_t>(list.realSize);
  bytes.reserve(want);
  std::vector<uint8_t> cluster(clusterBytes);
  for (const RunExtent& e : extents) {
    for (uint64_t c = 0; c < e.length && bytes.size() < want; ++c) {
      if (e.sparse) {
        std::fill(cluster.begin(), cluster.end(), uint8_t{0});
      } else {
        const uint64_t s = geometry_.volumeStartSector + (e.lcn + c) * spc;
        const int rc = ReadVolumeSectors(s, spc, cluster.data());
        if (rc != kOk) return rc;
      }
      // The last cluster is trimmed: realSize 5000 with 4096-byte clusters takes 4096 bytes, then
      // 904.
      const size_t take = std::min<size_t>(clusterBytes, want - bytes.size());
      bytes.insert(bytes.end(), cluster.begin(), cluster.begin() + static_cast<std::ptrdiff_t>(take));
    }
  }
  // When resolution stopped early, its error is reported only if the extents it gave fall short of
  // realSize.
  if (bytes.size() < want) return resolved != kOk ? resolved : kErrInvalidParameter;
  return kOk;
}

// Reads the base record unless preRead supplies it. It then walks the attributes for the first
// wanted one and the first attribute list, and either decodes the base attribute's runs or follows
// the list.
int NtfsVolume::Collect(uint64_t sector, Wanted wanted, ListMode mode, std::vector<DataRun>& runs,
                        DataStream* header, const ByteView* preRead) {
  std::vector<uint8_t> base;
  ByteView b;
  if (preRead != nullptr) {
    b = *preRead;
  } else {
    const int rc = ReadFileRecord(sector, base);
    if (rc != kOk) return rc;
    b = ByteView(base.data(), base.size());
  }
  const uint64_t baseNumber = ReadRecordHeader(b).recordNumber;

  AttributeWalker walk(b, b.size());
  std::optional<Attribute> found;
  std::optional<Attribute> list;
  Attribute a;
  while (walk.Next(a)) {
    if (a.type == kAttrAttributeList && !list) {
      list = a;
      // With kStop the walk ends at the list, so a wanted attribute placed after it is not found.
      if (mode == ListMode::kStop) break;
      continue;
    }
    if (Matches(a, wanted.type, wanted.unnamedOnly)) {
      found = a;
      break;
    }
  }

  const auto takeBase = [&]() -> int {
    if (!found) return kErrAttributeNotFound;
    FillHeader(header, *found);
    // Runs that begin past cluster 0 of the attribute, with no list to say
    // what comes before them, would put every cluster at the wrong place.
    if (found->nonResident && found->firstVcn == 0) DecodeRunList(*found, runs);
    return kOk;
  };
  if (!list || mode != ListMode::kFollow) return takeBase();

  std::vector<uint8_t> listBytes;
  // An unreadable list falls back to the base record's attribute.
  if (ReadAttributeList(*list, listBytes) != kOk) return takeBase();
  std::vector<ListEntry> entries = ParseAttributeList(ByteView(listBytes.data(), listBytes.size()), wanted.type);
  std::u16string name;
  // The chain is held to one name: the base attribute's, or else that of the first list entry that
  // fits unnamedOnly.
  if (found) {
    name = found->Name();
  } else {
    const auto first = std::find_if(entries.begin(), entries.end(),
                                    [&](const ListEntry& e) { return !wanted.unnamedOnly || e.name.empty(); });
    if (first == entries.end()) return kErrAttributeNotFound;
    name = first->name;
  }
  std::erase_if(entries, [&](const ListEntry& e) { return e.name != name; });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ListEntry& x, const ListEntry& y) { return x.firstVcn < y.firstVcn; });

  // The extents must follow each other without a gap: a missing one would
  // shift every later cluster of the file.
  uint64_t nextVcn = 0;
  std::vector<uint8_t> extension;
  for (const ListEntry& e : entries) {
    // Entries below nextVcn repeat clusters already covered and are skipped, while a gap ends the
    // chain. Example: an extent at VCN 0 with 100 clusters followed by one at 120 stops
    // collection, keeping VCN 0..99.
    if (e.firstVcn < nextVcn) continue;
    if (e.firstVcn != nextVcn) break;
    ByteView rec = b;
    if (e.record != baseNumber) {
      if (ReadRecordByNumber(e.record, extension) != kOk) break;
      rec = ByteView(extension.data(), extension.size());
      // A deleted file's extension records may since belong to another file.
      if (ReadRecordHeader(rec).baseRecord != baseNumber) break;
    }
    std::optional<Attribute> extent;
    AttributeWalker ew(rec, rec.size());
    while (ew.Next(a)) {
      if (a.type != wanted.type || a.Name() != name) continue;
      // A resident attribute has no VCN of its own, so it matches only an entry at VCN 0.
      if (a.nonResident ? a.firstVcn == e.firstVcn : e.firstVcn == 0) {
        extent = a;
        break;
      }
    }
    if (!extent) break;
    // The header's sizes and flags come from the VCN 0 extent.
    if (nextVcn == 0) FillHeader(header, *extent);
    // A resident attribute has no runs, so the chain ends with it.
    if (!extent->nonResident) break;
    std::vector<DataRun> extentRuns;
    DecodeRunList(*extent, extentRuns);
    uint64_t clusters = 0;
    for (const DataRun& r : extentRuns) {
      if (__builtin_add_overflow(clusters, r.lengthClusters, &clusters)) return kOk;
    }
    // An extent covering no clusters would not advance nextVcn, so it ends collection, as does a
    // run total above kMaxRuns.
    if (clusters == 0 || runs.size() + extentRuns.size() > kMaxRuns) break;
    if (!AppendExtentRuns(runs, extentRuns)) break;
    if (__builtin_add_overflow(nextVcn, clusters, &nextVcn)) break;
  }
  // Returns 0 even when the chain stopped early; runs then holds the prefix that was gathered.
  return kOk;
}

int NtfsVolume::ReadResidentData(uint64_t sector, std::vector<uint8_t>& data) {
  data.clear();
  std::vector<uint8_t> rec;
  const int rc = ReadFileRecord(sector, rec);
  // A sector without a "FILE" record is reported as not resident.
  if (rc == kErrNoFileSignature) return kErrNotResident;
  if (rc != kOk) return rc;
  const auto attr = FindAttribute(ByteView(rec.data(), rec.size()), rec.size(), kAttrData);
  if (!attr) return kErrAttributeNotFound;
  if (attr->nonResident) return kErrNotResident;
  if (attr->valueOffset > attr->length) return kErrInvalidParameter;
  const uint32_t length = attr->length - attr->valueOffset;
  // The length runs to the attribute's end, so it includes the alignment bytes.
  if (length >= static_cast<uint32_t>(geometry_.recordSize)) return kErrInvalidParameter;
  const ByteView v = attr->bytes.sub(attr->valueOffset, length);
  data.assign(v.data(), v.data() + v.size());
  return kOk;
}

int NtfsVolume::LoadDataStream(uint64_t sector, DataStream& out) {
  out = DataStream{};
  return Collect(sector, {kAttrData, true}, ListMode::kFollow, out.runs, &out);
}

int NtfsVolume::LoadDataStream(ByteView record, DataStream& out) {
  out = DataStream{};
  // The sector argument is unused because the record arrives through preRead.
  return Collect(0, {kAttrData, true}, ListMode::kFollow, out.runs, &out, &record);
}

}  // namespace aq
