// TIFF pictures in either byte order.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/carved_bytes.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/structure_walks.h"

namespace aq {
namespace {

constexpr uint8_t kBigEndian[] = {'M', 'M', 0x00, 0x2A};
constexpr uint8_t kLittleEndian[] = {'I', 'I', 0x2A, 0x00};

}  // namespace

FileTypeCode RecogniseTiff(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  const ByteView v(bytes, length);
  return HasBytes(v, 0, kBigEndian) || HasBytes(v, 0, kLittleEndian) ? kTypeTif : kTypeNone;
}

}  // namespace aq

namespace aq {
namespace {

constexpr uint32_t kMaxIfds = 256;
constexpr uint64_t kMaxValuesRead = 1u << 22;
constexpr uint64_t kEntryBytes = 12;

// Tags whose values point at data the file holds: offsets paired with byte
// counts, and further directories.
constexpr uint16_t kStripOffsets = 273, kStripByteCounts = 279;
constexpr uint16_t kTileOffsets = 324, kTileByteCounts = 325;
constexpr uint16_t kThumbnailOffset = 513, kThumbnailLength = 514;
constexpr uint16_t kSubIfds = 330, kExifIfd = 34665, kGpsIfd = 34853, kInteropIfd = 40965;

// Bytes per value of each field type (1-12, 13 = IFD).
uint32_t TypeBytes(uint32_t type) {
  static constexpr uint8_t kBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < sizeof kBytes ? kBytes[type] : 0;
}

struct Field {
  uint32_t type = 0;
  uint32_t count = 0;
  uint64_t valueAt = 0;  // where the values are: inside the entry or at its offset
};

class TiffWalk {
 public:
  TiffWalk(CarvedBytes& file, bool bigEndian) : file_(file), big_(bigEndian) {}

  bool U16(uint64_t off, uint32_t& v) { return big_ ? file_.Be16(off, v) : file_.Le16(off, v); }
  bool U32(uint64_t off, uint32_t& v) { return big_ ? file_.Be32(off, v) : file_.Le32(off, v); }

  // Value i of a field of SHORT, LONG or IFD type.
  bool Value(const Field& f, uint32_t i, uint64_t& v) {
    if (++valuesRead_ > kMaxValuesRead) return false;
    uint32_t x = 0;
    const uint32_t size = TypeBytes(f.type);
    if (size == 2) {
      if (!U16(f.valueAt + uint64_t{i} * 2, x)) return false;
    } else if (size == 4 && f.type != 11) {
      if (!U32(f.valueAt + uint64_t{i} * 4, x)) return false;
    } else {
      return false;
    }
    v = x;
    return true;
  }

  void Reach(uint64_t end) {
    if (end > end_) end_ = end;
  }

  // Walks every directory from the first; false when the structure breaks.
  bool Run(uint64_t first) {
    uint64_t queue[kMaxIfds];
    size_t queued = 0, next = 0;
    Seen(first);
    queue[queued++] = first;
    while (next < queued) {
      const uint64_t ifd = queue[next++];
      if (!Directory(ifd, queue, queued)) return false;
    }
    return true;
  }

  uint64_t end() const { return end_; }

 private:
  bool Seen(uint64_t ifd) {
    for (size_t i = 0; i < seenCount_; ++i) {
      if (seen_[i] == ifd) return true;
    }
    if (seenCount_ == kMaxIfds) return true;
    seen_[seenCount_++] = ifd;
    return false;
  }

  void Enqueue(uint64_t ifd, uint64_t* queue, size_t& queued) {
    if (ifd != 0 && queued < kMaxIfds && !Seen(ifd)) queue[queued++] = ifd;
  }

  // Pairs of offsets and byte counts: the furthest piece they name.
  bool Pieces(const Field& offsets, const Field& counts) {
    if (offsets.count != counts.count) return false;
    for (uint32_t i = 0; i < offsets.count; ++i) {
      uint64_t off = 0, bytes = 0;
      if (!Value(offsets, i, off) || !Value(counts, i, bytes)) return false;
      if (off > file_.limit() || bytes > file_.limit() - off) return false;
      Reach(off + bytes);
    }
    return true;
  }

