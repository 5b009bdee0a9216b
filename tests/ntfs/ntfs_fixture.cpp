/*
 * Backs the NTFS tests with their fixtures. Each gzipped image is unpacked once into a scratch
 * folder for this process, and its manifest, geometry and runs files are parsed into a cached
 * Fixture. The other helpers work on those images. They copy and patch image files, read raw
 * bytes, open a volume and read a record's whole data stream through StreamReader. ProtectRecord
 * reapplies a record's update sequence after an edit, and Sha256Hex hashes recovered data to
 * compare against the manifest.
 */
#include "ntfs_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "ntfs/stream_reader.h"
#include "platform/byte_view.h"

namespace aq::test {
namespace {

namespace fs = std::filesystem;

// The folder for this process's unpacked images, removed at exit.
struct ScratchFolder {
  fs::path path;
  // mkdtemp fills in the XXXXXX in place, so the string's own buffer is passed. Without a scratch
  // folder no fixture can be unpacked, so the process aborts.
  ScratchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "aq-ntfs-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~ScratchFolder() {
    // The error_code overload keeps this destructor, which runs at exit, from throwing.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A function-local static, so Unpack and CopyImage share one folder, made on first use and removed
// at program exit.
ScratchFolder& Scratch() {
  static ScratchFolder folder;
  return folder;
}

fs::path FixtureDir() { return fs::path(AQ_FIXTURE_DIR) / "ntfs"; }

fs::path Unpack(const std::string& name) {
  const fs::path out = Scratch().path / (name + ".img");
  // An image already unpacked in this process is reused. A gzip failure is recorded as a test
  // failure, but the path is still returned.
  if (!fs::exists(out)) {
    const std::string cmd = "gzip -dc '" + (FixtureDir() / (name + ".img.gz")).string() + "' > '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "cannot unpack " << name << " (gzip)";
    }
  }
  return out;
}

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields are kept. For example, "a\t\tb" gives {"a", "", "b"}, and a trailing tab gives an
// empty last part.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return parts;
}

}  // namespace

const Fixture& LoadFixture(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Fixture>> cache;
  // The slot is filled before parsing, so a fixture with bad lines is still cached and returned as
  // is by later calls. Because the cache holds unique_ptrs, the returned reference stays valid.
  auto& slot = cache[name];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  f.image = Unpack(name);
  const auto manifest = Lines(FixtureDir() / (name + ".manifest"));
  for (size_t i = 0; i < manifest.size(); ++i) {
    const std::string& line = manifest[i];
    if (line.empty()) continue;
    if (line[0] == '#') {
      // The first line of the manifest is skipped even when it starts with '#'. Later comment
      // lines are kept without their first two characters.
      if (i > 0) f.comments.push_back(line.substr(2));
      continue;
    }
    const auto p = SplitTabs(line);
    // A row needs exactly seven tab-separated fields: kind, record, deleted flag, icat, size,
    // sha256 and path.
    if (p.size() != 7) {
      ADD_FAILURE() << name << ".manifest: bad line " << line;
      continue;
    }
    ManifestRow r;
    r.kind = p[0][0];
    r.record = std::stoull(p[1]);
    r.deleted = p[2] == "1";
    r.icat = p[3];
    r.size = std::stoull(p[4]);
    r.sha256 = p[5];
    r.path = p[6];
    f.rows.push_back(r);
  }
  for (const auto& line : Lines(FixtureDir() / (name + ".geometry"))) {
    std::istringstream in(line);
    std::string key;
    uint64_t value = 0;
    // Lines of the form "key value" fill the geometry map. A line that does not parse as a word
    // and a number is skipped.
    if (in >> key >> value) f.geometry[key] = value;
  }
  for (const auto& line : Lines(FixtureDir() / (name + ".runs"))) {
    std::istringstream in(line);
    uint64_t record = 0, length = 0;
    std::string lcn;
    if (!(in >> record >> lcn >> length)) continue;
    std::optional<uint64_t> at;
    // An lcn of "sparse" leaves the run's start empty. Runs are appended per record in file order.
    if (lcn != "sparse") at = std::stoull(lcn);
    f.runs[record].emplace_back(at, length);
  }
  return f;
}

