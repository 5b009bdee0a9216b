// Test support: the NTFS images built by tests/fixtures/make_ntfs_images.sh,
// their manifests, and a SHA-256 to compare contents with them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/sector_source.h"
#include "ntfs/ntfs_volume.h"

namespace aq::test {

struct ManifestRow {
  char kind = 'f';  // 'f' file, 'd' folder
  uint64_t record = 0;
  bool deleted = false;
  std::string icat;  // "1", "0" or "-"
  uint64_t size = 0;
  std::string sha256;
  std::string path;
};

struct Fixture {
  std::filesystem::path image;  // the unpacked image, private to this test process
  std::vector<ManifestRow> rows;
  std::vector<std::string> comments;              // manifest lines starting with "# " after the header
  std::map<std::string, uint64_t> geometry;       // NAME.geometry
  std::map<uint64_t, std::vector<std::pair<std::optional<uint64_t>, uint64_t>>> runs;  // NAME.runs: lcn (none = hole), length
};

// The record number of a path in the manifest (0 when it is not there).
uint64_t RecordOf(const Fixture& fixture, const std::string& path);

// Unpacks tests/fixtures/ntfs/NAME.img.gz once per process (into a temporary
// folder removed at exit) and reads its side files.
const Fixture& LoadFixture(const std::string& name);

// A writable copy of a fixture image for tests that change bytes of it.
std::filesystem::path CopyImage(const std::string& name, const std::string& tag);
void PatchFile(const std::filesystem::path& path, uint64_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path, uint64_t offset, size_t count);

// An image opened as a sector source with its volume model.
struct OpenVolume {
  FileSectorSource source;
  NtfsVolume volume;
  int openResult = -1;
};
std::unique_ptr<OpenVolume> OpenImageVolume(const std::filesystem::path& image);

// Reads the whole unnamed data stream of a record through the model.
int ReadWholeStream(NtfsVolume& volume, uint64_t record, std::vector<uint8_t>& out);

std::string Sha256Hex(const std::vector<uint8_t>& data);

// Writes the update sequence back into a record that was changed after it
// was repaired: each stride's last word goes into the array, the update
// sequence number in its place.
void ProtectRecord(std::vector<uint8_t>& record, const NtfsGeometry& g);

}  // namespace aq::test
