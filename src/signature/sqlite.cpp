// SQLite 3 databases.
#include "signature/magic.h"
#include "signature/recognisers.h"

namespace aq {

// The 16-byte header string, its terminating zero included.
FileTypeCode RecogniseSqlite(CarveContext&, const uint8_t* bytes, size_t length) {
  if (!bytes || length < 16) return kTypeNone;
  return ByteView(bytes, length).equals(0, "SQLite format 3", 16) ? kTypeDb : kTypeNone;
}

}  // namespace aq
