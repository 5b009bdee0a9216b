#include "ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

#include "platform/errors.h"

namespace aq {
namespace {

// Chunk header: bits 0-11 the chunk's stored size minus 3 (header included),
// bit 15 set when the chunk is compressed.
constexpr uint16_t kChunkSizeMask = 0x0FFF;
constexpr uint16_t kChunkCompressed = 0x8000;

// Decodes one compressed chunk's data into dst (at most 4096 bytes).
// A back-reference token holds an offset in its high bits and a length in its
// low bits; the split moves with the position inside the chunk, since an
// offset never needs more bits than the bytes already produced: 4 offset bits
// up to position 16, one more each time the position doubles, 12 at most.
int DecodeChunk(ByteView data, uint8_t* dst, size_t& produced) {
  size_t in = 0;
  size_t pos = 0;
  while (in < data.size() && pos < kLznt1ChunkBytes) {
    const uint8_t flags = data.u8(in++);
    for (int bit = 0; bit < 8 && in < data.size() && pos < kLznt1ChunkBytes; ++bit) {
      if ((flags & (1u << bit)) == 0) {
        dst[pos++] = data.u8(in++);
        continue;
      }
      if (!data.has(in, 2)) return kErrInvalidData;
      const uint16_t token = data.le16(in);
      in += 2;
      if (pos == 0) return kErrInvalidData;
      unsigned offsetShift = 12;
      uint16_t lengthMask = 0x0FFF;
      for (size_t p = pos - 1; p >= 0x10; p >>= 1) {
        --offsetShift;
        lengthMask >>= 1;
      }
      const size_t back = static_cast<size_t>(token >> offsetShift) + 1;
      const size_t length = static_cast<size_t>(token & lengthMask) + 3;
      if (back > pos || length > kLznt1ChunkBytes - pos) return kErrInvalidData;
      // Byte by byte: the source may overlap what is being written.
      for (size_t i = 0; i < length; ++i, ++pos) dst[pos] = dst[pos - back];
    }
  }
  produced = pos;
  return kOk;
}

}  // namespace

int DecompressLznt1(ByteView in, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  uint8_t chunk[kLznt1ChunkBytes];
  size_t pos = 0;
  for (size_t outPos = 0; outPos < out.size(); outPos += kLznt1ChunkBytes) {
    if (!in.has(pos, 2)) break;
    const uint16_t header = in.le16(pos);
    if (header == 0) break;
    const size_t dataBytes = static_cast<size_t>(header & kChunkSizeMask) + 1;
    if (!in.has(pos + 2, dataBytes)) return kErrInvalidData;
    const ByteView data = in.sub(pos + 2, dataBytes);
    size_t produced = 0;
    if (header & kChunkCompressed) {
      const int rc = DecodeChunk(data, chunk, produced);
      if (rc != kOk) return rc;
    } else {
      produced = std::min(dataBytes, kLznt1ChunkBytes);
      std::memcpy(chunk, data.data(), produced);
    }
    std::memcpy(out.data() + outPos, chunk, std::min(produced, out.size() - outPos));
    pos += 2 + dataBytes;
  }
  return kOk;
}

}  // namespace aq
