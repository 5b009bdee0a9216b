// Reads the bytes of a file's data stream the way NTFS defines them: holes
// and the part past the initialized size read as zeros, compressed units are
// decompressed, and no cluster outside the volume is ever read.
//
// The sizes in a record are claims. A stream is only read as far as its runs
// (or its resident value) can back it: a real size that reaches past them
// does not turn into zeros, however many it claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/recovered_file_writer.h"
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
  // does not decode, 87 for a range past backedSize() (a run outside the
  // volume, runs that end early, a resident value cut by its attribute's
  // end), or a read error. Bytes delivered before an error are in
  // out[0, got).
  [[nodiscard]] int Read(uint64_t offset, std::span<uint8_t> out, size_t& got);

  // The real size the record claims.
  uint64_t size() const { return stream_.realSize; }
  // How much of the stream its runs can back, holes counted (a compressed
  // stream's runs up to the end of their last unit). The real size when the
  // runs cover it; when the real size claims more than they map, the record
  // contradicts itself and only the initialized bytes inside the runs are
  // believed: the zeros NTFS defines past the initialized size stand for
  // data the runs would have to hold.
  uint64_t backedSize() const { return backed_; }
  // True when the record's sizes and runs disagree with each other: the real
  // size past the runs, the initialized size past the real size, or runs
  // longer than the allocated size (a run that grew moves every later
  // cluster of the file). Such a stream is read as far as it is backed but is
  // never called whole.
  bool contradicts() const { return contradicts_; }

  // How many bytes from offset read as zeros with nothing to read (a hole,
  // a compression unit stored as holes, or the part past the initialized
  // size), up to backedSize(); 0 when the byte at offset comes from the
  // volume or the offset is past backedSize().
  uint64_t ZerosAt(uint64_t offset) const;

 private:
  const RunExtent* FindExtent(uint64_t vcn) const;
  bool CompressionSupported() const;
  int ReadClusters(uint64_t vcn, uint64_t count, uint8_t* out);
  int ReadPlain(uint64_t offset, std::span<uint8_t> out, size_t& done);
  int LoadUnit(uint64_t unit);

  NtfsVolume& volume_;
  const DataStream& stream_;
  std::vector<RunExtent> extents_;
  uint64_t clusterBytes_;
  uint64_t backed_ = 0;
  bool contradicts_ = false;
  // The last decompressed compression unit, kept for sequential reads.
  std::vector<uint8_t> unitData_;
  uint64_t unitIndex_ = UINT64_MAX;
};

// Writes a stream into a recovered file's frame, from its start up to what
// the frame is due: holes and the zeros past the initialized size go in as
// WriteZeros, everything else as read. 0 when the frame got every byte it is
// due from a stream that does not contradict itself; 1392 when the stream is
// backed for less than the frame is due or contradicts itself (what it backs
// is written all the same); a read error, 50 for encrypted data, or the
// frame's answer. sourceFailed (optional) is set when the failure came from
// the stream (a read error, bytes short of the size, a contradiction) rather
// than from the frame.
[[nodiscard]] int WriteStreamToFrame(StreamReader& reader, FileWriteFrame& frame, bool* sourceFailed = nullptr);

// Where reading a file record's data failed, for the user: "MFT record N: "
// and what failed, taken from the stream: its resident value, its
// compressed data, or else its run list (runs that end before the file,
// contradict it, or lead to unreadable clusters).
std::string StreamFailurePlace(uint32_t recordNumber, const DataStream& stream);
// The same when the data attribute itself could not be loaded.
std::string DataAttributeFailurePlace(uint32_t recordNumber);

}  // namespace aq
