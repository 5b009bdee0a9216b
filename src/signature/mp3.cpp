// MP3 files that begin with an ID3v2 tag; a bare frame stream is not
// recognised.
#include <cstring>

#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/carve_context.h"
#include "signature/carved_bytes.h"
#include "signature/structure_walks.h"

namespace aq {

// "ID3"; version bytes 3 and 4 below FF; the low five flag bits (undefined
// in every version) clear; the four synchsafe size bytes each below 80.
FileTypeCode RecogniseMp3(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 10) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "ID3")) return kTypeNone;
  if (v.u8(3) == 0xFF || v.u8(4) == 0xFF) return kTypeNone;
  if ((v.u8(5) & 0x1F) != 0) return kTypeNone;
  for (size_t off = 6; off < 10; ++off) {
    if (v.u8(off) >= 0x80) return kTypeNone;
  }
  return kTypeMp3;
}

namespace {

constexpr uint8_t kId3v1[] = {'T', 'A', 'G'};
constexpr uint64_t kId3v1Bytes = 128;

// The first "TAG" of each chunk is taken for a 128-byte ID3v1 tag ending the
// file; the latest one wins, if it ends before the walk.
class Mp3Footer final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t&) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kId3v1);
    if (const uint8_t* hit = FindBytes(window, chunk, kId3v1, sizeof kId3v1)) {
      candidate_ = bytesBefore + static_cast<uint64_t>(hit - chunk) + kId3v1Bytes;
    }
    return false;
  }
  uint64_t Finish(uint64_t walkLength) override {
    return candidate_ != 0 && candidate_ < walkLength ? candidate_ : walkLength;
  }

 private:
  uint64_t candidate_ = 0;
};

// What an MPEG audio frame header says about its frame.
struct FrameHeader {
  uint8_t version = 0;      // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  uint8_t layer = 0;        // 3 layer I, 2 layer II, 1 layer III
  uint8_t rateIndex = 0;    // sample-rate index
  uint32_t frameBytes = 0;  // the whole frame, header included
};

constexpr uint16_t kBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 and 2.5 layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 and 2.5 layers II, III
};
constexpr uint32_t kSampleRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// The four header bytes at p: false for anything that is not a frame header
// with a stated bit rate (free-format frames give no length).
bool ParseFrameHeader(const uint8_t* p, FrameHeader& h) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  h.version = (p[1] >> 3) & 3;
  h.layer = (p[1] >> 1) & 3;
  const uint8_t bitrateIndex = p[2] >> 4;
  h.rateIndex = (p[2] >> 2) & 3;
  if (h.version == 1 || h.layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || h.rateIndex == 3 ||
      (p[3] & 3) == 2) {
    return false;
  }
  const int table = h.version == 3 ? 3 - h.layer : (h.layer == 3 ? 3 : 4);
  const uint32_t bitrate = kBitrates[table][bitrateIndex] * 1000u;
  const uint32_t rate = kSampleRates[h.version][h.rateIndex];
  const uint32_t padding = (p[2] >> 1) & 1;
  if (h.layer == 3) {
    h.frameBytes = (12 * bitrate / rate + padding) * 4;
  } else if (h.layer == 1 && h.version != 3) {
    h.frameBytes = 72 * bitrate / rate + padding;
  } else {
    h.frameBytes = 144 * bitrate / rate + padding;
  }
  return h.frameBytes >= 4;
}

bool SameStream(const FrameHeader& a, const FrameHeader& b) {
  return a.version == b.version && a.layer == b.layer && a.rateIndex == b.rateIndex;
}

// Frames a bare stream must open with before it is taken for a file.
constexpr int kFramesToRecognise = 3;
constexpr uint32_t kMaxFrames = 1u << 26;
constexpr uint64_t kApeFooterBytes = 32;
constexpr uint32_t kApeHasHeader = 0x80000000u;
// Zero bytes some taggers leave between the ID3v2 tag and the first frame.
constexpr uint64_t kMaxPaddingAfterTag = 4096;

