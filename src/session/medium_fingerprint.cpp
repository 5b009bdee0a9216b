/*
 * Identifies a medium and fingerprints a sector range of it, so that a later run can tell whether
 * the medium is the same and whether anything was written. FingerprintRange keeps three hashes:
 * one of the boot area, one of file-system metadata and one of sectors sampled evenly. The
 * metadata hash covers the range's own volume or the partitions inside it. Each hash reads through
 * its own Reader with a byte budget. IdentifyMedium adds the device identity; FormatMediumIdentity
 * writes it all as keyed text lines, ParseMediumIdentity reads them back strictly, and
 * MediumChange names the first kind of difference.
 */
#include "session/medium_fingerprint.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <string_view>
#include <unordered_set>

#include "engine/boot_area.h"
#include "fat/fat_geometry.h"
#include "ntfs/data_run.h"
#include "ntfs/file_record.h"
#include "ntfs/ntfs_volume.h"
#include "platform/byte_view.h"
#include "platform/errors.h"

namespace aq {
namespace {

// FNV-1a over everything read, with tags and lengths between the parts so
// that the same bytes in another place hash differently. Any change of a
// single byte always changes the result; a change of several collides with
// odds of one in 2^64, and no one forges a collision against their own card.
class Hasher {
 public:
  // One FNV-1a step per byte: XOR the byte into the state, then multiply by the prime.
  void Bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h_ ^= p[i];
      h_ *= 0x100000001B3ULL;
    }
  }
  void U64(uint64_t v) {
    uint8_t b[8];
    PutLe64(b, v);
    Bytes(b, sizeof b);
  }
  // The tag's length follows its bytes, so a tag can never be confused with the start of the data
  // after it.
  void Tag(std::string_view tag) {
    Bytes(reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
    U64(tag.size());
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ULL;
};

// Byte-addressed reads of the source that count against a budget.
class Reader {
 public:
  Reader(SectorSource& source, uint64_t budget) : source_(source), budget_(budget) {}

  uint64_t left() const { return budget_; }
  uint64_t bytesRead() const { return read_; }
  // Takes up to want bytes of the budget; what it grants.
  uint64_t Charge(uint64_t want) {
    const uint64_t granted = std::min(want, budget_);
    budget_ -= granted;
    read_ += granted;
    return granted;
  }

  // Reads up to length bytes at an absolute byte offset into out (shorter at
  // the end of the source, at a read error or when the budget runs out).
  // The result code of the read: 0 also for a short read at the end.
  int ReadBytes(uint64_t offset, uint64_t length, std::vector<uint8_t>& out) {
    out.clear();
    const uint64_t ss = source_.bytesPerSector ? source_.bytesPerSector : 512;
    const uint64_t sourceBytes = source_.totalSectors * ss;
    // An offset past the end gives an empty result with kOk, so callers see a short read rather
    // than an error.
    if (offset >= sourceBytes) return kOk;
    length = std::min(length, sourceBytes - offset);
    // Reads are cut both at the source's end and at what the budget grants.
    length = Charge(length);
    if (length == 0) return kOk;
    // For example, with 512-byte sectors, offset 1000 and length 100, first is 1, last is 2 and
    // skip is 488.
    const uint64_t first = offset / ss;
    const uint64_t last = (offset + length - 1) / ss;
    const uint64_t skip = offset - first * ss;
    out.reserve(static_cast<size_t>(length));
    std::vector<uint8_t> piece;
    // Reads go in pieces of at most 512 sectors, so the scratch buffer stays bounded for large
    // lengths.
    constexpr uint64_t kPieceSectors = 512;
    for (uint64_t s = first; s <= last;) {
      const uint64_t n = std::min(kPieceSectors, last - s + 1);
      piece.resize(static_cast<size_t>(n * ss));
      int got = 0;
      // got can be less than n at an error; only the sectors actually read are kept.
      const int rc = ReadSectors(static_cast<int>(n), source_, piece.data(), s, static_cast<int>(ss), got);
      const uint64_t from = s == first ? skip : 0;
      const uint64_t have = static_cast<uint64_t>(got) * ss;
      if (have > from) {
        // Bounded by what is still wanted, so the tail of the last sector is not copied.
        const uint64_t take = std::min(have - from, length - out.size());
        out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(from),
                   piece.begin() + static_cast<std::ptrdiff_t>(from + take));
      }
      // The error is returned after the sectors read before it have been kept, so out holds the
      // readable part.
      if (rc != kOk) return rc;
      s += n;
    }
    return kOk;
  }

 private:
  SectorSource& source_;
  uint64_t budget_;
  uint64_t read_ = 0;
};

// Hashes a read with its place, length and outcome.
void HashRead(Hasher& h, Reader& r, uint64_t offset, uint64_t length, std::vector<uint8_t>& buf) {
  // The offset, the length actually read and the result code are hashed before the bytes, so a
  // short read or a changed error changes the hash as well as changed bytes do.
  const int rc = r.ReadBytes(offset, length, buf);
  h.U64(offset);
  h.U64(buf.size());
  h.U64(static_cast<uint64_t>(static_cast<int64_t>(rc)));
  h.Bytes(buf.data(), buf.size());
}

// ---- FAT ---------------------------------------------------------------------

// The tables, FSInfo, the root folder and, breadth first within the caps,
// every live folder: a file written and deleted in a folder leaves its entry
// behind there even when the tables are as they were.
class FatPrint {
 public:
  // base_ is the volume's byte offset on the source, and Byte() adds it to sector-based positions.
  FatPrint(Reader& reader, Hasher& hash, uint64_t volumeByte) : r_(reader), h_(hash), base_(volumeByte) {}

