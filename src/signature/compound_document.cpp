// Compound documents (doc, xls, ppt and other OLE storage files): which
// application wrote one is read from the sector after the header, then from
// the root entry and the names of the first directory sector.
#include <limits>

#include "signature/carve_state.h"
#include "signature/magic.h"
#include "signature/recognisers.h"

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
FileTypeCode RecogniseCompoundDocument(const uint8_t* bytes, size_t length) {
  if (!bytes || length < sizeof kMagic) return kTypeNone;
  const ByteView header(bytes, length);
  if (!HasBytes(header, 0, kMagic)) return kTypeNone;

  CarveState& state = TheCarveState();
  uint8_t* buffer = state.readBuffer;
  const uint64_t current = state.currentSector;
  if (current == std::numeric_limits<uint64_t>::max()) return kTypeOle;
  if (!ReadCarveSectors(state, current + 1, 1, buffer, sizeof state.readBuffer)) return kTypeOle;
  const size_t sectorBytes = static_cast<size_t>(state.sectorSize);
  const ByteView first(buffer, sectorBytes);
  if (HasBytes(first, 0, kWordFib)) return kTypeDoc;
  if (HasBytes(first, 0, kBiff8Bof)) return kTypeXls;

  // A header cut short (resident data) names no directory sector.
  if (!header.has(kFirstDirectorySectorField, 4)) return kTypeOle;
  const uint64_t directory = header.le32(kFirstDirectorySectorField);
  if (directory >= std::numeric_limits<uint64_t>::max() - current) return kTypeOle;
  if (!ReadCarveSectors(state, current + directory + 1, 1, buffer, sizeof state.readBuffer)) return kTypeOle;
  return TypeFromDirectorySector(ByteView(buffer, sectorBytes), sectorBytes);
}

}  // namespace aq
