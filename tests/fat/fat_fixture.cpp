/*
 * Supports the FAT tests with fixture access and raw image edits. Gzip images are decompressed
 * whole into memory, and FixturePath writes each one once per run into a scratch folder named by
 * process id, created on first use and removed at program exit. Manifests and fsck.fat reports are
 * parsed line by line into rows and a key-to-number map. WalkTree goes breadth-first through the
 * tree via FatVolume, pairing long-name pieces with the short entry that follows them. The raw
 * helpers re-read the boot sector on every call through ReadRawGeometry and touch image bytes
 * directly, never going through the volume model.
 */
#include "fat_fixture.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/clock.h"

namespace aq::fattest {
namespace {

// AQ_FIXTURE_DIR must be defined when this file is compiled; the images live in its fat subfolder.
std::filesystem::path FixtureDir() { return std::filesystem::path(AQ_FIXTURE_DIR) / "fat"; }

// The scratch folder of this test program, removed when it ends.
struct ScratchFolder {
  // The process id in the name keeps test programs running at the same time from sharing files.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("aq-fat-test-" + std::to_string(::getpid()));
  ScratchFolder() { std::filesystem::create_directories(path); }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing during static destruction.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
const std::filesystem::path& Scratch() {
  // Function-local static: the folder is created on the first call and removed when the program
  // exits.
  static ScratchFolder folder;
  return folder.path;
}

// Little-endian reads; at() throws out_of_range when the offset runs past the image, for example
// on a truncated boot sector.
uint16_t Le16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8)); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) { return Le16(b, off) | (uint32_t{Le16(b, off + 2)} << 16); }
void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b.at(off) = static_cast<uint8_t>(v);
  b.at(off + 1) = static_cast<uint8_t>(v >> 8);
}
// Low half first, then high half, so v = 0x12345678 is stored as the bytes 78 56 34 12.
void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  Put16(b, off, static_cast<uint16_t>(v));
  Put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace

