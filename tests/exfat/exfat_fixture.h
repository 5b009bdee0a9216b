// Test support for the exFAT images under tests/fixtures/exfat: unpacking
// them, their manifests, the peer's results recorded beside them, and raw
// access for hand-made corruptions that start from a real image. The
// corruptions find what they change from the raw bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace aq::exfattest {

// The decompressed bytes of tests/fixtures/exfat/<name>.img.gz.
std::vector<uint8_t> LoadImage(const std::string& name);
// Writes bytes to a new file in this test program's scratch folder.
std::filesystem::path WriteScratchImage(const std::string& fileName, const std::vector<uint8_t>& bytes);
// A fresh folder in the scratch folder.
std::filesystem::path ScratchFolder(const std::string& name);

// One row of exfat.manifest.tsv.
struct ManifestRow {
  bool isFolder = false;
  std::string path;  // "/"-separated from the root
  uint64_t size = 0;
  std::string sha256;
  bool deleted = false;
  bool overwritten = false;
  std::string mtime;  // "2023-07-01T09:11:21.00", UTC
  std::string atime;
};
std::vector<ManifestRow> ReadManifest();
// The paths fls -r -d -p listed, without the leading "/" ("Trip/Day1").
std::vector<std::string> ReadFlsPaths();
// path -> sha256 of every file tsk_recover wrote.
std::map<std::string, std::string> ReadTskRecovered();
// path -> sha256 of a peer's results recorded as "sha256<TAB>path" lines.
std::map<std::string, std::string> ReadPeerSums(const std::string& fileName);

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.ff]" in UTC (the fraction dropped).
int64_t UnixSeconds(const std::string& iso);
std::string Sha256(const std::filesystem::path& file);

// ---- raw access --------------------------------------------------------

struct RawGeometry {
  uint32_t bytesPerSector = 0, clusterBytes = 0, rootCluster = 0, clusterCount = 0;
  uint64_t fatOffset = 0, heapOffset = 0;  // bytes
  uint64_t ClusterOffset(uint32_t c) const { return heapOffset + uint64_t{c - 2} * clusterBytes; }
};
RawGeometry ReadRawGeometry(const std::vector<uint8_t>& image);
void SetFatEntry(std::vector<uint8_t>& image, uint32_t cluster, uint32_t value);
uint32_t GetFatEntry(const std::vector<uint8_t>& image, uint32_t cluster);
// Byte offset of the file entry (0x85 or 0x05) of the set whose name is
// name (ASCII), searching every 32-byte slot; npos when none.
size_t FindSet(const std::vector<uint8_t>& image, const std::string& name);
// The first cluster and data length in the set's stream extension.
uint32_t SetFirstCluster(const std::vector<uint8_t>& image, size_t fileEntry);
// Marks a cluster in use in the allocation bitmap the root folder names.
void SetBitmapBit(std::vector<uint8_t>& image, uint32_t cluster);
// Writes the set checksum again after a change.
void FixChecksum(std::vector<uint8_t>& image, size_t fileEntry);
// A hand-made entry set with the checksum a driver writes: stamps of
// 2023-07-01 09:11:20 at UTC+2 (modified one second later by its
// hundredths), NoFatChain, the given attributes (0x20 a file, 0x10 a folder).
std::vector<uint8_t> MakeSet(const std::u16string& name, uint8_t secondaries, bool deleted, uint32_t first = 10,
                             uint64_t size = 5000, uint16_t attributes = 0x20);

}  // namespace aq::exfattest
