// Compound documents (doc, xls, ppt and other OLE storage files): which
// application wrote one is read from the sector after the header, then from
// the root entry and the names of the first directory sector.
#include <limits>

#include "signature/carve_context.h"
#include "signature/magic.h"
#include "signature/recognisers.h"
#include <unordered_set>
#include "device/sector_source.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kFirstDirectorySectorField = 48;  // 32-bit, in the header

// The first stream data: a word-processing FIB (wIdent A5EC) or a BIFF8
// workbook's BOF record (type 0809, length 16, version 0600).
constexpr uint8_t kWordFib[] = {0xEC, 0xA5};
constexpr uint8_t kBiff8Bof[] = {0x09, 0x08, 0x10, 0x00, 0x00, 0x06};

// Directory entries: 128 bytes, the UTF-16 name first (32 characters), the
// class id at 80.
constexpr size_t kEntryBytes = 128;
constexpr size_t kNameChars = 32;
constexpr size_t kClassIdOffset = 80;

// Class ids as stored (the first three fields little-endian).
constexpr uint8_t kWordClass[] = {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kExcelClass[] = {0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kExcel5Class[] = {0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint8_t kPowerPointClass[] = {0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11,
                                        0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};

struct StreamName {
  const char* name;
  FileTypeCode type;
};
constexpr StreamName kStreamNames[] = {
    {"WordDocument", kTypeDoc},
    {"Workbook", kTypeXls},
    {"PowerPoint Document", kTypePpt},
};

uint16_t AsciiLower16(uint16_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint16_t>(c + 32) : c; }

// True when the entry's UTF-16 name equals name, without regard to ASCII case.
bool EntryNameIs(const ByteView& entry, const char* name) {
  size_t k = 0;
  for (; name[k] != '\0'; ++k) {
    if (k >= kNameChars) return false;
    const auto want = static_cast<uint16_t>(static_cast<unsigned char>(name[k]));
    if (AsciiLower16(entry.le16(2 * k)) != AsciiLower16(want)) return false;
  }
  return k < kNameChars && entry.le16(2 * k) == 0;
}

FileTypeCode TypeFromDirectorySector(const ByteView& dir, size_t sectorBytes) {
  if (HasBytes(dir, kClassIdOffset, kWordClass)) return kTypeDoc;
  if (HasBytes(dir, kClassIdOffset, kExcelClass) || HasBytes(dir, kClassIdOffset, kExcel5Class)) return kTypeXls;
  if (HasBytes(dir, kClassIdOffset, kPowerPointClass)) return kTypePpt;
  for (size_t i = 0; i < sectorBytes / kEntryBytes; ++i) {
    const ByteView entry = dir.sub(i * kEntryBytes, kEntryBytes);
    for (const StreamName& s : kStreamNames) {
      if (EntryNameIs(entry, s.name)) return s.type;
    }
  }
  return kTypeOle;
}

}  // namespace

// Reads the medium. Answers doc, xls or ppt when the application shows, ole
// otherwise and when a read fails.
FileTypeCode RecogniseCompoundDocument(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  const ByteView header(bytes, length);
  if (!HasBytes(header, 0, kMagic)) return kTypeNone;

  uint8_t* buffer = ctx.readBuffer;
  const uint64_t current = ctx.currentSector;
  if (current == std::numeric_limits<uint64_t>::max()) return kTypeOle;
  if (!ReadCarveSectors(ctx, current + 1, 1, buffer, sizeof ctx.readBuffer)) return kTypeOle;
  const size_t sectorBytes = static_cast<size_t>(ctx.sectorSize);
  const ByteView first(buffer, sectorBytes);
  if (HasBytes(first, 0, kWordFib)) return kTypeDoc;
  if (HasBytes(first, 0, kBiff8Bof)) return kTypeXls;

  // A header cut short (resident data) names no directory sector.
  if (!header.has(kFirstDirectorySectorField, 4)) return kTypeOle;
  const uint64_t directory = header.le32(kFirstDirectorySectorField);
  if (directory >= std::numeric_limits<uint64_t>::max() - current) return kTypeOle;
  if (!ReadCarveSectors(ctx, current + directory + 1, 1, buffer, sizeof ctx.readBuffer)) return kTypeOle;
  return TypeFromDirectorySector(ByteView(buffer, sectorBytes), sectorBytes);
}

namespace {

// Header fields of the allocation tables.
constexpr size_t kSectorShiftField = 30;        // 16-bit: 9 (512-byte) or 12 (4096-byte) sectors
constexpr size_t kFatSectorCountField = 44;     // 32-bit
constexpr size_t kFirstDifatSectorField = 68;   // 32-bit
constexpr size_t kMiniFatSectorCountField = 64; // 32-bit
constexpr size_t kDifatSectorCountField = 72;   // 32-bit
constexpr size_t kHeaderDifatOffset = 76;       // 109 FAT sector numbers
constexpr uint32_t kHeaderDifatEntries = 109;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;

// The CompObj stream of a word-processing document saved by a Chinese
// edition, whose name text marks where the document's streams end.
constexpr uint8_t kCompObjHeader[] = {0x01, 0x00, 0xFE, 0xFF, 0x03, 0x0A};
constexpr uint8_t kWordName[] = {'M', 'i', 'c', 'r', 'o', 's', 'o', 'f', 't', ' ', 'O', 'f', 'f',
                                 'i', 'c', 'e', ' ', 'W', 'o', 'r', 'd', ' ', 0xCE, 0xC4, 0xB5, 0xB5};

// Reads document sector n (the header is sector -1) into the work buffer
// and answers a view of it; a failed view when it cannot be read.
ByteView ReadDocumentSector(CarveContext& ctx, uint32_t n, size_t documentSectorBytes) {
  const size_t ss = CarveSectorBytes(ctx);
  uint8_t* buffer = ctx.workBuffer.get();
  if (ss == 0 || !buffer || !ctx.source) return ByteView().sub(1, 1);
  const uint64_t offset = (static_cast<uint64_t>(n) + 1) * documentSectorBytes;
  const uint64_t first = offset / ss;
  const size_t inner = static_cast<size_t>(offset % ss);
  const size_t count = (inner + documentSectorBytes + ss - 1) / ss;
  if (count * ss > kWorkBufferBytes || ctx.startSector > UINT64_MAX - first) return ByteView().sub(1, 1);
  int got = 0;
  if (ReadMediumSectors(ctx, static_cast<int>(count), buffer, ctx.startSector + first, got) != 0 ||
      static_cast<size_t>(got) != count) {
    return ByteView().sub(1, 1);
  }
  return ByteView(buffer + inner, documentSectorBytes);
}

// The length the allocation table gives: up to the last sector its last FAT
// sector marks as used, plus the header. 0 when a check or a read fails.
uint64_t LengthFromAllocationTable(CarveContext& ctx, const ByteView& header) {
  const uint32_t shift = header.le16(kSectorShiftField);
  if (shift != 9 && shift != 12) return 0;
  const uint32_t fatSectors = header.le32(kFatSectorCountField);
  const uint32_t miniFatSectors = header.le32(kMiniFatSectorCountField);
  const uint32_t difatSectors = header.le32(kDifatSectorCountField);
  if (header.failed()) return 0;
  const uint64_t capacity = (uint64_t{0xFFFFFFFA} >> (shift - 2)) + 1;
  const size_t documentSectorBytes = size_t{1} << shift;
  const uint32_t entriesPerSector = static_cast<uint32_t>(documentSectorBytes / 4);
  const uint32_t difatEntriesPerSector = entriesPerSector - 1;  // the last names the next DIFAT sector
  if (fatSectors == 0 || capacity < fatSectors || capacity < miniFatSectors) return 0;
  if (capacity / difatEntriesPerSector + 1 < difatSectors) return 0;
  if (difatSectors != 0 && fatSectors <= 108) return 0;

  uint32_t lastFatSector = 0;
  if (difatSectors == 0) {
    if (fatSectors > kHeaderDifatEntries) return 0;
    lastFatSector = header.le32(kHeaderDifatOffset + 4 * size_t{fatSectors - 1});
    if (header.failed()) return 0;
  } else {
    // The DIFAT chain; a chain that comes back to a sector is corrupt.
    std::unordered_set<uint32_t> visited;
    uint32_t next = header.le32(kFirstDifatSectorField);
    for (uint32_t i = 1;; ++i) {
      if (next >= kMaxRegularSector || !visited.insert(next).second) return 0;
      const ByteView difat = ReadDocumentSector(ctx, next, documentSectorBytes);
      if (difat.failed()) return 0;
      if (i == difatSectors) {
        const uint32_t rest = (fatSectors - kHeaderDifatEntries) % difatEntriesPerSector;
        const uint32_t index = rest == 0 ? difatEntriesPerSector - 1 : rest - 1;
        lastFatSector = difat.le32(4 * size_t{index});
        break;
      }
      next = difat.le32(4 * size_t{difatEntriesPerSector});
    }
  }
  if (lastFatSector >= kMaxRegularSector) return 0;
  const ByteView fat = ReadDocumentSector(ctx, lastFatSector, documentSectorBytes);
  if (fat.failed()) return 0;
  // Free entries at the end of the last FAT sector lie past the document;
  // every entry of the sector counts, whatever the document's sector size.
  uint32_t trailingFree = 0;
  while (trailingFree < entriesPerSector &&
         fat.le32(4 * size_t{entriesPerSector - 1 - trailingFree}) == kFreeSector) {
    ++trailingFree;
  }
  const uint64_t sectors = uint64_t{fatSectors} * entriesPerSector + 1 - trailingFree;
  const uint64_t length = sectors * documentSectorBytes;
  return length < kLimitOfficeBytes ? length : kLimitOfficeBytes;
}

// Without a usable allocation table: the walk ends after the CompObj text
// of a word-processing document, rounded up to a whole sector.
class CompObjFooter final : public FooterStep {
 public:
  explicit CompObjFooter(uint64_t sectorBytes) : sectorBytes_(sectorBytes) {}
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kWordName);
    if (!FindBytes(window, chunk, kCompObjHeader, sizeof kCompObjHeader)) return false;
    const uint8_t* hit = FindBytes(window, chunk, kWordName, sizeof kWordName);
    if (!hit) return false;
    const uint64_t ss = sectorBytes_;
    const uint64_t end = bytesBefore + static_cast<uint64_t>(hit - chunk) + sizeof kWordName;
    length = (end + ss - 1) / ss * ss;
    return true;
  }

 private:
  uint64_t sectorBytes_;
};

}  // namespace

// The allocation table's extent, at most 0x7FFFFFF bytes; when the table
// cannot be used, the walk of at most 0x7FFFFFF bytes.
uint64_t CompoundDocumentEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  if (const uint64_t size = LengthFromAllocationTable(ctx, ByteView(bytes, length))) return size;
  CompObjFooter step(CarveSectorBytes(ctx));
  return SizeWalk(ctx, kLimitOfficeBytes, &step);
}

}  // namespace aq