// gzread returns the bytes read, 0 at end of stream and a negative value on error; the loop
// appends each chunk of up to 1 MiB, and got keeps the last return for the check made after
// closing.
std::vector<uint8_t> LoadImage(const std::string& name) {
  const std::string path = (FixtureDir() / (name + ".img.gz")).string();
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(1 << 20);
  int got;
  while ((got = gzread(in, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  gzclose(in);
  if (got < 0) throw std::runtime_error("cannot decompress " + path);
  return out;
}

std::filesystem::path WriteScratchImage(const std::string& fileName, const std::vector<uint8_t>& bytes) {
  const auto path = Scratch() / fileName;
  // trunc replaces a file of the same name written by an earlier call.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::filesystem::path FixturePath(const std::string& name) {
  // Caches the path per name, so repeated calls in one run skip decompressing and writing again;
  // the file lasts until the scratch folder is removed.
  static std::map<std::string, std::filesystem::path> unpacked;
  auto it = unpacked.find(name);
  if (it != unpacked.end()) return it->second;
  return unpacked[name] = WriteScratchImage(name + ".img", LoadImage(name));
}

std::vector<uint32_t> ManifestRow::Clusters() const {
  std::vector<uint32_t> out;
  // Runs are inclusive: {(5,7),(10,10)} expands to 5, 6, 7, 10, and a run whose end is below its
  // start adds nothing.
  for (auto [a, b] : runs) {
    for (uint32_t c = a; c <= b; ++c) out.push_back(c);
  }
  return out;
}

// Everything after the last '/': "/Documents/a.jpg" gives "a.jpg"; with no '/', npos + 1 wraps to
// 0 and the whole path is returned.
std::string ManifestRow::Name() const { return path.substr(path.rfind('/') + 1); }
// Everything before the last '/', so "/readme.txt" gives "" (the root) and "/Documents/a.jpg"
// gives "/Documents".
std::string ManifestRow::Parent() const { return path.substr(0, path.rfind('/')); }

// Skips one header line, then needs exactly 9 tab-separated fields: kind, path, size, sha256,
// deleted, overwritten, first cluster, runs and mtime; any other count throws with the line, and
// stoull or stoul throw on a non-number.
std::vector<ManifestRow> ReadManifest(const std::string& name) {
  std::ifstream in(FixtureDir() / (name + ".manifest.tsv"));
  if (!in) throw std::runtime_error("no manifest for " + name);
  std::vector<ManifestRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    if (f.size() != 9) throw std::runtime_error("bad manifest line: " + line);
    ManifestRow r;
    // Only the exact text "dir" or "yes" sets a flag; anything else reads as false.
    r.isFolder = f[0] == "dir";
    r.path = f[1];
    r.size = std::stoull(f[2]);
    r.sha256 = f[3];
    r.deleted = f[4] == "yes";
    r.overwritten = f[5] == "yes";
    r.firstCluster = static_cast<uint32_t>(std::stoul(f[6]));
    // Runs are comma-separated, each "a-b" or a single "a": "3-5,9" gives (3,5) and (9,9), and an
    // empty column gives no runs.
    std::stringstream runs(f[7]);
    while (std::getline(runs, field, ',')) {
      const auto dash = field.find('-');
      const uint32_t a = static_cast<uint32_t>(std::stoul(field.substr(0, dash)));
      const uint32_t b = dash == std::string::npos ? a : static_cast<uint32_t>(std::stoul(field.substr(dash + 1)));
      r.runs.emplace_back(a, b);
    }
    r.mtime = f[8];
    rows.push_back(r);
  }
  return rows;
}

std::map<std::string, uint64_t> ReadFsckGeometry(const std::string& name) {
  std::ifstream in(FixtureDir() / (name + ".fsck.txt"));
  if (!in) throw std::runtime_error("no fsck report for " + name);
  struct Pattern {
    std::regex re;
    std::vector<std::string> keys;  // one per capture group
  };
  // Every line is tried against every pattern and each capture is stored under its key, so "2
  // FATs, 16 bit entries" sets fats to 2 and entry bits to 16; a key whose line is absent is
  // missing from the map, and a later matching line overwrites an earlier one.
  const std::vector<Pattern> patterns = {
      {std::regex(R"(^\s*(\d+) bytes per logical sector)"), {"bytes per logical sector"}},
      {std::regex(R"(^\s*(\d+) bytes per cluster)"), {"bytes per cluster"}},
      {std::regex(R"(^\s*(\d+) reserved sectors?)"), {"reserved sectors"}},
      {std::regex(R"(^First FAT starts at byte \d+ \(sector (\d+)\))"), {"first fat sector"}},
      {std::regex(R"(^\s*(\d+) FATs, (\d+) bit entries)"), {"fats", "entry bits"}},
      {std::regex(R"(^\s*\d+ bytes per FAT \(= (\d+) sectors\))"), {"sectors per fat"}},
      {std::regex(R"(^Root directory starts at byte \d+ \(sector (\d+)\))"), {"root directory sector"}},
      {std::regex(R"(^Root directory start at cluster (\d+))"), {"root directory cluster"}},
      {std::regex(R"(^\s*(\d+) root directory entries)"), {"root directory entries"}},
      {std::regex(R"(^Data area starts at byte \d+ \(sector (\d+)\))"), {"data area sector"}},
      {std::regex(R"(^\s*(\d+) data clusters)"), {"data clusters"}},
      {std::regex(R"(^\s*(\d+) sectors total)"), {"sectors total"}},
  };
  std::map<std::string, uint64_t> out;
  std::string line;
  while (std::getline(in, line)) {
    for (const auto& p : patterns) {
      std::smatch m;
      if (!std::regex_search(line, m, p.re)) continue;
      for (size_t i = 0; i < p.keys.size(); ++i) out[p.keys[i]] = std::stoull(m[i + 1].str());
    }
  }
  return out;
}

uint64_t ParseIsoTime(const std::string& iso) {
  int y, mo, d, h, mi, s;
  // All six numbers must convert; text after the seconds, such as a zone suffix, is ignored rather
  // than rejected.
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
    throw std::runtime_error("bad time " + iso);
  }
  return CalendarToFileTime(y, mo, d, h, mi, s);
}

uint64_t ParseIsoDate(const std::string& iso) {
  int y, mo, d;
  if (std::sscanf(iso.c_str(), "%d-%d-%d", &y, &mo, &d) != 3) throw std::runtime_error("bad date " + iso);
  return CalendarToFileTime(y, mo, d, 0, 0, 0);
}

WalkResult WalkTree(FatVolume& volume) {
  const FatGeometry& g = volume.geometry();
  struct Folder {
    uint32_t cluster;
    std::string path;
    bool deleted;
  };
  WalkResult result;
  // FAT32 roots start at rootCluster; FAT12/16 roots are queued as cluster 0 and read as one area,
  // not followed through the table. The root path "" makes children "/name".
  std::deque<Folder> queue{{g.isFat32 ? g.rootCluster : 0, "", false}};
  std::set<uint32_t> seen;
  while (!queue.empty()) {
    const Folder folder = queue.front();
    queue.pop_front();
    // Each first cluster is walked once: this stops cycles, and a subfolder entry whose first
    // cluster reads 0 is skipped because the root already took 0.
    if (!seen.insert(folder.cluster).second) continue;
    std::vector<uint32_t> clusters;
    if (folder.cluster == 0 || folder.deleted) {
      clusters = {folder.cluster};  // a deleted folder's chain is gone from the table
    } else {
      // Live folders follow the table chain, capped by the 4096 passed to FollowChain.
      clusters = volume.FollowChain(folder.cluster, 4096).clusters;
    }
    LongNameAssembler names;
    bool done = false;
    for (uint32_t c : clusters) {
      std::vector<uint8_t> area;
      // A failed read ends this folder's walk, keeping the areas read before it.
      if (volume.ReadCluster(c, area) != 0) break;
      result.directoryAreas.push_back(area);
      // Only subfolders, whose path is not empty, add a first cluster, so the root never appears
      // there.
      if (c == folder.cluster && !folder.path.empty()) result.firstFolderClusters.push_back(area);
      const uint64_t base = volume.ClusterToSector(c) * g.bytesPerSector;
      // done is tested in the loop and again after it, so the first end marker stops both this
      // cluster and the remaining ones.
      for (size_t off = 0; off + kFatEntryBytes <= area.size() && !done; off += kFatEntryBytes) {
        const std::span<const uint8_t> e(area.data() + off, kFatEntryBytes);
        FatDirEntry d;
        ReadFatDirEntry(e, d);
        if (d.IsEnd()) {
          done = true;
        } else if (d.IsLongName()) {
          names.Add(e);
        } else if (e[0] == '.' || (d.attributes & kFatAttrVolumeLabel) != 0) {
          names.Reset();
        } else {
          WalkedEntry w;
          w.raw.assign(e.begin(), e.end());
          w.entry = d;
          // Count and checksum are read from the assembler before Take and Reset clear it.
          w.longNameEntries = names.entryCount();
          w.hasLongName = w.longNameEntries > 0;
          w.longNameChecksum = names.checksum();
          w.name = w.hasLongName ? names.Take() : ShortName(e, d.IsFolder());
          names.Reset();
          w.path = folder.path + "/" + w.name;
          w.insideDeleted = folder.deleted;
          // Equals the entry's byte offset in the image when the volume starts at sector 0, as
          // Walked mounts it.
          w.entryOffset = base + off;
          // Subfolders inherit the deleted flag, so everything below a deleted folder is marked
          // insideDeleted and read from its first cluster only.
          if (d.IsFolder()) queue.push_back({d.FirstCluster(g.isFat32), w.path, folder.deleted || d.IsDeleted()});
          result.entries.push_back(std::move(w));
        }
      }
      if (done) break;
    }
  }
  return result;
}

RawGeometry ReadRawGeometry(const std::vector<uint8_t>& image) {
  RawGeometry g;
  // Boot-sector fields at their standard offsets: 11 bytes per sector, 13 sectors per cluster, 14
  // reserved sectors, 16 table count, 17 root entries.
  g.bytesPerSector = Le16(image, 11);
  g.sectorsPerCluster = image.at(13);
  g.reservedSectors = Le16(image, 14);
  g.fatCount = image.at(16);
  g.rootEntries = Le16(image, 17);
  // Only the type text at bytes 82-89 marks FAT32, whose table size is the 32-bit field at 36;
  // otherwise it is the 16-bit field at 22.
  const bool fat32 = std::string(image.begin() + 82, image.begin() + 90) == "FAT32   ";
  g.fatSectors = fat32 ? Le32(image, 36) : Le16(image, 22);
  // A zero 16-bit total at 19 falls back to the 32-bit total at 32.
  const uint64_t total = Le16(image, 19) ? Le16(image, 19) : Le32(image, 32);
  // Root entries take 32 bytes each, rounded up to whole sectors: 512 entries × 32 = 16,384 bytes
  // = 32 sectors of 512; FAT32 has 0 entries and so 0 sectors.
  const uint64_t rootSectors = (uint64_t{g.rootEntries} * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
  g.dataStartSector = g.reservedSectors + uint64_t{g.fatCount} * g.fatSectors + rootSectors;
  // Data clusters are (total − data start) / sectors per cluster; fewer than 4,085 means 12-bit
  // entries, otherwise 16-bit.
  g.bits = fat32 ? 32 : ((total - g.dataStartSector) / g.sectorsPerCluster < 4085 ? 12 : 16);
  return g;
}

uint32_t GetFatEntry(const std::vector<uint8_t>& image, uint32_t cluster) {
  const RawGeometry g = ReadRawGeometry(image);
  // Only the first table copy is read.
  const size_t fat = size_t{g.reservedSectors} * g.bytesPerSector;
  switch (g.bits) {
    case 12: {
      // 12-bit entries take one and a half bytes, at offset cluster × 3 / 2: cluster 4 reads the
      // word at 6 and keeps the low 12 bits, cluster 5 reads the word at 7 and keeps the high 12.
      const uint32_t pair = Le16(image, fat + cluster + cluster / 2);
      return (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
    }
    case 16: return Le16(image, fat + size_t{cluster} * 2);
    // The top four bits of a FAT32 entry are masked off.
    default: return Le32(image, fat + size_t{cluster} * 4) & 0x0FFFFFFF;
  }
}

void SetFatEntry(std::vector<uint8_t>& image, uint32_t cluster, uint32_t value) {
  const RawGeometry g = ReadRawGeometry(image);
  // Every copy gets the same value, copy n starting n × fatSectors sectors after the reserved
  // sectors.
  for (uint32_t copy = 0; copy < g.fatCount; ++copy) {
    const size_t fat = (size_t{g.reservedSectors} + size_t{copy} * g.fatSectors) * g.bytesPerSector;
    switch (g.bits) {
      case 12: {
        const size_t off = fat + cluster + cluster / 2;
        uint16_t pair = Le16(image, off);
        // The 16-bit read-modify-write keeps the four bits that belong to the neighbouring
        // cluster: an odd cluster keeps the low nibble, an even one the high nibble.
        pair = (cluster & 1) ? static_cast<uint16_t>((pair & 0x000F) | ((value & 0x0FFF) << 4))
                             : static_cast<uint16_t>((pair & 0xF000) | (value & 0x0FFF));
        Put16(image, off, pair);
        break;
      }
      case 16: Put16(image, fat + size_t{cluster} * 2, static_cast<uint16_t>(value)); break;
      // FAT32 writes all 32 bits, the top four included.
      default: Put32(image, fat + size_t{cluster} * 4, value); break;
    }
  }
}

size_t FindShortEntry(const std::vector<uint8_t>& image, uint32_t firstCluster, uint32_t size, bool folder) {
  const RawGeometry g = ReadRawGeometry(image);
  // Scans every 32-byte step from the end of the reserved sectors to the end of the image, tables
  // and data included, and returns the first match; deleted entries (first byte 0xE5) can match,
  // slots starting with 0 cannot.
  for (size_t off = size_t{g.reservedSectors} * g.bytesPerSector; off + 32 <= image.size(); off += 32) {
    const uint8_t a = image[off + 11];
    // Long-name slots are skipped; otherwise the folder or archive bit must be set as asked.
    if (a == kFatAttrLongName || (a & (folder ? kFatAttrFolder : kFatAttrArchive)) == 0) continue;
    // The high cluster word at 20 counts only on FAT32.
    const uint32_t cluster = g.bits == 32 ? (uint32_t{Le16(image, off + 20)} << 16) | Le16(image, off + 26)
                                          : Le16(image, off + 26);
    if (cluster == firstCluster && Le32(image, off + 28) == size && image[off] != 0) return off;
  }
  return std::string::npos;
}

void SetEntryFirstCluster(std::vector<uint8_t>& image, size_t entryOffset, uint32_t cluster) {
  // Both words are written whatever the FAT type; ClearHighClusterWord zeroes the high one alone.
  Put16(image, entryOffset + 26, static_cast<uint16_t>(cluster));
  Put16(image, entryOffset + 20, static_cast<uint16_t>(cluster >> 16));
}

void SetEntrySize(std::vector<uint8_t>& image, size_t entryOffset, uint32_t size) { Put32(image, entryOffset + 28, size); }

void ClearHighClusterWord(std::vector<uint8_t>& image, size_t entryOffset) { Put16(image, entryOffset + 20, 0); }

bool SetLongName(std::vector<uint8_t>& image, size_t shortEntryOffset, const std::u16string& name) {
  // The 13 two-byte character positions inside a long-name entry: five from 1, six from 14, two
  // from 28.
  static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::vector<size_t> parts;  // ordinal 1 first
  // Walks back from the short entry over adjacent long-name entries, at most kMaxLongNameEntries;
  // the nearest is ordinal 1 and holds characters 0-12, and off >= 32 keeps the subtraction from
  // wrapping at the image start.
  for (size_t off = shortEntryOffset; off >= 32 && parts.size() < kMaxLongNameEntries;) {
    off -= 32;
    if (image.at(off + 11) != kFatAttrLongName) break;
    parts.push_back(off);
  }
  if (parts.empty() || name.size() > parts.size() * 13) return false;
  for (size_t i = 0; i < parts.size() * 13; ++i) {
    // After the name comes one NUL, then 0xFFFF padding: 15 characters in two entries fill
    // positions 0-14, with NUL at 15 and 0xFFFF at 16-25, while a name filling every position gets
    // no NUL. Ordinal and checksum bytes are left as they are.
    const char16_t c = i < name.size() ? name[i] : (i == name.size() ? u'\0' : u'\xFFFF');
    Put16(image, parts[i / 13] + kOffsets[i % 13], static_cast<uint16_t>(c));
  }
  return true;
}

}  // namespace aq::fattest
