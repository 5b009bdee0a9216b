#include "signature/size_walk.h"

#include <algorithm>

#include "device/sector_source.h"
#include "signature/byte_search.h"
#include "signature/carve_context.h"

namespace aq {
namespace {

// The first piece of a walk's chunk; later pieces double what was read.
constexpr uint64_t kFirstPieceBytes = 4096;

int Low(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }
int High(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v >> 32)); }

}  // namespace

int ReportWalkProgress(CarveContext& ctx, uint64_t position) {
  if (!ctx.progressCallback) return 0;
  const uint64_t total = ctx.totalSectors;
  uint64_t percent = 0;
  if (total > 0) {
    const uint64_t p = std::min(position, total);
    percent = p <= UINT64_MAX / 100 ? p * 100 / total : p / (total / 100 == 0 ? 1 : total / 100);
  }
  return ctx.progressCallback(ctx.progressUser, static_cast<int>(std::min<uint64_t>(percent, 100)) + 10,
                                ctx.progressScale, ctx.secondsLeft, Low(position), High(position), Low(total),
                                High(total), Low(ctx.filesFound), High(ctx.filesFound), 0);
}

uint64_t BytesLeftInSource(const CarveContext& ctx) {
  if (!ctx.source || ctx.sectorSize <= 0) return 0;
  const uint64_t total = ctx.source->totalSectors;
  if (ctx.startSector >= total) return 0;
  const uint64_t sectors = total - ctx.startSector;
  const uint64_t ss = static_cast<uint64_t>(ctx.sectorSize);
  return sectors > UINT64_MAX / ss ? UINT64_MAX : sectors * ss;
}

size_t CarveSectorBytes(const CarveContext& ctx) {
  const int ss = ctx.sectorSize;
  return ss > 0 && static_cast<size_t>(ss) <= kWorkBufferBytes ? static_cast<size_t>(ss) : 0;
}

bool FooterQualifies(const uint8_t* data, size_t dataBytes, size_t end, size_t sectorBytes) {
  if (sectorBytes == 0 || end > dataBytes) return false;
  const size_t rest = end % sectorBytes;
  if (rest == 0) return true;
  const size_t next = std::min(dataBytes, end + (sectorBytes - rest));
  for (size_t k = end; k < next; ++k) {
    if (data[k] != 0) return false;
  }
  return true;
}

size_t FirstQualifyingFooter(const uint8_t* data, size_t window, size_t from, const uint8_t* needle,
                             size_t needleBytes, size_t dataBytes, size_t sectorBytes) {
  while (from < window) {
    const uint8_t* hit = FindBytes(window - from, data + from, needle, needleBytes);
    if (!hit) return 0;
    const size_t at = static_cast<size_t>(hit - data);
    const size_t end = at + needleBytes;
    if (FooterQualifies(data, dataBytes, end, sectorBytes)) return end;
    from = at + 1;
  }
  return 0;
}

namespace {

// The first footer that qualifies ends the file.
class FixedFooter final : public FooterStep {
 public:
  FixedFooter(const uint8_t* needle, size_t needleBytes, size_t sectorBytes)
      : needle_(needle), needleBytes_(needleBytes), sectorBytes_(sectorBytes) {}
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, needleBytes_);
    const size_t end = FirstQualifyingFooter(chunk, window, 0, needle_, needleBytes_, chunkBytes, sectorBytes_);
    if (end == 0) return false;
    length = bytesBefore + end;
    return true;
  }

 private:
  const uint8_t* needle_;
  size_t needleBytes_;
  size_t sectorBytes_;
};

}  // namespace

uint64_t FirstQualifyingFooterEnd(CarveContext& ctx, const uint8_t* bytes, size_t length, const uint8_t* needle,
                                  size_t needleBytes, uint64_t limitBytes) {
  const size_t ss = CarveSectorBytes(ctx);
  if (bytes && ss != 0) {
    const size_t n = length < ss ? length : ss;
    const size_t end = FirstQualifyingFooter(bytes, n, 0, needle, needleBytes, n, ss);
    if (end != 0) return end;
  }
  FixedFooter step(needle, needleBytes, ss);
  return SizeWalk(ctx, limitBytes, &step);
}

uint64_t LengthFromDirectory(CarveContext& ctx, const uint8_t* bytes, size_t length, size_t directoryBytes,
                             uint64_t (*endOf)(const ByteView&)) {
  const size_t ss = CarveSectorBytes(ctx);
  if (directoryBytes <= length) {
    const uint64_t end = endOf(ByteView(bytes, length));
    return end != 0 ? end : ss;
  }
  uint8_t* buffer = ctx.workBuffer.get();
  if (!ctx.source || !buffer || ss == 0) return ss;
  int got = 0;
  const int sectors = static_cast<int>(kWorkBufferBytes / ss);
  if (ReadMediumSectors(ctx, sectors, buffer, ctx.startSector, got) != 0 ||
      got != sectors) {
    return ss;
  }
  const uint64_t end = endOf(ByteView(buffer, kWorkBufferBytes));
  return end != 0 ? end : ss;
}

