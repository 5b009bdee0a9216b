// TrueType fonts.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {
namespace {

constexpr uint8_t kVersion1[] = {0x00, 0x01, 0x00, 0x00};
constexpr size_t kDirectoryHeaderBytes = 12;
constexpr size_t kTableRecordBytes = 16;

}  // namespace

// The table directory: version 1.0; a non-zero big-endian table count at 4;
// search range, entry selector and range shift (6, 8, 10) non-zero; and
// version 1.0 again right after the table records, where the first table
// (head, hhea or maxp, all versioned 1.0) begins.
FileTypeCode RecogniseTrueType(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasBytes(v, 0, kVersion1)) return kTypeNone;
  const size_t count = Be16(v, 4);
  if (count == 0) return kTypeNone;
  if (Be16(v, 6) == 0 || Be16(v, 8) == 0 || Be16(v, 10) == 0) return kTypeNone;
  const size_t recordsEnd = kDirectoryHeaderBytes + kTableRecordBytes * count;  // at most 1048572
  return HasBytes(v, recordsEnd, kVersion1) ? kTypeTtf : kTypeNone;
}

}  // namespace aq
