// Windows icons.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "device/sector_source.h"
#include "signature/carve_context.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {
namespace {

constexpr uint8_t kIconDirectory[] = {0x00, 0x00, 0x01, 0x00};  // reserved 0, type 1
constexpr size_t kDirectoryHeaderBytes = 6;
constexpr size_t kEntryBytes = 16;

}  // namespace

// An icon directory with a non-zero image count whose entries all fit in the
// bytes given, each with its reserved byte 3 zero, and whose images follow
// the directory back to back: the first at 6 + 16 x count, each next one at
// the previous offset + size (entry offset 12, size at 8).
FileTypeCode RecogniseIcon(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  const ByteView v(bytes, length);
  if (!HasBytes(v, 0, kIconDirectory)) return kTypeNone;
  const size_t count = v.le16(4);
  if (count == 0) return kTypeNone;
  const size_t directoryEnd = kDirectoryHeaderBytes + kEntryBytes * count;  // at most 1048566
  if (directoryEnd > length) return kTypeNone;
  uint64_t expectedOffset = directoryEnd;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kDirectoryHeaderBytes + kEntryBytes * i;
    if (v.u8(entry + 3) != 0) return kTypeNone;
    if (v.le32(entry + 12) != expectedOffset) return kTypeNone;
    expectedOffset += v.le32(entry + 8);
  }
  return kTypeIco;
}

namespace {

// The end of the last image the directory names, or 0 when the directory
// does not fit in the bytes given.
uint64_t EndOfLastImage(const ByteView& v) {
  const size_t count = v.le16(4);
  if (v.failed() || count == 0) return 0;
  const size_t last = kDirectoryHeaderBytes + kEntryBytes * (count - 1);
  if (!v.has(last, kEntryBytes)) return 0;
  return uint64_t{v.le32(last + 12)} + v.le32(last + 8);
}

}  // namespace

// The last directory entry's image offset plus its size. A directory longer
// than the header sector is read from the medium (64 KiB at the start
// sector); one that does not fit there either gives one sector.
uint64_t IconHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  const size_t ss = CarveSectorBytes(ctx);
  const ByteView header(bytes, length);
  const size_t count = header.le16(4);
  if (header.failed() || count == 0) return ss;
  return LengthFromDirectory(ctx, bytes, length, kDirectoryHeaderBytes + kEntryBytes * count, EndOfLastImage);
}

}  // namespace aq
