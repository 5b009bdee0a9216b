// The walk most length rules share: from the sector after a file's header,
// read the medium 64 KiB at a time until the file's footer, the next file or
// volume metadata, the rule's own limit or the end of the medium. Lengths
// count from the first byte of the header sector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_view.h"
#include "signature/carve_context.h"
#include "signature/signature_catalogue.h"

namespace aq {

// Walk limits of the length rules, in bytes.
inline constexpr uint64_t kLimit64GiB = 68719476736ULL;
inline constexpr uint64_t kLimit6GiB = 6442450944ULL;
inline constexpr uint64_t kLimit4GiB = 4294967296ULL;
inline constexpr uint64_t kLimit2GiB = 2147483648ULL;
inline constexpr uint64_t kLimit1GiB = 1073741824ULL;
inline constexpr uint64_t kLimit256MiB = 268435456ULL;
inline constexpr uint64_t kLimit128MiB = 134217728ULL;
inline constexpr uint64_t kLimit8MiB = 8388608ULL;
// One byte short of 128 MiB: the cap of Office packages and compound documents.
inline constexpr uint64_t kLimitOfficeBytes = 0x7FFFFFFULL;

// What one length rule adds to the walk: a look at each chunk for the file's
// end. A chunk is whole sectors; bytesBefore is the file offset of its first
// byte (the header sector and all earlier chunks). footerEnd bounds where a
// footer may start: a footer that starts after the next file's header (the
// boundary sector found in this chunk) belongs to that file, so only starts
// up to and including footerEnd count; footerEnd is the chunk length when
// the chunk holds no boundary.
class FooterStep {
 public:
  virtual ~FooterStep() = default;
  // True ends the walk with length set to the file's length.
  virtual bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
                       uint64_t& length) = 0;
  // The length once the walk has ended without Examine ending it.
  virtual uint64_t Finish(uint64_t walkLength) { return walkLength; }
  // True when a sector that would end the walk may be part of the file
  // itself (an archive's own member headers): the walk then goes on past it.
  // fileOffset is the sector's offset from the file's first byte.
  virtual bool PassesOver(const uint8_t* sector, size_t bytes, uint64_t fileOffset) {
    (void)sector, (void)bytes, (void)fileOffset;
    return false;
  }
};

// Walks from the sector after the candidate's header sector (all from the
// carving context) for at most limitBytes, stopping at the first boundary of
// the given form, and lets step look at every chunk. Never reads beyond the
// carving source. Reports progress through the context's callback; a
// non-zero answer is stored there and ends the walk.
uint64_t SizeWalk(CarveContext& ctx, uint64_t limitBytes, FooterStep* step, BoundaryForm form = BoundaryForm::kAnyFile);

// The walk without a footer: the length runs to the next boundary.
template <uint64_t kLimitBytes>
uint64_t PlainWalk(CarveContext& ctx, const uint8_t*, size_t) {
  return SizeWalk(ctx, kLimitBytes, nullptr);
}

// The haystack a footer search may look at: bytes whose footer of
// footerBytes would start at or before footerEnd.
inline size_t FooterWindow(size_t chunkBytes, size_t footerEnd, size_t footerBytes) {
  const size_t end = footerEnd + footerBytes;
  return end < footerEnd || end > chunkBytes ? chunkBytes : end;
}

// A footer ending at offset end of data (whole sectors of sectorBytes)
// qualifies when it ends on a sector boundary or only zero bytes follow it
// up to the next one.
bool FooterQualifies(const uint8_t* data, size_t dataBytes, size_t end, size_t sectorBytes);

// The first occurrence of needle in [from, window) of data whose end
// qualifies; its end offset, or 0 when none.
size_t FirstQualifyingFooter(const uint8_t* data, size_t window, size_t from, const uint8_t* needle,
                             size_t needleBytes, size_t dataBytes, size_t sectorBytes);

// The rule of formats that end at a fixed footer (GIF, PNG, RAR): the first
// qualifying footer in the header sector (bytes, length), else the first one
// a walk of at most limitBytes meets. The footer is needle.
uint64_t FirstQualifyingFooterEnd(CarveContext& ctx, const uint8_t* bytes, size_t length, const uint8_t* needle, size_t needleBytes,
                                  uint64_t limitBytes);

// The rule of formats whose length follows from a directory at their start
// (icon, TrueType): endOf reads the directory and answers the end of the
// last piece it names, 0 when it cannot. A directory of directoryBytes that
// is longer than the header sector is read from the medium (64 KiB at the
// start sector); one that does not fit there either, or an answer of 0,
// gives one sector.
uint64_t LengthFromDirectory(CarveContext& ctx, const uint8_t* bytes, size_t length, size_t directoryBytes,
                             uint64_t (*endOf)(const ByteView&));

// Reports a walk's position (sectors of the scan) as the deep scan reports
// its own: percent of the scan's sectors, offset by 10 on the carving
// engine's scale. Answers the callback's answer (0 without a callback).
int ReportWalkProgress(CarveContext& ctx, uint64_t position);

// Bytes of the carving source from the candidate's start sector to its end.
uint64_t BytesLeftInSource(const CarveContext& ctx);

// The context's sector size in bytes (0 when it is not usable).
size_t CarveSectorBytes(const CarveContext& ctx);

}  // namespace aq
