// One exFAT volume on a sector source: its geometry, the cluster heap, the
// allocation table read through a cached window, and the allocation bitmap.
// The rule for where a stream's bytes lie (contiguous, along its chain, or,
// for a deleted stream whose chain is gone, on through free clusters) is the
// one both exFAT engines use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "device/sector_source.h"
#include "exfat/exfat_geometry.h"

namespace aq {

// Where a stream's bytes lie and how they are read.
struct ExfatStream {
  uint32_t firstCluster = 0;
  uint64_t dataBytes = 0;   // bytes to deliver
  uint64_t validBytes = 0;  // bytes written; the rest of dataBytes is zeros
  bool noFatChain = false;  // the stream lies in consecutive clusters
  // The stream belongs to a deleted entry: its clusters must be free in the
  // bitmap (one that is in use belongs to another file by now).
  bool deleted = false;
};

class ExfatVolume {
 public:
  // Bytes of the table kept in memory at a time.
  static constexpr size_t kFatWindowBytes = size_t{1} << 20;

  // Reads the boot sector at startSector of source (a range of sectorCount
  // sectors in the source's own sector size, clipped to the source), or
  // with backup set the copy at volume sector 12, and the allocation bitmap
  // the root folder names. 0, the read's error, 87 for a range that is not
  // there or does not start on a boundary of the volume's sectors, 13 for
  // a boot sector that describes no usable volume. A bitmap that cannot be
  // found or read does not fail the open: HasBitmap() then says so.
  [[nodiscard]] int Open(SectorSource& source, uint64_t startSector, uint64_t sectorCount, bool backup = false);

  bool IsOpen() const { return source_ != nullptr; }
  const ExfatGeometry& geometry() const { return geo_; }
  // Absolute byte offset of the volume on its source, and in source sectors.
  uint64_t volumeStartByte() const { return startByte_; }
  uint64_t volumeStartSector() const { return startSector_; }
  uint32_t sourceSectorBytes() const { return sourceSectorBytes_; }
  // Absolute source sector holding a byte of the volume.
  uint64_t SectorOfByte(uint64_t volumeByte) const { return (startByte_ + volumeByte) / sourceSectorBytes_; }
  // Absolute source sector where a data cluster begins.
  uint64_t ClusterSector(uint32_t cluster) const { return SectorOfByte(geo_.ClusterOffset(cluster)); }

  // Reads len bytes at a byte offset of the volume; 87 for a range outside
  // the volume, 30 or the reader's error when fewer bytes arrived (got says
  // how many).
  [[nodiscard]] int ReadVolumeBytes(uint64_t volumeByte, void* buffer, size_t len, size_t& got);

  // The table entry of a data cluster. 87 for a cluster outside the volume,
  // the reader's error when the table cannot be read.
  [[nodiscard]] int ReadFatEntry(uint32_t cluster, uint32_t& value);

  bool HasBitmap() const { return !bitmap_.empty(); }
  // True when the bitmap marks the cluster in use (and for any cluster when
  // there is no bitmap: nothing can then be shown to be free).
  bool IsAllocated(uint32_t cluster) const;
  const std::vector<uint8_t>& bitmap() const { return bitmap_; }

  // The clusters of a stream in order, as many as its dataBytes need (at
  // most maxClusters):
  //  - noFatChain: consecutive clusters from the first;
  //  - otherwise the chain in the table, when it is whole: every cluster a
  //    data cluster, none twice, ending with the end mark exactly where
  //    the size ends, and for a deleted stream every cluster free;
  //  - a deleted stream whose chain is not whole (drivers clear it) takes
  //    the free clusters from its first one on, passing over those in use
  //    (the driver gave it the lowest free clusters in turn).
  // A deleted NoFatChain stream stops at the first cluster in use (it lay in
  // one piece: that cluster was written over), as does any deleted stream
  // whose first cluster is in use. 0 when every
  // cluster needed was found; kErrFileCorrupt when the stream stops short
  // (stopCluster then names the cluster it could not take), 87 for a first
  // cluster outside the volume.
  [[nodiscard]] int StreamClusters(const ExfatStream& stream, std::vector<uint32_t>& clusters, uint32_t& stopCluster,
                                   uint64_t maxClusters = UINT64_MAX);

  // Delivers the stream's bytes to sink in order, neighbouring clusters read
  // together, zeros after validBytes. 0 when every byte was delivered, the
  // sink's non-zero answer, or the error that stopped it (failedCluster
  // then names where).
  using Sink = std::function<int(const uint8_t* data, size_t len)>;
  [[nodiscard]] int ReadStream(const ExfatStream& stream, const Sink& sink, uint32_t& failedCluster);

 private:
  int LoadBitmap();

  SectorSource* source_ = nullptr;
  ExfatGeometry geo_;
  uint64_t startByte_ = 0;
  uint64_t startSector_ = 0;
  uint32_t sourceSectorBytes_ = 512;
  std::vector<uint8_t> bitmap_;
  std::vector<uint8_t> fatWindow_;
  uint64_t fatWindowStart_ = UINT64_MAX;  // byte offset of the window in the table
};

}  // namespace aq
