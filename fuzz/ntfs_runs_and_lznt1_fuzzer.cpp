// libFuzzer target: NTFS run lists and LZNT1. Byte 0 chooses what the rest
// feeds:
//   0  a non-resident attribute's bytes to DecodeRunList (bytes 1-2 give the
//      run-list offset, byte 3 the volume size), then the runs are placed
//      (ResolveRuns), appended as a later extent (AppendExtentRuns), encoded
//      again and decoded back to the same runs;
//   1  compressed bytes to DecompressLznt1 (byte 1: compression unit chunks);
//   2  plain bytes, compressed here into LZNT1 chunks and decompressed back:
//      every byte must come back as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntfs/data_run.h"
#include "ntfs/lznt1.h"
#include "platform/byte_view.h"

namespace {

// The smallest signed field that holds v, as the run-list writer stores it.
size_t SignedBytes(int64_t v) {
  for (size_t n = 1; n < 8; ++n) {
    const int64_t lo = -(int64_t{1} << (8 * n - 1));
    const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) return n;
  }
  return 8;
}

size_t UnsignedBytes(uint64_t v) {
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// False when a run cannot be written in 7-byte fields.
bool EncodeRuns(const std::vector<aq::DataRun>& runs, std::vector<uint8_t>& out) {
  for (const aq::DataRun& r : runs) {
    const size_t lb = UnsignedBytes(r.lengthClusters);
    const size_t ob = r.sparse ? 0 : SignedBytes(r.offsetClusters);
    if (lb > 7 || ob > 7) return false;
    out.push_back(static_cast<uint8_t>(lb | (ob << 4)));
    for (size_t i = 0; i < lb; ++i) out.push_back(static_cast<uint8_t>(r.lengthClusters >> (8 * i)));
    for (size_t i = 0; i < ob; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(r.offsetClusters) >> (8 * i)));
  }
  out.push_back(0);
  return true;
}

void RunLists(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const uint16_t offset = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const uint64_t volumeClusters = uint64_t{1} << (data[2] & 63);
  const aq::ByteView attribute(data + 3, size - 3);
  std::vector<aq::DataRun> runs;
  (void)aq::DecodeRunList(attribute, offset, runs);
  for (const aq::DataRun& r : runs) {
    if (r.lengthClusters == 0 || (r.sparse && r.offsetClusters != 0)) std::abort();
  }
  std::vector<aq::RunExtent> extents;
  (void)aq::ResolveRuns(runs, volumeClusters, extents);
  if (extents.size() > runs.size()) std::abort();
  uint64_t vcn = 0;
  for (const aq::RunExtent& e : extents) {
    if (e.vcn != vcn) std::abort();
    if (!e.sparse && (e.lcn >= volumeClusters || e.length > volumeClusters - e.lcn)) std::abort();
    vcn += e.length;
  }

  // Written again, the runs read back the same.
  std::vector<uint8_t> encoded;
  if (EncodeRuns(runs, encoded)) {
    std::vector<aq::DataRun> again;
    if (!aq::DecodeRunList(aq::ByteView(encoded.data(), encoded.size()), 0, again) || again != runs) std::abort();
  }

  // The same runs as a second extent continue where the first left off.
  std::vector<aq::DataRun> list = runs;
  if (aq::AppendExtentRuns(list, runs)) {
    if (list.size() != 2 * runs.size()) std::abort();
    std::vector<aq::RunExtent> placed;
    (void)aq::ResolveRuns(list, volumeClusters, placed);
  }
}

