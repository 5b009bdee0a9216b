// libFuzzer target: one NTFS file record. Byte 0 chooses the sector size (and
// with it the record size and update-sequence layout), byte 1 the walk's
// limit; the rest is the record, zero-padded to its size. It goes through the
// update-sequence fixup, the attribute walk and every field reader of
// file_record.h, and each non-resident attribute's run list is decoded and
// placed on a volume.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntfs/data_run.h"
#include "ntfs/file_record.h"
#include "ntfs/ntfs_geometry.h"
#include "platform/byte_view.h"

namespace {

void CheckInside(aq::ByteView part, const uint8_t* base, size_t limit) {
  if (part.size() == 0) return;
  if (part.data() < base || part.data() + part.size() > base + limit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kSectorSizes[] = {512, 1024, 2048, 4096};
  aq::NtfsGeometry g;
  aq::SetRecordLayout(g, kSectorSizes[data[0] & 3]);
  g.sectorsPerCluster = 1 << ((data[0] >> 2) & 7);
  const size_t recordSize = static_cast<size_t>(g.recordSize);
  if (size - 2 > recordSize) return 0;
  std::vector<uint8_t> record(recordSize, 0);
  std::memcpy(record.data(), data + 2, size - 2);

  bool torn = false;
  if (aq::PrepareFileRecord(record, g, &torn) != 0) {
    // The engines still read what they can of a record that failed.
    (void)aq::InferSectorsPerCluster(record, g);
    return 0;
  }
  const aq::ByteView view(record.data(), record.size());
  const aq::FileRecordHeader h = aq::ReadRecordHeader(view);
  // The limits the engines use: bytes in use (capped), the record, or less.
  size_t limit = recordSize;
  switch (data[1] & 3) {
    case 0: limit = std::min<size_t>(h.bytesInUse, recordSize); break;
    case 1: limit = recordSize; break;
    case 2: limit = data[1]; break;
    case 3: limit = std::min<size_t>(recordSize, size_t{data[1]} * 16); break;
  }

  aq::AttributeWalker walker(view, limit);
  aq::Attribute a;
  int steps = 0;
  size_t lastOffset = 0;
  while (walker.Next(a)) {
    // Each step goes forward and stays inside the limit.
    if (steps++ > 0 && a.offset <= lastOffset) std::abort();
    lastOffset = a.offset;
    if (a.offset + a.length > limit || a.bytes.size() != a.length) std::abort();
    CheckInside(a.bytes, record.data(), limit);
    CheckInside(a.Value(), record.data(), limit);
    CheckInside(a.ValueInside(), record.data(), limit);
    (void)a.Name();
    (void)aq::ReadFileName(a);
    (void)aq::DataSizeOfAttribute(a);
    if (a.nonResident) {
      std::vector<aq::DataRun> runs;
      (void)aq::DecodeRunList(a, runs);
      std::vector<aq::RunExtent> extents;
      (void)aq::ResolveRuns(runs, 1u << 20, extents);
      for (const aq::RunExtent& e : extents) {
        if (!e.sparse && (e.lcn + e.length > (1u << 20) || e.lcn + e.length < e.lcn)) std::abort();
      }
    }
  }
  if (walker.end() == aq::WalkEnd::kRunning) std::abort();
  static const uint32_t kTypes[] = {aq::kAttrStandardInformation, aq::kAttrAttributeList, aq::kAttrFileName,
                                    aq::kAttrData, aq::kAttrIndexRoot, aq::kAttrIndexAllocation};
  for (uint32_t type : kTypes) {
    if (auto found = aq::FindAttribute(view, limit, type)) CheckInside(found->bytes, record.data(), limit);
  }
  (void)aq::DataSizeOfRecord(view, limit);
  (void)aq::InferSectorsPerCluster(record, g);
  return 0;
}
