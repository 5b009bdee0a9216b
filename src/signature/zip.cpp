// Plain ZIP archives: any local file header. The ZIP-package rows stand
// before this one, so Office packages never reach it.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/byte_search.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/carve_context.h"
#include "signature/carved_bytes.h"

namespace aq {

FileTypeCode RecogniseZip(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 48) return kTypeNone;
  return HasText(ByteView(bytes, length), 0, "PK\x03\x04") ? kTypeZip : kTypeNone;
}

namespace {

constexpr uint8_t kEndOfCentralDirectory[] = {'P', 'K', 0x05, 0x06};
// The record's fixed part; an archive comment after it is not counted.
constexpr uint64_t kEndRecordBytes = 22;

bool StartsWith(const uint8_t* sector, size_t bytes, uint8_t third, uint8_t fourth) {
  return bytes >= 4 && sector[0] == 'P' && sector[1] == 'K' && sector[2] == third && sector[3] == fourth;
}

// How an end record at file offset `at` fits the archive carved from its
// start: its central directory (offset and size, both counted from the
// archive's first byte) must end exactly where the record begins. An archive
// cut out from one of its own member headers, or one that swallowed the
// next archive, has its end record elsewhere.
enum class EndFit { kFits, kMisfits, kUnknown };
EndFit FitOfEndRecord(const uint8_t* record, size_t bytes, uint64_t at) {
  if (bytes < kEndRecordBytes) return EndFit::kUnknown;
  const ByteView v(record, bytes);
  const uint32_t size = v.le32(12), offset = v.le32(16);
  // ZIP64 archives keep the real values elsewhere.
  if (size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) return EndFit::kUnknown;
  return uint64_t{size} + offset == at ? EndFit::kFits : EndFit::kMisfits;
}

// The end-of-central-directory record that fits the archive ends it. The
// archive's own member headers and central directory may start sectors:
// they do not end the walk, so an archive is no longer cut at the first
// member that happens to lie on a sector boundary. When no end record fits
// (a damaged archive, or one carved from a member of another), the archive
// ends at the first header it walked past, or else at the first end record:
// it never takes in the archives that follow it.
class ZipFooter final : public FooterStep {
 public:
  bool Examine(const uint8_t* chunk, size_t chunkBytes, size_t footerEnd, uint64_t bytesBefore,
               uint64_t& length) override {
    const size_t window = FooterWindow(chunkBytes, footerEnd, sizeof kEndOfCentralDirectory);
    const uint8_t* first = nullptr;
    size_t searched = window;
    while (searched > 0) {
      const uint8_t* hit = FindBytesLast(searched, chunk, kEndOfCentralDirectory, sizeof kEndOfCentralDirectory);
      if (!hit) break;
      const size_t at = static_cast<size_t>(hit - chunk);
      if (FitOfEndRecord(hit, chunkBytes - at, bytesBefore + at) != EndFit::kMisfits) {
        length = bytesBefore + at + kEndRecordBytes;
        return true;
      }
      first = hit;
      searched = at;
    }
    if (!first) return false;
    length = bytesBefore + static_cast<uint64_t>(first - chunk) + kEndRecordBytes;
    if (passed_ && firstPassed_ < length) length = firstPassed_;
    return true;
  }
  uint64_t Finish(uint64_t walkLength) override {
    return passed_ && firstPassed_ < walkLength ? firstPassed_ : walkLength;
  }
  bool PassesOver(const uint8_t* sector, size_t bytes, uint64_t fileOffset) override {
    if (!StartsWith(sector, bytes, 0x03, 0x04) && !StartsWith(sector, bytes, 0x01, 0x02)) return false;
    if (!passed_) {
      passed_ = true;
      firstPassed_ = fileOffset;
    }
    return true;
  }

 private:
  bool passed_ = false;
  uint64_t firstPassed_ = 0;
};

// The archive's comment belongs to it: the end record found before end
// states its length (16-bit at 20), and a comment the medium holds is
// counted after the record's fixed part.
uint64_t WithComment(CarveContext& ctx, uint64_t end, uint64_t limit) {
  if (end < kEndRecordBytes || WalkStopped(ctx)) return end;
  CarvedBytes file(ctx, limit);
  uint32_t comment = 0;
  if (end > file.limit() || !file.Has(end - kEndRecordBytes, kEndOfCentralDirectory, sizeof kEndOfCentralDirectory) ||
      !file.Le16(end - 2, comment)) {
    return end;
  }
  return comment <= file.limit() - end ? end + comment : end;
}

uint64_t ZipWalk(CarveContext& ctx, const uint8_t* bytes, size_t length, uint64_t limit) {
  // An archive smaller than a sector ends inside its header sector.
  const size_t ss = CarveSectorBytes(ctx);
  if (bytes && ss != 0) {
    const size_t n = length < ss ? length : ss;
    if (const uint8_t* hit = FindBytesLast(n, bytes, kEndOfCentralDirectory, sizeof kEndOfCentralDirectory)) {
      return WithComment(ctx, static_cast<uint64_t>(hit - bytes) + kEndRecordBytes, limit);
    }
  }
  ZipFooter step;
  return WithComment(ctx, SizeWalk(ctx, limit, &step), limit);
}

}  // namespace

// Plain archives: the walk of at most 4 GiB up to the end record.
uint64_t ZipEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  return ZipWalk(ctx, bytes, length, kLimit4GiB);
}

// Office packages are ZIP archives too, walked for at most 0x7FFFFFF bytes.
uint64_t ZipPackageEnd(CarveContext& ctx, const uint8_t* bytes, size_t length) {
  return ZipWalk(ctx, bytes, length, kLimitOfficeBytes);
}

}  // namespace aq
