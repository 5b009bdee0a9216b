#include "ntfs/stream_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ntfs/lznt1.h"
#include "platform/errors.h"

namespace aq {
namespace {

// NTFS compresses only with clusters of up to 4 KiB, in units of 16 clusters.
constexpr uint64_t kMaxCompressedClusterBytes = 4096;
constexpr uint16_t kCompressionUnitShift = 4;
// Largest single read from the volume.
constexpr uint64_t kMaxReadBytes = 64 * 1024;
// What a recovered file is fed with at a time.
constexpr size_t kPieceBytes = 64 * 1024;

uint64_t SaturatingProduct(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

StreamReader::StreamReader(NtfsVolume& volume, const DataStream& stream)
    : volume_(volume), stream_(stream), clusterBytes_(volume.geometry().ClusterBytes()) {
  const uint64_t size = stream.realSize;
  contradicts_ = stream.initializedSize > size;
  if (stream.resident) {
    // The value as far as it lies inside its attribute.
    const uint64_t have = stream.value.size();
    backed_ = std::min(size, have);
    contradicts_ = contradicts_ || size > have;
    return;
  }
  // Runs past a bad one are not placed, and a gap between extents ends the
  // runs where it opens: the extents are contiguous from cluster 0 on, so
  // what they map ends where the last one ends.
  // A bad run ends the placement: what lies past it counts as not backed.
  (void)ResolveRuns(stream.runs, volume.volumeClusters(), extents_);
  uint64_t clusters = extents_.empty() ? 0 : extents_.back().vcn + extents_.back().length;
  const uint64_t runBytes = SaturatingProduct(clusters, clusterBytes_);
  if (stream.IsCompressed() && CompressionSupported()) {
    // A last unit whose runs end early reads its missing clusters as holes.
    const uint64_t unitClusters = uint64_t{1} << kCompressionUnitShift;
    if (clusters <= UINT64_MAX - (unitClusters - 1)) {
      clusters = (clusters + unitClusters - 1) / unitClusters * unitClusters;
    }
  }
  const uint64_t mapped = SaturatingProduct(clusters, clusterBytes_);
  contradicts_ = contradicts_ || runBytes > stream.allocatedSize;
  if (size <= mapped) {
    backed_ = size;
  } else {
    backed_ = std::min(stream.initializedSize, mapped);
    contradicts_ = true;
  }
}

bool StreamReader::CompressionSupported() const {
  return clusterBytes_ > 0 && clusterBytes_ <= kMaxCompressedClusterBytes &&
         stream_.compressionUnit == kCompressionUnitShift;
}

const RunExtent* StreamReader::FindExtent(uint64_t vcn) const {
  auto it = std::upper_bound(extents_.begin(), extents_.end(), vcn,
                             [](uint64_t v, const RunExtent& e) { return v < e.vcn; });
  if (it == extents_.begin()) return nullptr;
  --it;
  return vcn - it->vcn < it->length ? &*it : nullptr;
}

// Reads whole clusters [vcn, vcn + count) into out; holes give zeros.
int StreamReader::ReadClusters(uint64_t vcn, uint64_t count, uint8_t* out) {
  const NtfsGeometry& g = volume_.geometry();
  const uint64_t spc = static_cast<uint64_t>(g.sectorsPerCluster);
  while (count > 0) {
    const RunExtent* e = FindExtent(vcn);
    if (e == nullptr) return kErrInvalidParameter;
    const uint64_t n = std::min(count, e->length - (vcn - e->vcn));
    if (e->sparse) {
      std::memset(out, 0, n * clusterBytes_);
    } else {
      const uint64_t sector = g.volumeStartSector + (e->lcn + (vcn - e->vcn)) * spc;
      const int rc = volume_.ReadVolumeSectors(sector, static_cast<uint32_t>(n * spc), out);
      if (rc != kOk) return rc;
    }
    out += n * clusterBytes_;
    vcn += n;
    count -= n;
  }
  return kOk;
}

int StreamReader::ReadPlain(uint64_t offset, std::span<uint8_t> out, size_t& done) {
  const NtfsGeometry& g = volume_.geometry();
  const uint64_t bps = static_cast<uint64_t>(g.bytesPerSector);
  const uint64_t spc = static_cast<uint64_t>(g.sectorsPerCluster);
  std::vector<uint8_t> buffer;
  done = 0;
  while (done < out.size()) {
    const uint64_t pos = offset + done;
    const uint64_t vcn = pos / clusterBytes_;
    const RunExtent* e = FindExtent(vcn);
    if (e == nullptr) return kErrInvalidParameter;
    const uint64_t extentEnd = (e->vcn + e->length) * clusterBytes_;
    const size_t take = static_cast<size_t>(std::min<uint64_t>({out.size() - done, extentEnd - pos, kMaxReadBytes}));
    if (e->sparse) {
      std::memset(out.data() + done, 0, take);
    } else {
      // Whole sectors around the wanted bytes.
      const uint64_t within = pos - e->vcn * clusterBytes_;
      const uint64_t firstSector = within / bps;
      const uint64_t lastSector = (within + take - 1) / bps;
      const uint64_t sectors = lastSector - firstSector + 1;
      buffer.resize(sectors * bps);
      const uint64_t sector = g.volumeStartSector + e->lcn * spc + firstSector;
      const int rc = volume_.ReadVolumeSectors(sector, static_cast<uint32_t>(sectors), buffer.data());
      if (rc != kOk) return rc;
      std::memcpy(out.data() + done, buffer.data() + (within - firstSector * bps), take);
    }
    done += take;
  }
  return kOk;
}

// A compression unit is stored either whole (all its clusters allocated), as
// LZNT1 chunks in its first clusters followed by holes, or not at all (all
// holes: zeros).
int StreamReader::LoadUnit(uint64_t unit) {
  if (unit == unitIndex_) return kOk;
  unitIndex_ = UINT64_MAX;
  const uint64_t unitClusters = uint64_t{1} << kCompressionUnitShift;
  const uint64_t firstVcn = unit * unitClusters;
  uint64_t stored = 0;
  bool hole = false;
  for (uint64_t c = 0; c < unitClusters; ++c) {
    const RunExtent* e = FindExtent(firstVcn + c);
    if (e == nullptr) {
      if (c == 0) return kErrInvalidParameter;
      hole = true;  // the runs end inside the last unit
      continue;
    }
    if (e->sparse) {
      hole = true;
    } else if (hole) {
      return kErrInvalidData;  // clusters after a hole: not a unit layout
    } else {
      ++stored;
    }
  }
  unitData_.resize(unitClusters * clusterBytes_);
  if (stored == 0) {
    std::fill(unitData_.begin(), unitData_.end(), uint8_t{0});
  } else if (stored == unitClusters) {
    const int rc = ReadClusters(firstVcn, unitClusters, unitData_.data());
    if (rc != kOk) return rc;
  } else {
    std::vector<uint8_t> packed(stored * clusterBytes_);
    int rc = ReadClusters(firstVcn, stored, packed.data());
    if (rc != kOk) return rc;
    rc = DecompressLznt1(ByteView(packed.data(), packed.size()), unitData_);
    if (rc != kOk) return rc;
  }
  unitIndex_ = unit;
  return kOk;
}

uint64_t StreamReader::ZerosAt(uint64_t offset) const {
  if (stream_.resident || offset >= backed_ || clusterBytes_ == 0) return 0;
  const uint64_t initialized = std::min(stream_.initializedSize, stream_.realSize);
  if (offset >= initialized) return backed_ - offset;
  uint64_t zerosEnd = 0;
  if (!stream_.IsCompressed()) {
    const RunExtent* e = FindExtent(offset / clusterBytes_);
    if (e == nullptr || !e->sparse) return 0;
    zerosEnd = SaturatingProduct(e->vcn + e->length, clusterBytes_);
  } else {
    // Whole units stored as holes; a unit with stored clusters is read.
    if (!CompressionSupported()) return 0;
    const uint64_t unitClusters = uint64_t{1} << kCompressionUnitShift;
    const uint64_t unit = offset / (clusterBytes_ * unitClusters);
    const RunExtent* e = FindExtent(unit * unitClusters);
    if (e == nullptr || !e->sparse) return 0;
    const uint64_t holeUnitsEnd = (e->vcn + e->length) / unitClusters;
    if (holeUnitsEnd <= unit) return 0;
    zerosEnd = SaturatingProduct(holeUnitsEnd, clusterBytes_ * unitClusters);
  }
  // The zeros go on past the hole when the initialized size ends inside it.
  if (zerosEnd >= initialized) zerosEnd = backed_;
  return std::min(zerosEnd, backed_) - offset;
}

int StreamReader::Read(uint64_t offset, std::span<uint8_t> out, size_t& got) {
  got = 0;
  const uint64_t size = stream_.realSize;
  if (offset >= size) return kOk;
  if (!stream_.resident && stream_.IsEncrypted()) return kErrNotSupported;
  // What the record claims past the bytes its runs back is refused, not
  // made up.
  if (offset >= backed_) return kErrInvalidParameter;
  const bool cut = out.size() > backed_ - offset && backed_ < size;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), backed_ - offset));
  out = out.first(want);
  const int end = cut ? kErrInvalidParameter : kOk;

