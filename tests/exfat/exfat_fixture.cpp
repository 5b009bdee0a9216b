/*
 * Loads the gzip-packed exFAT fixture images, writes copies into a scratch folder kept per
 * process, and parses the tab-separated manifest and the peer tools' recorded results. The raw
 * helpers read the geometry again from the boot-sector bytes on every call, so they always follow
 * edits already made to the image. Edits to an entry set need FixChecksum afterwards, or the set
 * will fail its checksum. All byte access goes through at(), so an offset past the image throws
 * instead of reading out of bounds.
 */
#include "exfat_fixture.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace aq::exfattest {
namespace {

std::filesystem::path FixtureDir() { return std::filesystem::path(AQ_FIXTURE_DIR) / "exfat"; }

// Named by the process id so two test programs running at once never share files; the error_code
// overload keeps removal failures from throwing during static destruction at exit.
struct Scratch {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("aq-exfat-test-" + std::to_string(::getpid()));
  Scratch() { std::filesystem::create_directories(path); }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
// Function-local static: the folder is created on first use, once per process, and removed at
// normal exit.
const std::filesystem::path& ScratchPath() {
  static Scratch folder;
  return folder.path;
}

// Little-endian read of four bytes; a corrupted offset past the image throws std::out_of_range.
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b.at(off)) | static_cast<uint32_t>(b.at(off + 1)) << 8 |
         static_cast<uint32_t>(b.at(off + 2)) << 16 | static_cast<uint32_t>(b.at(off + 3)) << 24;
}
void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string part;
  while (std::getline(in, part, '\t')) f.push_back(part);
  return f;
}

}  // namespace

// Reads in 1 MiB chunks; gzread returns 0 at the end and a negative value on error, and the loop
// leaves that value in got, which is checked only after the file is closed.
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
  const auto path = ScratchPath() / fileName;
  test::WriteFileBytes(path, bytes);
  return path;
}

std::filesystem::path ScratchFolder(const std::string& name) {
  const auto path = ScratchPath() / name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

std::vector<ManifestRow> ReadManifest() {
  std::vector<ManifestRow> rows;
  const auto lines = Lines(FixtureDir() / "exfat.manifest.tsv");
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    if (f.size() < 8) continue;
    ManifestRow r;
    r.isFolder = f[0] == "dir";
    r.path = f[1];
    r.size = std::stoull(f[2]);
    r.sha256 = f[3];
    r.deleted = f[4] == "yes";
    r.overwritten = f[5] == "yes";
    r.mtime = f[6];
    r.atime = f[7];
    rows.push_back(r);
  }
  return rows;
}

// Keeps the text after the first tab; lines without a tab are dropped.
std::vector<std::string> ReadFlsPaths() {
  std::vector<std::string> out;
  for (const std::string& line : Lines(FixtureDir() / "exfat.fls.txt")) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out.push_back(line.substr(tab + 1));
  }
  return out;
}

std::map<std::string, std::string> ReadTskRecovered() { return ReadPeerSums("exfat.tsk_recover.tsv"); }

// Only rows of exactly two fields count; a repeated path keeps its last sum.
std::map<std::string, std::string> ReadPeerSums(const std::string& fileName) {
  std::map<std::string, std::string> out;
  for (const std::string& line : Lines(FixtureDir() / fileName)) {
    const auto f = Fields(line);
    if (f.size() == 2) out[f[1]] = f[0];
  }
  return out;
}

// The pattern stops after the seconds, so a trailing ".00" is ignored; timegm reads the fields as
// UTC. Example: "2023-07-01T09:11:21" becomes tm_year 123 and tm_mon 6.
int64_t UnixSeconds(const std::string& iso) {
  std::tm tm{};
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6) {
    throw std::runtime_error("not a time: " + iso);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&tm));
}

std::string Sha256(const std::filesystem::path& file) {
  std::string out;
  // An empty result when the command fails; otherwise the first token of sha256sum's output.
  if (test::RunCapture("sha256sum " + test::Quote(file), out) != 0) return {};
  return out.substr(0, out.find(' '));
}

RawGeometry ReadRawGeometry(const std::vector<uint8_t>& image) {
  RawGeometry g;
  // Byte 108 holds log2 of the sector size and byte 109 adds log2 of sectors per cluster: 9 and 3
  // give 512 and 4096.
  g.bytesPerSector = 1u << image.at(108);
  g.clusterBytes = g.bytesPerSector << image.at(109);
  // The FAT and heap offsets are stored in sectors and converted to bytes here.
  g.fatOffset = uint64_t{Le32(image, 80)} * g.bytesPerSector;
  g.heapOffset = uint64_t{Le32(image, 88)} * g.bytesPerSector;
  g.clusterCount = Le32(image, 92);
  g.rootCluster = Le32(image, 96);
  return g;
}

uint32_t GetFatEntry(const std::vector<uint8_t>& image, uint32_t cluster) {
  return Le32(image, ReadRawGeometry(image).fatOffset + uint64_t{cluster} * 4);
}

void SetFatEntry(std::vector<uint8_t>& image, uint32_t cluster, uint32_t value) {
  Put32(image, ReadRawGeometry(image).fatOffset + uint64_t{cluster} * 4, value);
}

