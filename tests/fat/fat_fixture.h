// Test support for the FAT images under tests/fixtures/fat: unpacking them,
// reading their manifests and fsck.fat reports, walking their folders with
// the volume model, and hand-made corruptions that start from a real image
// and change one field. The corruptions locate what they change from the raw
// bytes alone, so they do not depend on the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/fat_dir_entry.h"
#include "fat/fat_volume.h"

namespace aq::fattest {

inline constexpr const char* kImageNames[] = {"fat12", "fat16", "fat32"};

// The decompressed bytes of tests/fixtures/fat/<name>.img.gz.
std::vector<uint8_t> LoadImage(const std::string& name);
// Writes bytes to a new file in this test program's scratch folder.
std::filesystem::path WriteScratchImage(const std::string& fileName, const std::vector<uint8_t>& bytes);
// The unpacked fixture as a file (written once per program run).
std::filesystem::path FixturePath(const std::string& name);

// One row of <name>.manifest.tsv.
struct ManifestRow {
  bool isFolder = false;
  std::string path;  // "/"-separated from the root
  uint64_t size = 0;
  std::string sha256;
  bool deleted = false;      // deleted itself, or inside a deleted folder
  bool overwritten = false;  // a later file took one of its clusters
  uint32_t firstCluster = 0;
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // allocated cluster runs, inclusive
  std::string mtime;                                 // "2021-06-15T10:31:10"

  std::vector<uint32_t> Clusters() const;
  std::string Name() const;    // the last path component
  std::string Parent() const;  // "" for the root
};
std::vector<ManifestRow> ReadManifest(const std::string& name);

// Geometry lines of <name>.fsck.txt (fsck.fat -v), by key:
// "bytes per logical sector", "bytes per cluster", "reserved sectors",
// "first fat sector", "fats", "entry bits", "sectors per fat",
// "root directory sector", "root directory cluster", "root directory entries",
// "data area sector", "data clusters", "sectors total".
std::map<std::string, uint64_t> ReadFsckGeometry(const std::string& name);

// FILETIME of "YYYY-MM-DDTHH:MM:SS" (no time zone), and of its date at 00:00.
uint64_t ParseIsoTime(const std::string& iso);
uint64_t ParseIsoDate(const std::string& iso);

// One directory entry found by WalkTree.
struct WalkedEntry {
  std::string path;             // parent path + "/" + name as decoded
  std::string name;             // long name, else ShortName
  std::vector<uint8_t> raw;     // the 32 bytes of the short entry
  FatDirEntry entry;
  bool hasLongName = false;
  int longNameEntries = 0;
  uint8_t longNameChecksum = 0;
  bool insideDeleted = false;   // some folder above it is deleted
  uint64_t entryOffset = 0;     // byte offset of the short entry in the image
};
// Every entry (live and deleted, "." and ".." left out) below the root,
// walking live folders through their chains and deleted folders through their
// first cluster only. Also collects each folder's directory clusters' bytes.
struct WalkResult {
  std::vector<WalkedEntry> entries;
  std::vector<std::vector<uint8_t>> directoryAreas;  // root area and folder clusters read
  std::vector<std::vector<uint8_t>> firstFolderClusters;  // first cluster of each subfolder
};
WalkResult WalkTree(FatVolume& volume);

// ---- raw access for hand-made corruptions -------------------------------

struct RawGeometry {
  uint32_t bytesPerSector = 0, sectorsPerCluster = 0, reservedSectors = 0, fatCount = 0;
  uint32_t fatSectors = 0, rootEntries = 0, bits = 0;
  uint64_t dataStartSector = 0;
};
RawGeometry ReadRawGeometry(const std::vector<uint8_t>& image);

uint32_t GetFatEntry(const std::vector<uint8_t>& image, uint32_t cluster);
// Sets the entry in every copy of the table.
void SetFatEntry(std::vector<uint8_t>& image, uint32_t cluster, uint32_t value);

// Byte offset of the short entry (attribute bit 0x20 or 0x10) whose first
// cluster and size are the given ones, searching every 32-byte slot of the
// image; npos when none.
size_t FindShortEntry(const std::vector<uint8_t>& image, uint32_t firstCluster, uint32_t size, bool folder = false);
void SetEntryFirstCluster(std::vector<uint8_t>& image, size_t entryOffset, uint32_t cluster);
void SetEntrySize(std::vector<uint8_t>& image, size_t entryOffset, uint32_t size);
void ClearHighClusterWord(std::vector<uint8_t>& image, size_t entryOffset);
// Rewrites the characters of the long-name entries just before the short
// entry (keeping their number, order and checksum); false when the name does
// not fit them or there are none.
bool SetLongName(std::vector<uint8_t>& image, size_t shortEntryOffset, const std::u16string& name);

}  // namespace aq::fattest