  void Run(const uint8_t* boot, uint64_t volumeBytes) {
    const uint32_t bps = ByteView(boot, 512).le16(11);
    // A sector size below 512, zero included, is refused before volumeBytes is divided by it.
    if (bps < 512 || ParseFatBootSector(ByteView(boot, 512), 0, volumeBytes / bps, g_) != kOk) {
      // A distinct tag makes an unparseable boot sector hash differently from a volume with no FAT
      // data read.
      h_.Tag("fat: no usable geometry");
      return;
    }
    h_.Tag("fat");
    const uint64_t bytesPerSector = g_.bytesPerSector;
    const uint64_t tableBytes = uint64_t{g_.fatSectors} * bytesPerSector;

    // Every copy of the table, up to the cap; the first copy's bytes read
    // serve the folder walk below.
    std::vector<uint8_t> buf;
    // Every table copy is hashed up to the cap, but table_ keeps only the first copy's bytes, or
    // fewer when the read came up short.
    const uint64_t tables = std::min(tableBytes * g_.fatCount, kFingerprintFatTableBytes);
    HashRead(h_, r_, Byte(g_.fatStartSector), tables, buf);
    table_.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(buf.size(), tableBytes)));

    if (g_.isFat32) {
      // The FSInfo sector number comes from offset 48 of the FAT32 boot sector and is read only
      // when it falls inside the reserved area.
      const uint32_t fsInfo = ByteView(boot, 512).le16(48);
      if (fsInfo >= 1 && fsInfo < g_.reservedSectors) HashRead(h_, r_, Byte(fsInfo), bytesPerSector, buf);
      Queue(g_.rootCluster);
    } else {
      // On FAT12/16 the root folder sits at a fixed place after the tables and is parsed here. On
      // FAT32 the root is a cluster chain and is queued for the walk instead.
      const uint64_t rootSector = g_.fatStartSector + uint64_t{g_.fatCount} * g_.fatSectors;
      HashRead(h_, r_, Byte(rootSector), uint64_t{g_.rootDirSectors} * bytesPerSector, buf);
      folderBytes_ += buf.size();
      Entries(buf);
    }
    Walk();
  }

 private:
  uint64_t Byte(uint64_t sector) const { return base_ + sector * g_.bytesPerSector; }

  // The next cluster of a chain from the table bytes read; 0 at its end and
  // where the table was not read.
  uint32_t Next(uint32_t cluster) const {
    uint64_t off = 0;
    uint32_t v = 0;
    const ByteView t(table_.data(), table_.size());
    switch (g_.type) {
      case FatType::kFat12:
        // A FAT12 entry is one and a half bytes. Cluster 2 is at offset 3 and keeps the low 12
        // bits; cluster 3 is at offset 4 and keeps the high 12 bits.
        off = uint64_t{cluster} + cluster / 2;
        if (!t.has(off, 2)) return 0;
        v = t.le16(off);
        v = (cluster & 1) ? v >> 4 : v & 0xFFF;
        break;
      case FatType::kFat16:
        off = uint64_t{cluster} * 2;
        if (!t.has(off, 2)) return 0;
        v = t.le16(off);
        break;
      case FatType::kFat32:
        off = uint64_t{cluster} * 4;
        if (!t.has(off, 4)) return 0;
        v = t.le32(off) & 0x0FFFFFFF;
        break;
    }
    // Anything outside 2..MaxCluster, such as free clusters, end marks and bad marks, ends the
    // chain.
    return v >= 2 && v <= g_.MaxCluster() ? v : 0;
  }

  void Queue(uint32_t cluster) {
    // The folder cap counts folders queued, not folders read, so a wide tree stops growing once
    // the cap is reached.
    if (cluster < 2 || cluster > g_.MaxCluster() || queued_.size() >= kFingerprintMaxFolders) return;
    if (!queued_.insert(cluster).second) return;
    pending_.push_back(cluster);
  }

  // The live sub-folders a folder's entries name, up to its end mark.
  void Entries(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
      const uint8_t* e = bytes.data() + at;
      // A first byte of 0 ends the folder. ended_ stops the parsing of its later clusters, but the
      // walk still hashes them.
      if (e[0] == 0) {
        ended_ = true;
        return;
      }
      const uint8_t attributes = e[11];
      // Skips deleted entries (0xE5), long-name entries (0x0F), volume labels, entries without the
      // directory bit, and the dot entries.
      if (e[0] == 0xE5 || attributes == 0x0F || (attributes & 0x08) || !(attributes & 0x10) || e[0] == '.') continue;
      const ByteView v(e, 32);
      // On FAT32 the first cluster's high 16 bits are at offset 20; FAT12/16 use only the low 16
      // bits at offset 26.
      const uint32_t first = (g_.isFat32 ? uint32_t{v.le16(20)} << 16 : 0) | v.le16(26);
      Queue(first);
    }
  }

  void Walk() {
    const uint64_t clusterBytes = uint64_t{g_.sectorsPerCluster} * g_.bytesPerSector;
    std::vector<uint8_t> buf;
    // pending_ is first in, first out, which makes the walk breadth first.
    while (!pending_.empty()) {
      uint32_t cluster = pending_.front();
      pending_.pop_front();
      ended_ = false;
      h_.Tag("folder");
      // Folder chains never share clusters; a cluster met again ends the
      // chain (a loop, or a damaged table).
      while (cluster != 0 && walked_.insert(cluster).second) {
        // Either cap stops the whole walk, not just this folder, and the tag records that it
        // stopped.
        if (folderBytes_ >= kFingerprintFolderBytes || r_.left() == 0) {
          h_.Tag("folder cap");
          return;
        }
        // Data clusters are numbered from 2, so cluster 2 starts at dataStartSector.
        const uint64_t sector = g_.dataStartSector + uint64_t{cluster - 2} * g_.sectorsPerCluster;
        // The last read is shortened so that the total folder bytes never pass
        // kFingerprintFolderBytes.
        HashRead(h_, r_, Byte(sector), std::min(clusterBytes, kFingerprintFolderBytes - folderBytes_), buf);
        folderBytes_ += buf.size();
        if (!ended_) Entries(buf);
        cluster = Next(cluster);
      }
    }
  }

  Reader& r_;
  Hasher& h_;
  uint64_t base_;
  FatGeometry g_;
  std::vector<uint8_t> table_;
  std::deque<uint32_t> pending_;
  std::unordered_set<uint32_t> queued_;
  std::unordered_set<uint32_t> walked_;
  uint64_t folderBytes_ = 0;
  bool ended_ = false;
};