  bool Directory(uint64_t ifd, uint64_t* queue, size_t& queued) {
    uint32_t entries = 0;
    if (ifd < 8 || !U16(ifd, entries) || entries == 0) return false;
    const uint64_t tableEnd = ifd + 2 + uint64_t{entries} * kEntryBytes;
    uint32_t nextIfd = 0;
    if (!U32(tableEnd, nextIfd)) return false;
    Reach(tableEnd + 4);
    Field stripOffsets, stripCounts, tileOffsets, tileCounts;
    uint64_t thumbnail = 0, thumbnailLength = 0;
    for (uint32_t e = 0; e < entries; ++e) {
      const uint64_t at = ifd + 2 + uint64_t{e} * kEntryBytes;
      uint32_t tag = 0;
      Field f;
      if (!U16(at, tag) || !U16(at + 2, f.type) || !U32(at + 4, f.count)) return false;
      const uint32_t size = TypeBytes(f.type);
      if (size == 0) continue;  // a type this walk does not know: its values are not counted
      const uint64_t bytes = uint64_t{size} * f.count;
      if (bytes <= 4) {
        f.valueAt = at + 8;
      } else {
        uint32_t off = 0;
        if (!U32(at + 8, off) || off > file_.limit() || bytes > file_.limit() - off) return false;
        f.valueAt = off;
        Reach(off + bytes);
      }
      uint64_t v = 0;
      switch (tag) {
        case kStripOffsets: stripOffsets = f; break;
        case kStripByteCounts: stripCounts = f; break;
        case kTileOffsets: tileOffsets = f; break;
        case kTileByteCounts: tileCounts = f; break;
        case kThumbnailOffset: if (Value(f, 0, v)) thumbnail = v; break;
        case kThumbnailLength: if (Value(f, 0, v)) thumbnailLength = v; break;
        case kSubIfds:
          for (uint32_t i = 0; i < f.count && i < kMaxIfds; ++i) {
            if (Value(f, i, v)) Enqueue(v, queue, queued);
          }
          break;
        case kExifIfd:
        case kGpsIfd:
        case kInteropIfd:
          if (Value(f, 0, v)) Enqueue(v, queue, queued);
          break;
        default: break;
      }
    }
    if (stripOffsets.count && !Pieces(stripOffsets, stripCounts)) return false;
    if (tileOffsets.count && !Pieces(tileOffsets, tileCounts)) return false;
    if (thumbnail != 0) {
      if (thumbnail > file_.limit() || thumbnailLength > file_.limit() - thumbnail) return false;
      Reach(thumbnail + thumbnailLength);
    }
    Enqueue(nextIfd, queue, queued);
    return true;
  }

  CarvedBytes& file_;
  bool big_;
  uint64_t end_ = 8;
  uint64_t valuesRead_ = 0;
  uint64_t seen_[kMaxIfds] = {};
  size_t seenCount_ = 0;
};

}  // namespace

// Every directory of the chain, with the sub-directories and the Exif, GPS
// and interoperability directories they name: the file ends at the furthest
// byte any of them reaches (a directory, a value, a strip, a tile or a
// thumbnail). 0 when a directory or piece lies outside the medium.
uint64_t TiffStructureEnd(CarvedBytes& file) {
  const uint8_t* h = file.Span(0, 8);
  if (!h) return 0;
  const bool big = h[0] == 'M';
  if (!(h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 0x2A) &&
      !(h[0] == 'I' && h[1] == 'I' && h[2] == 0x2A && h[3] == 0)) {
    return 0;
  }
  TiffWalk walk(file, big);
  uint32_t first = 0;
  if (!walk.U32(4, first) || first == 0) return 0;
  if (!walk.Run(first)) return 0;
  return walk.end();
}

// The directory walk when it holds; else the walk of at most 128 MiB.
uint64_t TiffEnd(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit128MiB);
    if (const uint64_t end = TiffStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return SizeWalk(ctx, kLimit128MiB, nullptr);
}

}  // namespace aq
