// SQLite 3 databases.
#include "signature/magic.h"
#include "signature/recognisers.h"
#include "signature/carved_bytes.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/structure_walks.h"

namespace aq {

// The 16-byte header string, its terminating zero included.
FileTypeCode RecogniseSqlite(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  return ByteView(bytes, length).equals(0, "SQLite format 3", 16) ? kTypeDb : kTypeNone;
}

}  // namespace aq

namespace aq {
namespace {

constexpr uint64_t kPageSizeField = 16;      // 16-bit big-endian; 1 stands for 65536
constexpr uint64_t kChangeCounter = 24;      // 32-bit
constexpr uint64_t kPageCount = 28;          // 32-bit, the database's size in pages
constexpr uint64_t kVersionValidFor = 92;    // 32-bit: the change counter the page count belongs to

}  // namespace

// The page size times the page count, when the page count is current: the
// change counter it was written with matches the header's.
uint64_t SqliteStructureEnd(CarvedBytes& file) {
  uint32_t pageSize = 0, changes = 0, pages = 0, validFor = 0;
  if (!file.Has(0, "SQLite format 3", 16) || !file.Be16(kPageSizeField, pageSize) ||
      !file.Be32(kChangeCounter, changes) || !file.Be32(kPageCount, pages) || !file.Be32(kVersionValidFor, validFor)) {
    return 0;
  }
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || pages == 0 || changes != validFor) return 0;
  const uint64_t size = uint64_t{pageSize} * pages;
  return size <= file.limit() ? size : 0;
}

// The header's page count when it is current; else the walk of at most 4 GiB.
uint64_t SqliteEnd(CarveContext& ctx, const uint8_t*, size_t) {
  {
    CarvedBytes file(ctx, kLimit4GiB);
    if (const uint64_t end = SqliteStructureEnd(file)) return end;
  }
  if (WalkStopped(ctx)) return CarveSectorBytes(ctx);
  return SizeWalk(ctx, kLimit4GiB, nullptr);
}

}  // namespace aq
