// One FAT12/16/32 volume on a sector source: its geometry, cluster
// addressing, and the allocation table read through a cached window. The
// chain rule here is the one every FAT chain walk of the system uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/sector_source.h"
#include "fat/fat_geometry.h"
#include "fat/fat_window.h"

namespace aq {

// Why a chain walk stopped.
enum class FatChainEnd {
  kEnd,         // NextCluster answered 0: an end mark, a free cluster whose successor is in use,
                // a value outside the volume's clusters, or an entry that could not be read
  kLoop,        // the next cluster was already in the chain
  kLimit,       // the chain reached the caller's cluster budget
  kNotACluster  // the first cluster is not a data cluster of the volume
};

struct FatChain {
  std::vector<uint32_t> clusters;  // in chain order, no repeats
  FatChainEnd end = FatChainEnd::kEnd;
  int readError = 0;  // the last table read error met (0 when none)
};

class FatVolume {
 public:
  // Reads the boot area at startSector of source (a range of sectorCount
  // sectors in the source's own sector size; it is clipped to the source),
  // works out the geometry and fills the first window of the table.
  // 0, the reader's error when the boot area cannot be read, 87 when the
  // range does not start on a sector of the volume's size, 13 for a boot
  // sector that describes no usable volume, 8 when the window cannot be
  // allocated. A table that cannot be read does not fail the open: its
  // entries then read as errors and chains end at once.
  // windowBytes: the window's size (the default 16 MiB; smaller in tests).
  [[nodiscard]] int Open(SectorSource& source, uint64_t startSector, uint64_t sectorCount,
           size_t windowBytes = FatWindow::kDefaultBytes);

  bool IsOpen() const { return source_ != nullptr; }
  const FatGeometry& geometry() const { return geo_; }
  SectorSource& source() const { return *source_; }
  const FatWindow& window() const { return window_; }

  // True for the clusters that hold data: 2 .. MaxCluster.
  bool IsDataCluster(uint32_t cluster) const { return cluster >= 2 && cluster <= geo_.MaxCluster(); }
  // True for a table value that ends a chain.
  bool IsEndMark(uint32_t value) const { return value >= geo_.EndMark(); }

  // Absolute first sector of a data cluster; cluster 0 on FAT12/16 is the
  // fixed root area. kNoSector for any other cluster (outside the volume).
  uint64_t ClusterToSector(uint32_t cluster) const;
  // Bytes of one folder read: the fixed root area for cluster 0 on FAT12/16,
  // otherwise one cluster.
  uint32_t DirectoryReadBytes(uint32_t cluster) const;

  // The table entry of cluster (0 .. MaxCluster): FAT12 entries are 12 bits,
  // FAT16 16 bits, FAT32 the low 28 bits of 32. 87 for a cluster outside the
  // volume (nothing is read); 30 or the reader's error when the table bytes
  // cannot be read.
  [[nodiscard]] int ReadFatEntry(uint32_t cluster, uint32_t& value);

  // The next cluster of a chain, or 0 at its end:
  //  - a free entry (0: a deleted file's table entries were cleared) goes on
  //    at cluster + 1 when that cluster's entry is free as well (the file is
  //    taken to be contiguous), and ends otherwise;
  //  - an end mark ends; any other value inside the volume is the next cluster;
  //  - a value outside the volume's clusters (bad-cluster and reserved marks
  //    included), an entry that cannot be read, and a cluster that is not a
  //    data cluster all end the chain.
  // readError, when given, receives the table read error met (0 when none).
  uint32_t NextCluster(uint32_t cluster, int* readError = nullptr);

  // Follows NextCluster from first, at most maxClusters clusters, stopping
  // before a cluster already in the chain.
  FatChain FollowChain(uint32_t first, size_t maxClusters);

  // Reads DirectoryReadBytes(cluster) bytes at ClusterToSector(cluster) into
  // out (resized to the whole sectors that arrived). 87 for a cluster outside
  // the volume, else the reader's result.
  [[nodiscard]] int ReadCluster(uint32_t cluster, std::vector<uint8_t>& out);

 private:
  SectorSource* source_ = nullptr;
  FatGeometry geo_;
  FatWindow window_;
};

}  // namespace aq
