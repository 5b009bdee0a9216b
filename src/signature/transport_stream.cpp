// MPEG transport streams of 188-byte packets.
#include "signature/carve_context.h"
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr size_t kPacketBytes = 188;
// Packets that must follow on the grid, read from the medium.
constexpr size_t kConfirmPackets = 22;
constexpr size_t kConfirmBytes = (kConfirmPackets - 1) * kPacketBytes + 1;
// The look-ahead is nominally 4096 bytes of whole sectors.
constexpr int kLookAheadBytes = 4096;

bool SyncOnGrid(const uint8_t* bytes, size_t length) {
  for (size_t off = 0; off < length; off += kPacketBytes) {
    if (bytes[off] != kSyncByte) return false;
  }
  return true;
}

}  // namespace

// A sync byte with a non-null packet header and sync bytes on the 188-byte
// grid through the sector; then 22 packets on the grid in the sectors read
// from the current one. With the continuation flag set, the stream must not
// continue from the previous sector (a sync byte on the grid counted back
// from its end) and the candidate must not start inside a stream already
// carved. A failed read answers no type.
FileTypeCode RecogniseTransportStream(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length < kPacketBytes) return kTypeNone;
  const ByteView v(bytes, length);
  if (v.u8(0) != kSyncByte || (v.u8(1) == 0 && v.u8(2) == 0 && v.u8(3) == 0)) return kTypeNone;
  if (!SyncOnGrid(bytes, length)) return kTypeNone;

  const int ss = ctx.sectorSize;
  if (ss <= 0 || ss > kMaxRecogniserSectorBytes) return kTypeNone;
  int sectors = kLookAheadBytes / ss;
  // Sector sizes that do not divide 4096 evenly would leave the last
  // packets unread; read as many sectors as the 22 packets need.
  if (static_cast<size_t>(sectors) * static_cast<size_t>(ss) < kConfirmBytes) {
    sectors = static_cast<int>((kConfirmBytes + static_cast<size_t>(ss) - 1) / static_cast<size_t>(ss));
  }
  uint8_t* buffer = ctx.readBuffer;
  if (!ReadCarveSectors(ctx, ctx.currentSector, sectors, buffer, sizeof ctx.readBuffer)) return kTypeNone;
  for (size_t k = 0; k < kConfirmPackets; ++k) {
    if (buffer[k * kPacketBytes] != kSyncByte) return kTypeNone;
  }

  if (ctx.tsContinuation) {
    // Sector 0 has no predecessor for a stream to continue from.
    if (ctx.currentSector > 0) {
      if (!ReadCarveSectors(ctx, ctx.currentSector - 1, 1, buffer, sizeof ctx.readBuffer)) return kTypeNone;
      const size_t sectorBytes = static_cast<size_t>(ss);
      for (size_t j = 1; j <= sectorBytes / kPacketBytes; ++j) {
        if (buffer[sectorBytes - kPacketBytes * j] == kSyncByte) return kTypeNone;
      }
    }
    if (TsRangesContain(ctx, ctx.startSector)) return kTypeNone;
  }
  return kTypeTs;
}

namespace {

// Follows the packet grid from the file's first byte: every packet must start
// with the sync byte, and the first that does not ends the stream. Once the
// grid is broken the length can only be the end of the last valid packet,
// so the walk need not go on.
class PacketGrid final : public FooterStep {
 public:
  explicit PacketGrid(uint64_t headerBytes) {
    // The packets that start in the header sector were checked by the recogniser.
    const uint64_t packets = (headerBytes + kPacketBytes - 1) / kPacketBytes;
    validEnd_ = packets * kPacketBytes;
  }
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const uint64_t chunkEnd = bytesBefore + chunkBytes;
    for (uint64_t packet = validEnd_; packet < chunkEnd; packet += kPacketBytes) {
      if (packet < bytesBefore) continue;  // not reached for a grid followed in order
      if (chunk[packet - bytesBefore] != kSyncByte) {
        const uint64_t walked = bytesBefore + footerEnd;
        length = validEnd_ < walked ? validEnd_ : walked;
        return true;
      }
      validEnd_ = packet + kPacketBytes;
    }
    return false;
  }
  uint64_t Finish(uint64_t walkLength) override { return validEnd_ < walkLength ? validEnd_ : walkLength; }

 private:
  uint64_t validEnd_;
};

}  // namespace

// The walk of at most 64 GiB along the packet grid. The sectors measured are
// remembered, so that no sector inside this stream starts another one.
uint64_t TransportStreamEnd(CarveContext& ctx, const uint8_t*, size_t) {
  const size_t ss = CarveSectorBytes(ctx);
  if (ss == 0) return 0;
  PacketGrid step(ss);
  const uint64_t size = SizeWalk(ctx, kLimit64GiB, &step);
  const uint64_t sectors = (size + ss - 1) / ss;
  if (sectors > 0 && ctx.startSector <= UINT64_MAX - (sectors - 1)) {
    ctx.tsRanges.push_back({ctx.startSector, ctx.startSector + sectors - 1});
  }
  return size;
}

}  // namespace aq