// ---- NTFS --------------------------------------------------------------------

// Reads the first bytes of an attribute's extents, up to cap.
void HashExtents(Hasher& h, Reader& r, NtfsVolume& vol, const std::vector<DataRun>& runs, uint64_t cap) {
  std::vector<RunExtent> extents;
  // A bad run ends the placement; the extents before it are still read.
  (void)ResolveRuns(runs, vol.volumeClusters(), extents);
  const NtfsGeometry& g = vol.geometry();
  const uint64_t bps = static_cast<uint64_t>(g.bytesPerSector);
  const uint64_t spc = static_cast<uint64_t>(g.sectorsPerCluster);
  constexpr uint32_t kPieceSectors = 512;
  std::vector<uint8_t> buf;
  uint64_t done = 0;
  for (const RunExtent& e : extents) {
    // Sparse extents have no sectors on the volume, so there is nothing to read.
    if (e.sparse) continue;
    uint64_t sector = g.volumeStartSector + e.lcn * spc;
    uint64_t left = e.length * spc;
    while (left > 0 && done < cap) {
      // The request is in sectors, the cap rounded up: with cap 1000, nothing done yet and
      // 512-byte sectors, 2 sectors are asked for.
      const uint64_t want = std::min<uint64_t>({left, kPieceSectors, (cap - done + bps - 1) / bps});
      // The grant can be cut by the Reader's budget, and whole sectors are taken from it.
      const uint64_t granted = r.Charge(want * bps);
      const uint32_t n = static_cast<uint32_t>(granted / bps);
      // Nothing granted means the budget is spent; the tag records the cut and reading stops.
      if (n == 0) {
        h.Tag("ntfs cap");
        return;
      }
      buf.assign(static_cast<size_t>(n) * bps, 0);
      const int rc = vol.ReadVolumeSectors(sector, n, buf.data());
      h.U64(sector);
      h.U64(n);
      h.U64(static_cast<uint64_t>(static_cast<int64_t>(rc)));
      // The bytes are hashed only after a good read, but the sector, count and result code are
      // hashed every time.
      if (rc == kOk) h.Bytes(buf.data(), buf.size());
      sector += n;
      left -= n;
      done += uint64_t{n} * bps;
    }
  }
}

