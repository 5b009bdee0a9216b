// Plain ZIP archives: any local file header. The ZIP-package rows stand
// before this one, so Office packages never reach it.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"

namespace aq {

FileTypeCode RecogniseZip(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 48) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "PK\x03\x04") ? kTypeZip : kTypeNone;
}

namespace {

constexpr uint8_t kEndOfCentralDirectory[] = {'P', 'K', 0x05, 0x06};
// The record's fixed part; an archive comment after it is not counted.
constexpr uint64_t kEndRecordBytes = 22;

// The last end-of-central-directory record before the next file ends the
// archive.
class ZipFooter final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kEndOfCentralDirectory);
    const uint8_t* hit = FindBytesLast(window, chunk, kEndOfCentralDirectory, sizeof kEndOfCentralDirectory);
    if (!hit) return false;
    length = bytesBefore + static_cast<uint64_t>(hit - chunk) + kEndRecordBytes;
    return true;
  }
};

uint64_t ZipWalk(const uint8_t* bytes, size_t length, uint64_t limit) {
  // An archive smaller than a sector ends inside its header sector.
  const size_t ss = CarveSectorBytes();
  if (bytes && ss != 0) {
    const size_t n = length < ss ? length : ss;
    if (const uint8_t* hit = FindBytesLast(n, bytes, kEndOfCentralDirectory, sizeof kEndOfCentralDirectory)) {
      return static_cast<uint64_t>(hit - bytes) + kEndRecordBytes;
    }
  }
  ZipFooter step;
  return SizeWalk(limit, &step);
}

}  // namespace

// Plain archives: the walk of at most 4 GiB up to the end record.
uint64_t ZipEnd(const uint8_t* bytes, size_t length) { return ZipWalk(bytes, length, kLimit4GiB); }

// Office packages are ZIP archives too, walked for at most 0x7FFFFFF bytes.
uint64_t ZipPackageEnd(const uint8_t* bytes, size_t length) { return ZipWalk(bytes, length, kLimitOfficeBytes); }

}  // namespace aq
