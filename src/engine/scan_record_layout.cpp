#include "engine/scan_record_layout.h"

#include <bit>
#include <cstring>

namespace aq {
namespace {

// Stored numbers are little-endian; on a little-endian host a field's bytes
// are its value.
static_assert(std::endian::native == std::endian::little, "scan logs are little-endian");

template <typename T>
void Put(uint8_t* out, size_t offset, const T& value) {
  std::memcpy(out + offset, &value, sizeof value);
}

template <typename T>
void Get(const uint8_t* bytes, size_t offset, T& value) {
  std::memcpy(&value, bytes + offset, sizeof value);
}

}  // namespace

#define AQ_RECORD_FIELDS(X)                                                                                    \
  X(driveLetter) X(source) X(isFolder) X(deleted) X(contentOk) X(recordIndex) X(id) X(clusterBytes) X(created) \
      X(accessed) X(modified) X(size) X(dataStartSector) X(entrySector) X(volumeStartSector) X(name)

// Each field has the same type in both records, so a field is copied by its
// stored offset and its own size.
#define AQ_SAME_TYPE(f) static_assert(sizeof(ScanRecord::f) == sizeof(StoredScanRecord::f));
AQ_RECORD_FIELDS(AQ_SAME_TYPE)
#undef AQ_SAME_TYPE

void EncodeRecord(const ScanRecord& r, uint8_t* out) {
#define AQ_PUT(f) Put(out, offsetof(StoredScanRecord, f), r.f);
  AQ_RECORD_FIELDS(AQ_PUT)
#undef AQ_PUT
}

void DecodeRecord(const uint8_t* bytes, ScanRecord& out) {
#define AQ_GET(f) Get(bytes, offsetof(StoredScanRecord, f), out.f);
  AQ_RECORD_FIELDS(AQ_GET)
#undef AQ_GET
  out.name[sizeof out.name - 1] = 0;
}

#undef AQ_RECORD_FIELDS

void EncodeDirInfo(const DirInfoRecord& d, uint8_t* out) {
  Put(out, offsetof(StoredDirInfoRecord, id), d.id);
  Put(out, offsetof(StoredDirInfoRecord, recordIndex), d.recordIndex);
  Put(out, offsetof(StoredDirInfoRecord, name), d.name);
}

void DecodeDirInfo(const uint8_t* bytes, DirInfoRecord& out) {
  Get(bytes, offsetof(StoredDirInfoRecord, id), out.id);
  Get(bytes, offsetof(StoredDirInfoRecord, recordIndex), out.recordIndex);
  Get(bytes, offsetof(StoredDirInfoRecord, name), out.name);
  out.name[sizeof out.name - 1] = 0;
}

}  // namespace aq