// A greedy LZNT1 compressor: back-references found among the nearest
// positions and at the last earlier place of the same three bytes (so that
// far references, with their narrower length field, are made too), the
// token split as the decoder expects it. Chunks that would grow are stored
// plain.
void CompressChunk(const uint8_t* src, size_t n, std::vector<uint8_t>& out) {
  std::vector<int32_t> lastOf(1 << 12, -1);
  const auto hash = [&](size_t at) { return (src[at] << 4 ^ src[at + 1] << 2 ^ src[at + 2]) & 0xFFF; };
  size_t hashed = 0;  // positions below this are in lastOf
  const auto advance = [&](size_t to) {
    for (; hashed < to; ++hashed) {
      if (hashed + 3 <= n) lastOf[hash(hashed)] = static_cast<int32_t>(hashed);
    }
  };
  std::vector<uint8_t> body;
  size_t pos = 0;
  while (pos < n) {
    const size_t flagsAt = body.size();
    body.push_back(0);
    for (int bit = 0; bit < 8 && pos < n; ++bit) {
      size_t bestLength = 0, bestBack = 0;
      if (pos > 0) {
        unsigned offsetShift = 12;
        size_t lengthMask = 0x0FFF;
        for (size_t p = pos - 1; p >= 0x10; p >>= 1) {
          --offsetShift;
          lengthMask >>= 1;
        }
        const size_t maxBack = std::min<size_t>(pos, size_t{1} << (16 - offsetShift));
        const size_t maxLength = std::min(lengthMask + 3, n - pos);
        const auto tryBack = [&](size_t back) {
          if (back == 0 || back > maxBack) return;
          size_t length = 0;
          while (length < maxLength && src[pos + length] == src[pos + length - back]) ++length;
          if (length > bestLength) {
            bestLength = length;
            bestBack = back;
          }
        };
        for (size_t back = 1; back <= 16; ++back) tryBack(back);
        if (pos + 3 <= n && lastOf[hash(pos)] >= 0) tryBack(pos - static_cast<size_t>(lastOf[hash(pos)]));
        if (bestLength >= 3) {
          const uint16_t token = static_cast<uint16_t>(((bestBack - 1) << offsetShift) | (bestLength - 3));
          body[flagsAt] |= static_cast<uint8_t>(1u << bit);
          body.push_back(static_cast<uint8_t>(token));
          body.push_back(static_cast<uint8_t>(token >> 8));
          pos += bestLength;
          advance(pos);
          continue;
        }
      }
      body.push_back(src[pos++]);
      advance(pos);
    }
  }
  if (body.size() <= aq::kLznt1ChunkBytes) {
    const uint16_t header = static_cast<uint16_t>(0x8000 | 0x3000 | (body.size() - 1));
    out.push_back(static_cast<uint8_t>(header));
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.insert(out.end(), body.begin(), body.end());
  } else {
    const uint16_t header = static_cast<uint16_t>(0x3000 | (n - 1));
    out.push_back(static_cast<uint8_t>(header));
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.insert(out.end(), src, src + n);
  }
}

void Decompress(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t chunks = (data[0] & 15) + 1;
  std::vector<uint8_t> out(chunks * aq::kLznt1ChunkBytes, 0xAA);
  (void)aq::DecompressLznt1(aq::ByteView(data + 1, size - 1), out);
}

void RoundTrip(const uint8_t* data, size_t size) {
  const size_t unit = 16 * aq::kLznt1ChunkBytes;
  size = std::min(size, unit);
  std::vector<uint8_t> compressed;
  for (size_t at = 0; at < size; at += aq::kLznt1ChunkBytes) {
    CompressChunk(data + at, std::min(aq::kLznt1ChunkBytes, size - at), compressed);
  }
  std::vector<uint8_t> out(unit, 0xAA);
  if (aq::DecompressLznt1(aq::ByteView(compressed.data(), compressed.size()), out) != 0) std::abort();
  if (size > 0 && std::memcmp(out.data(), data, size) != 0) std::abort();
  for (size_t i = size; i < unit; ++i) {
    if (out[i] != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: RunLists(data + 1, size - 1); break;
    case 1: Decompress(data + 1, size - 1); break;
    case 2: RoundTrip(data + 1, size - 1); break;
  }
  return 0;
}