// The length of an ID3v2 tag at 0 (its footer included), 0 without one.
uint64_t Id3v2Bytes(CarvedBytes& file) {
  const uint8_t* p = file.Span(0, 10);
  if (!p || p[0] != 'I' || p[1] != 'D' || p[2] != '3') return 0;
  uint64_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (p[i] >= 0x80) return 0;
    size = (size << 7) | p[i];
  }
  return 10 + size + ((p[5] & 0x10) ? 10 : 0);
}

}  // namespace

// A bare frame stream: the sector starts with a frame header and the next
// frames follow it, each where the one before ends, all of the same stream.
// Reads the sectors the frames need from the medium at the current sector.
FileTypeCode RecogniseMp3Frames(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return kTypeNone;
  FrameHeader first;
  if (!ParseFrameHeader(bytes, first)) return kTypeNone;
  // Three frames of the largest kind fit the recognisers' read buffer.
  const size_t needed = 3 * static_cast<size_t>(first.frameBytes) + 4;
  const uint8_t* data = bytes;
  size_t have = length;
  if (needed > length) {
    const size_t ss = ctx.sectorSize > 0 ? static_cast<size_t>(ctx.sectorSize) : 0;
    if (ss == 0 || length < ss) return kTypeNone;
    const size_t sectors = (needed + ss - 1) / ss;
    if (sectors > sizeof ctx.readBuffer / ss) return kTypeNone;
    if (!ReadCarveSectors(ctx, ctx.currentSector, static_cast<int>(sectors), ctx.readBuffer, sizeof ctx.readBuffer)) {
      return kTypeNone;
    }
    if (std::memcmp(ctx.readBuffer, bytes, 4) != 0) return kTypeNone;
    data = ctx.readBuffer;
    have = sectors * ss;
  }
  size_t pos = 0;
  for (int frame = 0; frame < kFramesToRecognise; ++frame) {
    FrameHeader h;
    if (pos > have || have - pos < 4 || !ParseFrameHeader(data + pos, h) || !SameStream(first, h)) {
      return kTypeNone;
    }
    pos += h.frameBytes;
  }
  return kTypeMp3;
}

// An ID3v2 tag by its size (and the zeros some taggers leave after it), the
// frames by their headers while they stay one stream, then an APE tag and an
// ID3v1 tag when they follow. A file without an ID3v2 tag needs three frames
// before the walk counts. 0 when a frame or tag runs past the medium or no
// frame follows the tag.
uint64_t Mp3StructureEnd(CarvedBytes& file) {
  const uint64_t tag = Id3v2Bytes(file);
  uint64_t pos = tag;
  if (tag != 0) {
    uint8_t b = 0;
    for (uint64_t skipped = 0; skipped < kMaxPaddingAfterTag && file.U8(pos, b) && b == 0; ++skipped) ++pos;
  }
  FrameHeader first;
  uint32_t frames = 0;
  for (; frames < kMaxFrames; ++frames) {
    if (pos == file.limit()) break;
    const uint8_t* p = file.Span(pos, 4);
    if (!p) return 0;
    FrameHeader h;
    if (!ParseFrameHeader(p, h) || (frames > 0 && !SameStream(first, h))) break;
    if (frames == 0) first = h;
    if (h.frameBytes > file.limit() - pos) return 0;
    pos += h.frameBytes;
  }
  if (frames == 0 || frames == kMaxFrames || (tag == 0 && frames < kFramesToRecognise)) return 0;
  if (file.Has(pos, "APETAGEX", 8)) {
    uint32_t tagBytes = 0, flags = 0;
    if (!file.Le32(pos + 12, tagBytes) || !file.Le32(pos + 20, flags) || tagBytes < kApeFooterBytes) return 0;
    const uint64_t ape = uint64_t{tagBytes} + ((flags & kApeHasHeader) ? kApeFooterBytes : 0);
    if (ape > file.limit() - pos) return 0;
    pos += ape;
  }
  if (file.Has(pos, "TAG", 3)) {
    if (kId3v1Bytes > file.limit() - pos) return 0;
    pos += kId3v1Bytes;
  }
  return pos;
}

// The frame walk when it holds; else the walk of at most 2 GiB, cut at the
// last ID3v1 tag seen.
uint64_t Mp3End(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit2GiB);
    if (const uint64_t end = Mp3StructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  Mp3Footer step;
  return SizeWalk(ctx, kLimit2GiB, &step);
}

}  // namespace aq
