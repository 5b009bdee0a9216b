// TrueType fonts.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "device/sector_source.h"
#include "signature/carve_context.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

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
FileTypeCode RecogniseTrueType(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasBytes(v, 0, kVersion1)) return kTypeNone;
  const size_t count = Be16(v, 4);
  if (count == 0) return kTypeNone;
  if (Be16(v, 6) == 0 || Be16(v, 8) == 0 || Be16(v, 10) == 0) return kTypeNone;
  const size_t recordsEnd = kDirectoryHeaderBytes + kTableRecordBytes * count;  // at most 1048572
  return HasBytes(v, recordsEnd, kVersion1) ? kTypeTtf : kTypeNone;
}

namespace {

// The furthest end of any table the directory lists, or 0 when the
// directory does not fit in the bytes given.
uint64_t EndOfLastTable(const ByteView& v) {
  const size_t count = Be16(v, 4);
  if (v.failed() || count == 0 || !v.has(kDirectoryHeaderBytes, kTableRecordBytes * count)) return 0;
  uint64_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t record = kDirectoryHeaderBytes + kTableRecordBytes * i;
    const uint64_t tableEnd = uint64_t{Be32(v, record + 8)} + Be32(v, record + 12);
    if (tableEnd > end) end = tableEnd;
  }
  return end;
}

}  // namespace

// The furthest table end. A directory longer than the header sector is read
// from the medium (64 KiB at the start sector); one that does not fit there
// either gives one sector.
uint64_t TrueTypeHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  const size_t ss = CarveSectorBytes(ctx);
  const ByteView header(bytes, length);
  const size_t count = Be16(header, 4);
  if (header.failed() || count == 0) return ss;
  return LengthFromDirectory(ctx, bytes, length, kDirectoryHeaderBytes + kTableRecordBytes * count, EndOfLastTable);
}

}  // namespace aq
