// Flash movies.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

#include <zlib.h>

#include "signature/carved_bytes.h"
#include "signature/structure_walks.h"

namespace aq {

// "CWS" (compressed, which needs version 6 or later) with a version byte of
// 6 to 15, or "FWS" (uncompressed) with a version byte below 6.
FileTypeCode RecogniseSwf(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 8) return kTypeNone;
  const ByteView v(bytes, length);
  const uint8_t version = v.u8(3);
  if (HasText(v, 0, "CWS")) return version >= 6 && version <= 15 ? kTypeSwf : kTypeNone;
  if (HasText(v, 0, "FWS")) return version < 6 ? kTypeSwf : kTypeNone;
  return kTypeNone;
}

// "FWS", "CWS" (zlib, version 6 on) or "ZWS" (LZMA, version 13 on) with a
// version byte up to 50 and a stated length of at least a header.
FileTypeCode RecogniseSwfAnyVersion(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 8) return kTypeNone;
  const ByteView v(bytes, length);
  const uint8_t version = v.u8(3);
  if (version == 0 || version > 50 || v.le32(4) < 21) return kTypeNone;
  if (HasText(v, 0, "FWS")) return kTypeSwf;
  if (HasText(v, 0, "CWS")) return version >= 6 ? kTypeSwf : kTypeNone;
  if (HasText(v, 0, "ZWS")) return version >= 13 ? kTypeSwf : kTypeNone;
  return kTypeNone;
}

namespace {

constexpr size_t kFileLengthField = 4;  // 32-bit, uncompressed movies
constexpr uint64_t kSwfHeaderBytes = 8;
// An LZMA movie: compressed length at 8, then five bytes of LZMA properties.
constexpr uint64_t kLzmaDataStart = 17;

// Inflates a zlib movie's body from 8 to its end: the offset after it when
// the body ends and inflates to the stated length, else 0.
uint64_t InflatedEnd(CarvedBytes& file, uint64_t statedLength) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  uint8_t out[16384];
  uint64_t produced = 0;
  uint64_t pos = kSwfHeaderBytes;
  int rc = Z_OK;
  while (rc == Z_OK) {
    size_t n = 0;
    const uint8_t* in = file.Run(pos, n);
    if (!in) break;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && rc == Z_OK) {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      produced += sizeof out - z.avail_out;
    }
    pos += n - z.avail_in;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && produced + kSwfHeaderBytes == statedLength ? pos : 0;
}

}  // namespace

// An uncompressed movie's stated length; a zlib movie's body inflated to its
// end; an LZMA movie's stated compressed length after its properties. 0 for
// anything that does not fit the medium.
uint64_t SwfStructureEnd(CarvedBytes& file) {
  const uint8_t* h = file.Span(0, 12);
  if (!h || h[1] != 'W' || h[2] != 'S') return 0;
  const uint64_t stated = uint64_t{h[4]} | (uint64_t{h[5]} << 8) | (uint64_t{h[6]} << 16) | (uint64_t{h[7]} << 24);
  uint64_t end = 0;
  if (h[0] == 'F') {
    end = stated;
  } else if (h[0] == 'C') {
    end = InflatedEnd(file, stated);
  } else if (h[0] == 'Z') {
    const uint64_t packed = uint64_t{h[8]} | (uint64_t{h[9]} << 8) | (uint64_t{h[10]} << 16) | (uint64_t{h[11]} << 24);
    end = kLzmaDataStart + packed;
  }
  return end >= kSwfHeaderBytes && end <= file.limit() ? end : 0;
}

// A movie's structure when it holds (uncompressed movies by their stated
// length, at most 256 MiB). Else an uncompressed movie's file length, at most
// 256 MiB; a compressed movie states only its inflated length, so its header
// sector stands for it.
uint64_t SwfHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  {
    CarvedBytes file(ctx, kLimit256MiB);
    if (const uint64_t end = SwfStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "FWS")) return CarveSectorBytes(ctx);
  const uint64_t size = v.le32(kFileLengthField);
  if (v.failed()) return CarveSectorBytes(ctx);
  return size < kLimit256MiB ? size : kLimit256MiB;
}

}  // namespace aq
