// Office Open XML packages (docx, xlsx, pptx and their kin): ZIP archives
// told apart by the names of their first members.
#include <algorithm>
#include <cstring>

#include "signature/byte_search.h"
#include "signature/carve_context.h"
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr int kLookAheadSectors = 20;
constexpr int kSectorsPerRead = 4;
constexpr size_t kCarryBytes = 4;  // a signature may straddle two reads
constexpr size_t kLocalNameOffset = 30;
constexpr size_t kCentralNameOffset = 46;
constexpr uint8_t kPk[] = {'P', 'K'};
constexpr uint8_t kEndOfCentralDirectory[] = {'P', 'K', 0x05, 0x06};

bool NameStarts(const uint8_t* name, size_t left, const char* prefix, size_t need) {
  if (left < need) return false;
  for (size_t k = 0; prefix[k] != '\0'; ++k) {
    uint8_t c = name[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    if (c != static_cast<uint8_t>(prefix[k])) return false;
  }
  return true;
}

// "word..." (5 bytes left at least), "ppt..." (4), "xl..." (3).
FileTypeCode ClassifyName(const uint8_t* data, size_t size, size_t nameAt) {
  if (nameAt >= size) return kTypeNone;
  const uint8_t* name = data + nameAt;
  const size_t left = size - nameAt;
  if (NameStarts(name, left, "word", 5)) return kTypeDocx;
  if (NameStarts(name, left, "ppt", 4)) return kTypePptx;
  if (NameStarts(name, left, "xl", 3)) return kTypeXlsx;
  return kTypeNone;
}

// The first member name, in order of position, of a local or central header
// lying before the first end-of-central-directory record of data.
FileTypeCode ClassifyMembers(const uint8_t* data, size_t size) {
  const uint8_t* end = FindBytes(size, data, kEndOfCentralDirectory, sizeof kEndOfCentralDirectory);
  const size_t limit = end ? static_cast<size_t>(end - data) : size;
  size_t pos = 0;
  while (pos < limit) {
    const uint8_t* hit = FindBytes(limit - pos, data + pos, kPk, sizeof kPk);
    if (!hit) break;
    const size_t at = static_cast<size_t>(hit - data);
    if (at + 4 <= size) {
      FileTypeCode type = kTypeNone;
      if (hit[2] == 0x03 && hit[3] == 0x04) type = ClassifyName(data, size, at + kLocalNameOffset);
      if (hit[2] == 0x01 && hit[3] == 0x02) type = ClassifyName(data, size, at + kCentralNameOffset);
      if (type != kTypeNone) return type;
    }
    pos = at + 1;
  }
  return kTypeNone;
}

}  // namespace

// Reads the medium. A sector that starts a ZIP archive (or carries the
// package's content-types member name right after a local header) is looked
// at through the 20 sectors from the current one, 4 at a time.
FileTypeCode RecogniseZipPackage(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 31) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasText(v, 0, "PK\x03\x04") && !HasText(v, 31, "[Content_Types].xml")) return kTypeNone;

  uint8_t* buffer = ctx.readBuffer;
  const size_t capacity = sizeof ctx.readBuffer - kCarryBytes;
  if (!ctx.source) return kTypeNone;
  const uint64_t mediumEnd = ctx.source->totalSectors;
  size_t carried = 0;
  for (int done = 0; done < kLookAheadSectors; done += kSectorsPerRead) {
    const uint64_t sector = ctx.currentSector + static_cast<uint64_t>(done);
    // A package in the last sectors of the medium is read as far as the
    // medium goes, rather than taken for a plain archive.
    if (sector < ctx.currentSector || sector >= mediumEnd) return kTypeNone;
    const int count = static_cast<int>(std::min<uint64_t>(kSectorsPerRead, mediumEnd - sector));
    if (!ReadCarveSectors(ctx, sector, count, buffer + kCarryBytes, capacity)) return kTypeNone;
    const size_t readBytes = static_cast<size_t>(count) * static_cast<size_t>(ctx.sectorSize);
    const uint8_t* data = buffer + kCarryBytes - carried;
    const FileTypeCode type = ClassifyMembers(data, carried + readBytes);
    if (type != kTypeNone) return type;
    // Keep the last bytes read in front of the next read.
    std::memmove(buffer, buffer + readBytes, kCarryBytes);
    carried = kCarryBytes;
  }
  return kTypeNone;
}

}  // namespace aq