// Masking 0x7F ignores the in-use bit, so live (0x85/0xC0) and deleted (0x05/0x40) sets both
// match. Every slot is tried, so the first match in the image wins.
size_t FindSet(const std::vector<uint8_t>& image, const std::string& name) {
  for (size_t off = 0; off + 96 <= image.size(); off += 32) {
    if ((image[off] & 0x7F) != 0x05 || (image[off + 32] & 0x7F) != 0x40) continue;
    if (image[off + 32 + 3] != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      // Fifteen UTF-16 characters per name entry, starting two bytes in; the high byte must be
      // zero, so only ASCII names can match.
      const size_t at = off + 64 + (i / 15) * 32 + 2 + (i % 15) * 2;
      same = at + 1 < image.size() && image[at] == static_cast<uint8_t>(name[i]) && image[at + 1] == 0;
    }
    if (same) return off;
  }
  return std::string::npos;
}

uint32_t SetFirstCluster(const std::vector<uint8_t>& image, size_t fileEntry) {
  return Le32(image, fileEntry + 32 + 20);
}

// The bit index counts from cluster 2, where the heap starts: cluster 13 sets bit 3 of byte 1.
// Only the root folder's first cluster is searched for the live 0x81 entry.
void SetBitmapBit(std::vector<uint8_t>& image, uint32_t cluster) {
  const RawGeometry g = ReadRawGeometry(image);
  const size_t root = g.ClusterOffset(g.rootCluster);
  for (size_t off = root; off < root + g.clusterBytes; off += 32) {
    if (image.at(off) != 0x81) continue;
    const size_t bitmap = g.ClusterOffset(Le32(image, off + 20));
    image.at(bitmap + (cluster - 2) / 8) |= static_cast<uint8_t>(1u << ((cluster - 2) % 8));
    return;
  }
  throw std::runtime_error("no bitmap entry in the root folder");
}

void FixChecksum(std::vector<uint8_t>& image, size_t fileEntry) {
  // Byte 1 is the secondary count, so the set spans that count plus one 32-byte entries.
  const size_t count = size_t{image.at(fileEntry + 1)} + 1;
  uint16_t sum = 0;
  for (size_t i = 0; i < count * 32; ++i) {
    // Bytes 2 and 3 hold the checksum itself and are left out of the sum.
    if (i == 2 || i == 3) continue;
    uint8_t b = image.at(fileEntry + i);
    // The in-use bit is forced on, so a deleted set is summed as it was while live and still
    // checks.
    if (i % 32 == 0) b |= 0x80;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  image.at(fileEntry + 2) = static_cast<uint8_t>(sum);
  image.at(fileEntry + 3) = static_cast<uint8_t>(sum >> 8);
}

std::vector<uint8_t> MakeSet(const std::u16string& name, uint8_t secondaries, bool deleted, uint32_t first,
                             uint64_t size, uint16_t attributes) {
  // Rounds up: 23 characters need two name entries. The loops below stop at secondaries, so a set
  // given too few entries has its name cut.
  const size_t nameEntries = (name.size() + 14) / 15;
  std::vector<uint8_t> b(size_t{secondaries + 1u} * 32, 0);
  b[0] = 0x85;
  b[1] = secondaries;
  b[4] = static_cast<uint8_t>(attributes);
  // Fields from the top bit down: years since 1980, month 7, day 1, hour 9, minute 11, and
  // seconds/2 = 10, giving 20 s.
  const uint32_t stamp = (uint32_t{2023 - 1980} << 25) | (7u << 21) | (1u << 16) | (9u << 11) | (11u << 5) | 10u;
  for (size_t off : {8, 12, 16}) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(stamp >> (8 * i));
  }
  // The modified time gets 100 hundredths, which is one second more.
  b[21] = 100;
  // The top bit marks the UTC offset as valid; 8 quarter hours make UTC+2.
  b[22] = b[23] = b[24] = 0x80 | 8;
  b[32] = 0xC0;
  // Flags 0x03: allocation possible and NoFatChain.
  b[33] = 0x03;
  b[35] = static_cast<uint8_t>(name.size());
  for (int i = 0; i < 8; ++i) b[40 + i] = b[56 + i] = static_cast<uint8_t>(size >> (8 * i));
  for (int i = 0; i < 4; ++i) b[52 + i] = static_cast<uint8_t>(first >> (8 * i));
  for (size_t e = 0; e < nameEntries && 2 + e <= secondaries; ++e) b[(2 + e) * 32] = 0xC1;
  for (size_t i = 0; i < name.size() && 2 + i / 15 <= secondaries; ++i) {
    const size_t at = (2 + i / 15) * 32 + 2 + (i % 15) * 2;
    b[at] = static_cast<uint8_t>(name[i]);
    b[at + 1] = static_cast<uint8_t>(name[i] >> 8);
  }
  // The checksum is taken before the in-use bits are cleared, which matches FixChecksum forcing
  // them on.
  FixChecksum(b, 0);
  if (deleted) {
    for (size_t off = 0; off < b.size(); off += 32) b[off] &= 0x7F;
  }
  return b;
}

}  // namespace aq::exfattest
