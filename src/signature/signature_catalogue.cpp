#include "signature/signature_catalogue.h"

#include "engine/fat_entry_checks.h"
#include "platform/byte_view.h"
#include "signature/byte_search.h"
#include "signature/carve_context.h"
#include "signature/magic.h"
#include "signature/signature_table.h"

namespace aq {
namespace {

constexpr size_t kMinimumMetadataSector = 32;
constexpr uint8_t kUtf16Ntfs[] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
constexpr uint8_t kUtf16Sta[] = {'$', 0, 'S', 0, 'T', 0, 'A', 0};

// OEM names that Windows formatters write into boot sectors.
constexpr const char* kBootOemNames[] = {"MSDOS5.0", "MSWIN4.0", "MSWIN4.1", "NTFS    ", "EXFAT   "};

}  // namespace

bool MatchesExtension(CarveContext& ctx, const uint8_t* sector, size_t length, std::string_view extension,
                      SectorSource& source, int sectorSize, uint64_t sectorNumber) {
  // Only the catalogue's own rows check content by extension: the rows past
  // them add carving starts, and text files found by name stay unchecked.
  const int row = FirstRowWithExtension(extension);
  if (row < 0 || static_cast<size_t>(row) >= kCatalogueRowCount) return true;
  ctx.sectorSize = sectorSize;
  ctx.source = &source;
  ctx.startSector = sectorNumber;
  ctx.currentSector = sectorNumber;
  ctx.tsContinuation = false;
  const SignatureRow& r = SignatureTable[row];
  if (!r.recogniser) return false;
  // A content check is not a measurement: an MTS file is judged the same
  // whether or not one is being carved at the moment.
  const bool measuring = ctx.mtsMeasuring;
  ctx.mtsMeasuring = false;
  const FileTypeCode type = r.recogniser(ctx, sector, length);
  ctx.mtsMeasuring = measuring;
  return type == r.type;
}

bool IsBoundarySector(CarveContext& ctx, size_t chunkBytes, const uint8_t* chunk, uint64_t& length,
                      BoundaryForm form) {
  if (!chunk || ctx.sectorSize <= 0) return false;
  const size_t ss = static_cast<size_t>(ctx.sectorSize);
  const size_t sectors = chunkBytes / ss;
  for (size_t i = 0; i < sectors; ++i) {
    ctx.currentSector += 1;
    const uint8_t* sector = chunk + i * ss;
    const FileTypeCode type = RecogniseSector(ctx, sector, ss, nullptr, RecogniseFor::kBoundary);
    const bool claimed = type != kTypeNone && !(form == BoundaryForm::kMpegStream && type == kTypeMpeg);
    if (claimed || IsVolumeMetadataSector(sector, ss)) {
      length += static_cast<uint64_t>(i) * ss;
      return true;
    }
  }
  return false;
}

bool IsVolumeMetadataSector(const uint8_t* sector, size_t length) {
  if (!sector || length < kMinimumMetadataSector) return false;
  const ByteView v(sector, length);
  if (HasText(v, 0, "FILE") || HasText(v, 0, "INDX")) return true;
  if (HasText(v, 0, "RSTR") && FindBytes(length, sector, kUtf16Ntfs, sizeof kUtf16Ntfs)) return true;
  if (HasBytes(v, 0, kUtf16Sta)) return true;
  if (v.u8(0) == 0xEB && v.u8(2) == 0x90) {
    for (const char* oem : kBootOemNames) {
      if (v.equals(3, oem, 8)) return true;
    }
  }
  return IsDirectoryBlock(std::span<const uint8_t>(sector, length));
}

}  // namespace aq
