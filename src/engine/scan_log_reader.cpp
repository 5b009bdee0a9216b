#include "engine/scan_log_reader.h"

#include <vector>

#include "engine/scan_record_layout.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace aq {

int VisitRecordsFile(const std::filesystem::path& recordsFile, const std::function<int(const ScanRecord&)>& visit) {
  File f;
  if (int rc = f.Open(recordsFile, OpenMode::kRead)) return rc;
  constexpr size_t kChunkRecords = 200;
  std::vector<uint8_t> chunk(kChunkRecords * kStoredRecordBytes);
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    if (int rc = f.ReadAt(offset, chunk.data(), chunk.size(), got)) return rc;
    const size_t whole = got / kStoredRecordBytes;
    for (size_t i = 0; i < whole; ++i) {
      ScanRecord r;
      DecodeRecord(chunk.data() + i * kStoredRecordBytes, r);
      // A hole (bytes that never held a record) is passed over, as every
      // other reader of the log passes over it: what the listing shows is
      // what recovery can choose.
      if (!IsStoredRecord(r)) continue;
      if (int answer = visit(r)) return answer;
    }
    if (got < chunk.size()) return kOk;
    offset += got;
  }
}

}  // namespace aq
