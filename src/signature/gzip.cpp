// gzip members.
#include "signature/magic.h"
#include "signature/recognisers.h"

#include <zlib.h>

#include "signature/carved_bytes.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/structure_walks.h"

namespace aq {
namespace {

constexpr uint8_t kDeflateMember[] = {0x1F, 0x8B, 0x08};
constexpr uint8_t kFlagName = 0x08;  // FNAME: an original file name follows

}  // namespace

// Magic and method 8 (deflate); no flag but the file-name flag; extra flags
// 0 (default), 2 (best compression) or 4 (fastest); operating system 0 to 13
// or FF (unknown).
FileTypeCode RecogniseGzip(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasBytes(v, 0, kDeflateMember)) return kTypeNone;
  const uint8_t flags = v.u8(3);
  if (flags != 0 && flags != kFlagName) return kTypeNone;
  const uint8_t extraFlags = v.u8(8);
  if (extraFlags != 0 && extraFlags != 2 && extraFlags != 4) return kTypeNone;
  const uint8_t os = v.u8(9);
  return os <= 13 || os == 0xFF ? kTypeGz : kTypeNone;
}

}  // namespace aq

namespace aq {
namespace {

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;
constexpr uint64_t kTrailerBytes = 8;  // CRC-32 and length of the member's data
constexpr uint32_t kMaxMembers = 4096;
constexpr uint64_t kMaxNameBytes = 65536;

// The offset after the zero that ends a name or comment at off.
uint64_t SkipZeroTerminated(CarvedBytes& file, uint64_t off) {
  for (uint64_t k = 0; k < kMaxNameBytes; ++k) {
    uint8_t b = 0;
    if (!file.U8(off + k, b)) return 0;
    if (b == 0) return off + k + 1;
  }
  return 0;
}

// The offset of a member's deflate data, 0 when the header at off is not a
// gzip member header.
uint64_t MemberDataStart(CarvedBytes& file, uint64_t off) {
  const uint8_t* h = file.Span(off, 10);
  if (!h || h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & kFlagReserved)) return 0;
  const uint8_t flags = h[3];
  uint64_t pos = off + 10;
  if (flags & kFlagExtra) {
    uint32_t extra = 0;
    if (!file.Le16(pos, extra)) return 0;
    pos += 2 + extra;
  }
  if ((flags & kFlagName) && (pos = SkipZeroTerminated(file, pos)) == 0) return 0;
  if ((flags & kFlagComment) && (pos = SkipZeroTerminated(file, pos)) == 0) return 0;
  if (flags & kFlagHeaderCrc) pos += 2;
  return pos;
}

// Inflates the member's data from off; the offset after its trailer when the
// data ends and the trailer's CRC and length match what came out, else 0.
uint64_t InflateMember(CarvedBytes& file, uint64_t off) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return 0;
  uint8_t out[16384];
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t produced = 0;
  uint64_t pos = off;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t n = 0;
    const uint8_t* in = file.Run(pos, n);
    if (!in) break;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && rc != Z_STREAM_END) {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      const size_t got = sizeof out - z.avail_out;
      crc = crc32(crc, out, static_cast<uInt>(got));
      produced += got;
      if (rc != Z_OK && rc != Z_STREAM_END) break;
    }
    pos += n - z.avail_in;
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return 0;
  uint32_t storedCrc = 0, storedLength = 0;
  if (!file.Le32(pos, storedCrc) || !file.Le32(pos + 4, storedLength)) return 0;
  if (storedCrc != static_cast<uint32_t>(crc) || storedLength != static_cast<uint32_t>(produced)) return 0;
  return pos + kTrailerBytes;
}

}  // namespace

// Every member from the first: its header, its deflate data inflated to
// their end, its trailer checked against what came out; a member header
// right after a trailer continues the file. 0 when the first member does not
// inflate whole and check out.
uint64_t GzipStructureEnd(CarvedBytes& file) {
  uint64_t pos = 0;
  for (uint32_t member = 0; member < kMaxMembers; ++member) {
    const uint64_t data = MemberDataStart(file, pos);
    if (data == 0) return member > 0 ? pos : 0;
    const uint64_t end = InflateMember(file, data);
    if (end == 0) return member > 0 ? pos : 0;
    pos = end;
    if (pos == file.limit()) return pos;
  }
  return pos;
}

// The members inflated when they check out; else the walk of at most 6 GiB.
uint64_t GzipEnd(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit6GiB);
    if (const uint64_t end = GzipStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return SizeWalk(ctx, kLimit6GiB, nullptr);
}

}  // namespace aq
