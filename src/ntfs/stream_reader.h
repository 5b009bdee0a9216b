// Reads the bytes of a file's data stream the way NTFS defines them: holes
// and the part past the initialized size read as zeros, compressed units are
// decompressed, and no cluster outside the volume is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/data_run.h"
#include "ntfs/ntfs_volume.h"

namespace aq {

class StreamReader {
 public:
  // Both must outlive the reader.
  StreamReader(NtfsVolume& volume, const DataStream& stream);

  // Reads up to out.size() bytes from offset; got is less only at the end of
  // the stream (realSize). 0, or: 50 (not supported) for encrypted data, 618
  // for a compression this reader does not know, 13 for compressed data that
  // does not decode, 87 for a range the runs do not map (a run outside the
  // volume, or runs that end early), or a read error. Bytes delivered before
  // an error are in out[0, got).
  int Read(uint64_t offset, std::span<uint8_t> out, size_t& got);

  uint64_t size() const { return stream_.realSize; }

 private:
  const RunExtent* FindExtent(uint64_t vcn) const;
  int ReadClusters(uint64_t vcn, uint64_t count, uint8_t* out);
  int ReadPlain(uint64_t offset, std::span<uint8_t> out, size_t& done);
  int LoadUnit(uint64_t unit);

  NtfsVolume& volume_;
  const DataStream& stream_;
  std::vector<RunExtent> extents_;
  uint64_t clusterBytes_;
  // The last decompressed compression unit, kept for sequential reads.
  std::vector<uint8_t> unitData_;
  uint64_t unitIndex_ = UINT64_MAX;
};

}  // namespace aq