  if (stream_.resident) {
    std::memcpy(out.data(), stream_.value.data() + offset, want);
    got = want;
    return end;
  }
  if (clusterBytes_ == 0) return kErrInvalidParameter;

  // Past the initialized size NTFS defines the data as zeros, whatever the
  // clusters hold.
  const uint64_t initialized = std::min(stream_.initializedSize, size);
  const size_t live = offset < initialized ? static_cast<size_t>(std::min<uint64_t>(want, initialized - offset)) : 0;
  std::memset(out.data() + live, 0, want - live);

  if (!stream_.IsCompressed()) {
    size_t done = 0;
    const int rc = ReadPlain(offset, out.first(live), done);
    if (rc != kOk) {
      got = done;
      return rc;
    }
    got = want;
    return end;
  }

  if (!CompressionSupported()) return kErrUnsupportedCompression;
  const uint64_t unitBytes = clusterBytes_ << kCompressionUnitShift;
  size_t done = 0;
  while (done < live) {
    const uint64_t pos = offset + done;
    const int rc = LoadUnit(pos / unitBytes);
    if (rc != kOk) {
      got = done;
      return rc;
    }
    const uint64_t within = pos % unitBytes;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(live - done, unitBytes - within));
    std::memcpy(out.data() + done, unitData_.data() + within, take);
    done += take;
  }
  got = want;
  return end;
}