// The first file records (those of the system files and the root folder
// among them, and the records new files get first), $Bitmap and $LogFile's
// restart area.
void NtfsPrint(Hasher& h, Reader& r, SectorSource& source, uint64_t startSector, uint64_t sectorCount) {
  NtfsVolume vol;
  const int rc = vol.Open(source, startSector, sectorCount);
  h.Tag("ntfs");
  // The open's result is hashed, so a volume that fails to open still fingerprints the same way
  // each time.
  h.U64(static_cast<uint64_t>(static_cast<int64_t>(rc)));
  if (rc != kOk) return;
  h.Tag("mft");
  HashExtents(h, r, vol, vol.mftRuns(), kFingerprintMftBytes);
  const struct {
    uint64_t record;
    uint64_t cap;
    const char* tag;
  } files[] = {{6, kFingerprintBitmapBytes, "bitmap"}, {2, kFingerprintLogRestartBytes, "logfile"}};
  for (const auto& f : files) {
    h.Tag(f.tag);
    const auto sector = vol.MapRecordToSector(f.record);
    // A record that cannot be mapped leaves only its tag in the hash.
    if (!sector) continue;
    std::vector<DataRun> runs;
    const int runsRc = vol.CollectAttributeRuns(*sector, kAttrData, runs);
    h.U64(static_cast<uint64_t>(static_cast<int64_t>(runsRc)));
    if (runsRc == kOk) HashExtents(h, r, vol, runs, f.cap);
  }
}

// ---- volumes of the range ----------------------------------------------------

struct Volume {
  uint64_t startSector;  // absolute, source sectors
  uint64_t sectorCount;
};

