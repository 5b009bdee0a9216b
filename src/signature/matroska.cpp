// Matroska and other EBML files.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/carved_bytes.h"
#include "signature/structure_walks.h"
#include "signature/carve_context.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kEbmlMagic[] = {0x1A, 0x45, 0xDF, 0xA3};

}  // namespace

FileTypeCode RecogniseMatroska(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  return HasBytes(ByteView(bytes, length), 0, kEbmlMagic) ? kTypeMkv : kTypeNone;
}

}  // namespace aq

namespace aq {
namespace {

constexpr uint32_t kSegmentId = 0x18538067;
constexpr uint32_t kMaxElements = 1u << 20;

// The top-level children of a Segment.
constexpr uint32_t kSegmentChildren[] = {
    0x114D9B74,  // SeekHead
    0x1549A966,  // Info
    0x1654AE6B,  // Tracks
    0x1F43B675,  // Cluster
    0x1C53BB6B,  // Cues
    0x1043A770,  // Chapters
    0x1254C367,  // Tags
    0x1941A469,  // Attachments
    0xEC,        // Void
    0xBF,        // CRC-32
};

// An EBML variable-length number at off: its byte count and value, the
// length marker kept for element IDs (up to 4 bytes) and dropped for sizes
// (up to 8). unknown is set for a size of all ones (a size not given).
bool ReadVint(CarvedBytes& file, uint64_t off, bool id, uint64_t& value, uint32_t& bytes, bool& unknown) {
  uint8_t first = 0;
  if (!file.U8(off, first) || first == 0) return false;
  bytes = 1;
  while (!(first & (0x80 >> (bytes - 1)))) ++bytes;
  if (bytes > (id ? 4u : 8u)) return false;
  const uint8_t* p = file.Span(off, bytes);
  if (!p) return false;
  value = id ? first : first & (0xFF >> bytes);
  bool allOnes = value == (0xFFu >> bytes);
  for (uint32_t i = 1; i < bytes; ++i) {
    value = (value << 8) | p[i];
    allOnes = allOnes && p[i] == 0xFF;
  }
  unknown = !id && allOnes;
  return true;
}

bool SegmentChild(uint64_t id) {
  for (uint32_t known : kSegmentChildren) {
    if (id == known) return true;
  }
  return false;
}

}  // namespace

// The EBML header by its size, then the Segment: its size when given; a
// Segment of unknown size by walking its children (each of known size)
// while their IDs are ones a Segment holds. 0 when an element runs past the
// medium or a child's size is not given either.
uint64_t MatroskaStructureEnd(CarvedBytes& file) {
  uint64_t id = 0, size = 0;
  uint32_t idBytes = 0, sizeBytes = 0;
  bool unknown = false;
  if (!ReadVint(file, 0, true, id, idBytes, unknown) || id != 0x1A45DFA3) return 0;
  if (!ReadVint(file, idBytes, false, size, sizeBytes, unknown) || unknown) return 0;
  uint64_t pos = idBytes + sizeBytes;
  if (size > file.limit() - pos) return 0;
  pos += size;
  if (!ReadVint(file, pos, true, id, idBytes, unknown) || id != kSegmentId) return 0;
  if (!ReadVint(file, pos + idBytes, false, size, sizeBytes, unknown)) return 0;
  pos += idBytes + sizeBytes;
  if (!unknown) return size <= file.limit() - pos ? pos + size : 0;
  for (uint32_t step = 0; step < kMaxElements; ++step) {
    if (pos == file.limit()) return pos;
    if (!ReadVint(file, pos, true, id, idBytes, unknown) || !SegmentChild(id)) return pos;
    if (!ReadVint(file, pos + idBytes, false, size, sizeBytes, unknown) || unknown) return 0;
    const uint64_t header = idBytes + sizeBytes;
    if (header > file.limit() - pos || size > file.limit() - pos - header) return 0;
    pos += header + size;
  }
  return 0;
}

}  // namespace aq

namespace aq {

// The EBML walk when it holds; else the walk of at most 64 GiB.
uint64_t MatroskaEnd(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit64GiB);
    if (const uint64_t end = MatroskaStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return SizeWalk(ctx, kLimit64GiB, nullptr);
}

}  // namespace aq