uint64_t SizeWalk(CarveContext& ctx, uint64_t limitBytes, FooterStep* step, BoundaryForm form) {
  const int ss = ctx.sectorSize;
  if (ss <= 0 || static_cast<size_t>(ss) > kWorkBufferBytes) return ss > 0 ? static_cast<uint64_t>(ss) : 0;
  const uint64_t sectorBytes = static_cast<uint64_t>(ss);
  uint64_t length = sectorBytes;  // the header sector
  uint8_t* buffer = ctx.workBuffer.get();
  if (!ctx.source || !buffer) return step ? step->Finish(length) : length;

  const uint64_t start = ctx.startSector;
  const uint64_t mediumEnd = ctx.source->totalSectors;
  uint64_t remaining = limitBytes / sectorBytes;
  // Sectors the medium still holds after the header sector: a walk that
  // reaches the end of the medium ends there, with the last short chunk read.
  const uint64_t available = start < mediumEnd ? mediumEnd - start - 1 : 0;
  remaining = std::min(remaining, available);
  const uint64_t chunkSectors = kWorkBufferBytes / sectorBytes;
  uint64_t done = 0;
  bool lastChunk = false;
  bool unreadable = false;
  while (remaining > 0 && !lastChunk) {
    const uint64_t n = std::min(chunkSectors, remaining);
    // The chunk is read in growing pieces, each tested for a boundary as it
    // arrives: most carved files end a few sectors on, and reading the rest
    // of a 64 KiB chunk that the walk will not use is most of the cost of
    // carving a medium full of small files. The footer steps only look at
    // bytes up to the end of the boundary sector (FooterWindow), so the
    // result is the same as with the whole chunk read at once.
    uint64_t read = 0;
    uint64_t piece = std::min<uint64_t>(n, std::max<uint64_t>(1, kFirstPieceBytes / sectorBytes));
    bool boundary = false;
    uint64_t boundaryOffset = 0;
    bool reported = false;
    ctx.currentSector = start + done;
    while (read < n) {
      const uint64_t want = std::min(piece, n - read);
      int got = 0;
      const int rc = ReadMediumSectors(ctx, static_cast<int>(want), buffer + read * sectorBytes,
                                       start + 1 + done + read, got);
      const uint64_t arrived = got > 0 ? std::min<uint64_t>(static_cast<uint64_t>(got), want) : 0;
      if (rc != 0) {
        lastChunk = true;  // what arrived before the failure still belongs to the walk
        unreadable = true;
      }
      if (!reported) {
        reported = true;
        if (int answer = ReportWalkProgress(ctx, ctx.sectorsDone + done + n)) {
          ctx.callbackResult = answer;
          return step ? step->Finish(length) : length;
        }
      }
      if (arrived > 0) {
        const size_t pieceBytes = static_cast<size_t>(arrived * sectorBytes);
        const uint8_t* piece = buffer + read * sectorBytes;
        size_t from = 0;
        for (;;) {
          uint64_t offset = 0;
          boundary = IsBoundarySector(ctx, pieceBytes - from, piece + from, offset, form);
          if (!boundary) break;
          const size_t at = from + static_cast<size_t>(offset);
          const uint64_t fileOffset = length + read * sectorBytes + at;
          if (!step || !step->PassesOver(piece + at, static_cast<size_t>(sectorBytes), fileOffset)) {
            boundaryOffset = read * sectorBytes + at;
            break;
          }
          // That sector belongs to the file: look on from the next one.
          from = at + static_cast<size_t>(sectorBytes);
          if (from >= pieceBytes) {
            boundary = false;
            break;
          }
        }
      }
      read += arrived;
      if (boundary || lastChunk) break;
      piece = read;  // doubles what has been read
    }
    if (read == 0) break;
    const size_t chunkBytes = static_cast<size_t>(read * sectorBytes);
    const size_t footerEnd = boundary ? static_cast<size_t>(boundaryOffset) : chunkBytes;
    if (step) {
      uint64_t footerLength = 0;
      if (step->Examine(buffer, chunkBytes, footerEnd, length, footerLength)) return footerLength;
    }
    if (boundary) {
      length += boundaryOffset;
      break;
    }
    length += chunkBytes;
    done += read;
    remaining -= read;
  }
  const uint64_t result = step ? step->Finish(length) : length;
  // A walk that an unreadable sector ended has not found the file's end:
  // the file runs on into that sector, and its length takes the sector in,
  // so that a recovery meets the read error and never calls the file whole.
  if (unreadable && result == length) return length + sectorBytes;
  return result;
}

}  // namespace aq