uint64_t RecordOf(const Fixture& fixture, const std::string& path) {
  for (const auto& r : fixture.rows) {
    if (r.path == path) return r.record;
  }
  // When no row matches, the miss is recorded as a failure and 0 is returned.
  ADD_FAILURE() << "no manifest row for " << path;
  return 0;
}

fs::path CopyImage(const std::string& name, const std::string& tag) {
  const fs::path out = Scratch().path / (name + "-" + tag + ".img");
  // The same name and tag overwrite the earlier copy, so each use starts from the untouched image.
  fs::copy_file(LoadFixture(name).image, out, fs::copy_options::overwrite_existing);
  return out;
}

void PatchFile(const fs::path& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening for both input and output writes in place without truncating the image. The ASSERT
  // only returns from this helper, so callers must check HasFatalFailure.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << "patching " << path;
}

std::vector<uint8_t> ReadFileBytes(const fs::path& path, uint64_t offset, size_t count) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(count);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
  // A read that runs past the end of the file shrinks the result to what was read. An offset past
  // the end gives an empty vector.
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

std::unique_ptr<OpenVolume> OpenImageVolume(const fs::path& image) {
  auto v = std::make_unique<OpenVolume>();
  // If the source does not open, Open is never called and openResult keeps its initial value.
  if (OpenImageSource(image, v->source) != 0) return v;
  v->openResult = v->volume.Open(v->source, 0, 0);
  return v;
}

int ReadWholeStream(NtfsVolume& volume, uint64_t record, std::vector<uint8_t>& out) {
  out.clear();
  const auto sector = volume.MapRecordToSector(record);
  if (!sector) return kErrNoFileSignature;
  DataStream stream;
  int rc = volume.LoadDataStream(*sector, stream);
  if (rc != 0) return rc;
  StreamReader reader(volume, stream);
  std::vector<uint8_t> piece(64 * 1024);
  uint64_t offset = 0;
  while (offset < reader.size()) {
    size_t got = 0;
    rc = reader.Read(offset, piece, got);
    // Bytes from a piece are appended before its error code is checked. A successful read of zero
    // bytes ends the loop, so it cannot spin forever.
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    if (rc != 0) return rc;
    if (got == 0) break;
    offset += got;
  }
  return 0;
}

void ProtectRecord(std::vector<uint8_t>& record, const NtfsGeometry& g) {
  // The update sequence number is taken from offset 0x30, with its array following at 0x32. For
  // each stride-sized sector, the sector's last two bytes are saved into the array and replaced by
  // the number. For example, with a stride of 512, bytes 510–511 move to 0x32–0x33 for i = 0. The
  // record must hold fixupCount strides.
  const uint16_t usn = ByteView(record.data(), record.size()).le16(0x30);
  for (int i = 0; i < g.fixupCount; ++i) {
    uint8_t* end = record.data() + static_cast<size_t>(g.fixupStride) * (i + 1) - 2;
    uint8_t* saved = record.data() + 0x32 + 2 * i;
    saved[0] = end[0];
    saved[1] = end[1];
    PutLe16(end, usn);
  }
}

// FIPS 180-4 SHA-256, small and slow; enough for fixture files.
std::string Sha256Hex(const std::vector<uint8_t>& data) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> m = data;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  // Every rotation used is by 2 to 25, so neither shift is ever by 32.
  const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < m.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const uint8_t* p = &m[block + 4 * static_cast<size_t>(i)];
      // Words are loaded big-endian.
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  char hex[65];
  // Each call writes 8 hex digits plus a NUL. The last NUL lands at hex[64], inside the 65-byte
  // buffer.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
  return std::string(hex, 64);
}

}  // namespace aq::test