int WriteStreamToFrame(StreamReader& reader, FileWriteFrame& frame, bool* sourceFailed) {
  const auto fromSource = [sourceFailed](int rc) {
    if (sourceFailed) *sourceFailed = true;
    return rc;
  };
  std::vector<uint8_t> piece;
  try {
    piece.resize(kPieceBytes);
  } catch (const std::bad_alloc&) {
    return kErrNotEnoughMemory;
  }
  const uint64_t end = reader.backedSize();
  uint64_t offset = 0;
  while (frame.due() > 0 && offset < end) {
    const uint64_t zeros = std::min(reader.ZerosAt(offset), frame.due());
    if (zeros > 0) {
      if (int rc = frame.WriteZeros(zeros)) return rc;
      offset += zeros;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>({piece.size(), end - offset, frame.due()}));
    size_t got = 0;
    const int rc = reader.Read(offset, std::span<uint8_t>(piece.data(), want), got);
    if (got > 0) {
      if (int answer = frame.Write(piece.data(), got)) return answer;
      offset += got;
    }
    if (rc != kOk) return fromSource(rc);
    if (got == 0) break;
  }
  // Short of what the listing says, or read from a record that contradicts
  // itself: the bytes are kept, but the file is not called whole.
  if (frame.due() > 0 || reader.contradicts()) return fromSource(kErrFileCorrupt);
  return kOk;
}

std::string StreamFailurePlace(uint32_t recordNumber, const DataStream& stream) {
  const char* what = stream.resident ? ": resident value" : stream.IsCompressed() ? ": compressed data" : ": run list";
  return "MFT record " + std::to_string(recordNumber) + what;
}

std::string DataAttributeFailurePlace(uint32_t recordNumber) {
  return "MFT record " + std::to_string(recordNumber) + ": data attribute";
}

}  // namespace aq