// The partitions of an MBR or GPT table at the range's start that lie
// inside the range, at most kFingerprintMaxVolumes.
std::vector<Volume> Partitions(Reader& r, Hasher& h, const std::vector<uint8_t>& boot, uint64_t start,
                               uint64_t count, uint64_t ss) {
  std::vector<Volume> out;
  const ByteView b(boot.data(), boot.size());
  // Without the 0xAA55 signature at offset 510, no partition table is read.
  if (b.le16(510) != 0xAA55) return out;
  const auto add = [&](uint64_t first, uint64_t sectors) {
    // A partition starting at sector 0 of the range, or at or past its end, is skipped, and a
    // length is clipped to the range. With count 1000, first 900 and 500 sectors, 100 are kept.
    if (out.size() >= kFingerprintMaxVolumes || sectors == 0 || first == 0 || first >= count) return;
    out.push_back({start + first, std::min(sectors, count - first)});
  };
  bool gpt = false;
  for (int i = 0; i < 4; ++i) {
    const size_t e = 446 + 16 * static_cast<size_t>(i);
    const uint8_t type = b.u8(e + 4);
    if (type == 0xEE) gpt = true;
    // These types are not taken as volumes; type 0xEE also marks that a GPT header is to be read.
    if (type == 0 || type == 0xEE || type == 0x05 || type == 0x0F || type == 0x85) continue;
    add(b.le32(e + 8), b.le32(e + 12));
  }
  if (!gpt) return out;
  std::vector<uint8_t> header;
  // The GPT header is read at the range's second sector, and it is hashed like every other read.
  HashRead(h, r, (start + 1) * ss, ss, header);
  const ByteView hv(header.data(), header.size());
  if (!hv.equals(0, "EFI PART", 8)) return out;
  const uint64_t entriesAt = hv.le64(72);
  // At most 16 entries are read. An entry size outside 128..1024, or not a multiple of 8, refuses
  // the table.
  const uint32_t entries = std::min<uint32_t>(hv.le32(80), 16);
  const uint32_t entrySize = hv.le32(84);
  if (entrySize < 128 || entrySize > 1024 || entrySize % 8 != 0 || entriesAt >= count) return out;
  std::vector<uint8_t> table;
  HashRead(h, r, (start + entriesAt) * ss, uint64_t{entries} * entrySize, table);
  const ByteView tv(table.data(), table.size());
  static const uint8_t kUnused[16] = {};
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t e = static_cast<size_t>(i) * entrySize;
    // Entries lying beyond the bytes read, or whose first 16 bytes equal kUnused, are skipped.
    if (!tv.has(e, 48) || tv.equals(e, kUnused, 16)) continue;
    const uint64_t first = tv.le64(e + 32), last = tv.le64(e + 40);
    if (last < first) continue;
    // The last sector is inclusive: first 2048 and last 4095 give 2048 sectors.
    add(first, last - first + 1);
  }
  return out;
}

void PrintVolume(Hasher& h, Reader& r, SectorSource& source, const Volume& v, const std::vector<uint8_t>& boot,
                 std::string& names) {
  const uint64_t ss = source.bytesPerSector ? source.bytesPerSector : 512;
  const char* kind = nullptr;
  // NTFS is tested first. A boot sector that is neither NTFS nor FAT adds nothing to the hash or
  // to names.
  if (IsNtfsBootSector(boot.data(), boot.size())) {
    kind = "ntfs";
    NtfsPrint(h, r, source, v.startSector, v.sectorCount);
  } else if (IsFatBootSector(boot.data(), boot.size())) {
    kind = "fat";
    FatPrint(r, h, v.startSector * ss).Run(boot.data(), v.sectorCount * ss);
  }
  if (!kind) return;
  if (!names.empty()) names += ',';
  names += kind;
  names += '@';
  // names gets kind@byte-offset entries joined by commas: NTFS at sector 2048 with 512-byte
  // sectors gives ntfs@1048576.
  names += std::to_string(v.startSector * ss);
}

// ---- the text file -------------------------------------------------------------

constexpr std::string_view kHeader = "quarrendel-medium 1";
constexpr size_t kMaxValue = 1024;

// A value as one line: control characters (a newline above all) become '?'.
std::string OneLine(const std::string& s) {
  // Cut to kMaxValue so that ParseMediumIdentity accepts what is written.
  std::string out = s.substr(0, kMaxValue);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string Hex(uint64_t v) {
  // 16 hex digits fill any uint64_t; to_chars writes lowercase digits with no prefix.
  char buf[17];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

bool ParseNumber(std::string_view s, uint64_t& v, int base) {
  // 20 characters hold any uint64_t in decimal. from_chars refuses signs, spaces and overflow, and
  // the whole string must be consumed.
  if (s.empty() || s.size() > 20) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

int FingerprintRange(SectorSource& source, uint64_t startSector, uint64_t sectorCount, MediumFingerprint& out) {
  out = MediumFingerprint{};
  const uint64_t ss = source.bytesPerSector ? source.bytesPerSector : 512;
  // A start equal to the end is allowed and leaves a count of 0.
  if (startSector > source.totalSectors) return kErrInvalidParameter;
  sectorCount = std::min(sectorCount, source.totalSectors - startSector);

  // The boot area, and the first sector again for the tests below.
  Reader bootReader(source, kBootAreaBytes);
  std::vector<uint8_t> boot;
  const int bootRc = bootReader.ReadBytes(startSector * ss, std::min<uint64_t>(kBootAreaBytes, sectorCount * ss), boot);
  if (bootRc != kOk) return bootRc;
  // Fewer than 512 bytes cannot be tested for a boot sector, so the fingerprint is refused.
  if (boot.size() < 512) return kErrReadFault;
  Hasher bootHash;
  bootHash.Bytes(boot.data(), boot.size());
  out.boot = bootHash.value();

  // One budget is shared by every volume of the range, so a large first volume can leave later
  // ones with little.
  Reader reader(source, kFingerprintVolumeBytes);
  Hasher fs;
  const std::vector<uint8_t> first(boot.begin(), boot.begin() + 512);
  // The range is either a volume itself or a partitioned disk; partitions are looked for only when
  // the first sector is no volume.
  if (IsNtfsBootSector(first.data(), first.size()) || IsFatBootSector(first.data(), first.size())) {
    PrintVolume(fs, reader, source, {startSector, sectorCount}, first, out.volumes);
  } else {
    for (const Volume& v : Partitions(reader, fs, boot, startSector, sectorCount, ss)) {
      std::vector<uint8_t> head;
      // Each partition's first sector is read through the shared reader, so it counts against the
      // same budget.
      if (reader.ReadBytes(v.startSector * ss, 512, head) != kOk || head.size() < 512) continue;
      PrintVolume(fs, reader, source, v, head, out.volumes);
    }
  }
  out.fileSystems = fs.value();

  // Sectors spread evenly over the range: all a source without a known file
  // system can be told by, and a second look at one with them.
  Reader sampler(source, uint64_t{kFingerprintSamples} * kFingerprintSampleBytes);
  Hasher samples;
  std::vector<uint8_t> buf;
  // At least one sector per sample, even when the sector size is larger than
  // kFingerprintSampleBytes.
  const uint64_t sampleSectors = std::max<uint64_t>(1, kFingerprintSampleBytes / ss);
  if (sectorCount > 0) {
    for (uint32_t i = 0; i < kFingerprintSamples; ++i) {
      // The step is (sectorCount - 1) / (kFingerprintSamples - 1) in integer division. With 1001
      // sectors and 11 samples it is 100, and the last sample falls on the final sector; ranges
      // shorter than the sample count give step 0, and every sample reads the first sector.
      const uint64_t at = startSector + (sectorCount - 1) / (kFingerprintSamples - 1) * i;
      // A sample is clipped where the range ends.
      HashRead(samples, sampler, at * ss, std::min(sampleSectors, startSector + sectorCount - at) * ss, buf);
    }
  }
  out.samples = samples.value();
  // bytesRead is reported but is neither written to the file nor compared.
  out.bytesRead = bootReader.bytesRead() + reader.bytesRead() + sampler.bytesRead();
  return kOk;
}

int IdentifyMedium(SectorSource& source, uint64_t startSector, uint64_t sectorCount, MediumIdentity& out) {
  out = MediumIdentity{};
  const File* file = source.file();
  // Only a file-backed source has a descriptor to ask for the device identity.
  if (!file || !file->IsOpen()) return kErrInvalidHandle;
  // A failed device identity stops here, before any sectors are read.
  if (int rc = ReadDeviceIdentity(file->fd(), out.device)) return rc;
  out.firstSector = startSector;
  out.sectorCount = sectorCount;
  return FingerprintRange(source, startSector, sectorCount, out.fingerprint);
}

std::string FormatMediumIdentity(const MediumIdentity& m) {
  std::string s(kHeader);
  s += '\n';
  // Each value goes through OneLine or a number format, so no value can add a line.
  const auto line = [&s](const char* key, const std::string& value) {
    s += key;
    s += ' ';
    s += value;
    s += '\n';
  };
  line("length", std::to_string(m.device.lengthBytes));
  line("serial", OneLine(m.device.serial));
  line("model", OneLine(m.device.model));
  line("backing", OneLine(m.device.backingFile));
  line("backing-id", Hex(m.device.backingDevice) + ":" + Hex(m.device.backingInode) + ":" +
                         Hex(m.device.backingOffset) + ":" + Hex(m.device.backingSizeLimit));
  line("range", std::to_string(m.firstSector) + ":" + std::to_string(m.sectorCount));
  line("boot", Hex(m.fingerprint.boot));
  line("volumes", OneLine(m.fingerprint.volumes));
  line("file-systems", Hex(m.fingerprint.fileSystems));
  line("samples", Hex(m.fingerprint.samples));
  return s;
}

bool ParseMediumIdentity(const std::vector<uint8_t>& bytes, MediumIdentity& out) {
  out = MediumIdentity{};
  if (bytes.size() > kMaxIdentityFileBytes) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Every line the format has, each once.
  enum : unsigned { kLength = 1, kSerial = 2, kModel = 4, kBacking = 8, kBackingId = 16, kRange = 32, kBoot = 64,
                    kVolumes = 128, kFileSystems = 256, kSamples = 512, kAll = 1023 };
  unsigned seen = 0;
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // Every line, the last included, must end with a newline.
    if (end == std::string_view::npos) return false;  // a file cut short
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      // The header must match exactly, so a file of another format or version is refused.
      if (line != kHeader) return false;
      first = false;
      continue;
    }
    const size_t space = line.find(' ');
    // Only the first space splits key from value, so a value such as a model name may itself
    // contain spaces.
    if (space == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if (value.size() > kMaxValue) return false;
    // Marks a key as seen; a key met twice fails the parse.
    const auto once = [&seen](unsigned bit) {
      if (seen & bit) return false;
      seen |= bit;
      return true;
    };
    // Parses n numbers joined by colons, the last one taking the rest, e.g. backing-id 1f:2a:0:0
    // in hex.
    const auto pair = [](std::string_view v, uint64_t* parts, size_t n, int base) {
      for (size_t i = 0; i < n; ++i) {
        const size_t colon = i + 1 < n ? v.find(':') : v.size();
        if (colon == std::string_view::npos || !ParseNumber(v.substr(0, colon), parts[i], base)) return false;
        v = i + 1 < n ? v.substr(colon + 1) : std::string_view();
      }
      return true;
    };
    bool ok = true;
    if (key == "length") {
      ok = once(kLength) && ParseNumber(value, out.device.lengthBytes, 10);
    } else if (key == "serial") {
      ok = once(kSerial);
      out.device.serial = std::string(value);
    } else if (key == "model") {
      ok = once(kModel);
      out.device.model = std::string(value);
    } else if (key == "backing") {
      ok = once(kBacking);
      out.device.backingFile = std::string(value);
    } else if (key == "backing-id") {
      uint64_t p[4] = {};
      ok = once(kBackingId) && pair(value, p, 4, 16);
      out.device.backingDevice = p[0];
      out.device.backingInode = p[1];
      out.device.backingOffset = p[2];
      out.device.backingSizeLimit = p[3];
    } else if (key == "range") {
      uint64_t p[2] = {};
      ok = once(kRange) && pair(value, p, 2, 10);
      out.firstSector = p[0];
      out.sectorCount = p[1];
    } else if (key == "boot") {
      ok = once(kBoot) && ParseNumber(value, out.fingerprint.boot, 16);
    } else if (key == "volumes") {
      ok = once(kVolumes);
      out.fingerprint.volumes = std::string(value);
    } else if (key == "file-systems") {
      ok = once(kFileSystems) && ParseNumber(value, out.fingerprint.fileSystems, 16);
    } else if (key == "samples") {
      ok = once(kSamples) && ParseNumber(value, out.fingerprint.samples, 16);
    }
    if (!ok) return false;
  }
  // All ten keys must appear, and an empty file fails because the header was never seen.
  return !first && seen == kAll;
}

std::string MediumChange(const MediumIdentity& stored, const MediumIdentity& now) {
  const DeviceIdentity& a = stored.device;
  const DeviceIdentity& b = now.device;
  // The device identity is compared first, then the range, then the hashes from file systems to
  // boot area to samples. Only the first difference found is named; an empty string means no
  // difference.
  if (a.lengthBytes != b.lengthBytes || a.serial != b.serial || a.model != b.model || a.backingFile != b.backingFile ||
      a.backingDevice != b.backingDevice || a.backingInode != b.backingInode || a.backingOffset != b.backingOffset ||
      a.backingSizeLimit != b.backingSizeLimit) {
    return "another medium";
  }
  if (stored.firstSector != now.firstSector || stored.sectorCount != now.sectorCount) return "another range";
  const MediumFingerprint& x = stored.fingerprint;
  const MediumFingerprint& y = now.fingerprint;
  if (x.volumes != y.volumes || x.fileSystems != y.fileSystems) return "file system written";
  if (x.boot != y.boot) return "boot area written";
  if (x.samples != y.samples) return "sectors written";
  return {};
}

}  // namespace aq
