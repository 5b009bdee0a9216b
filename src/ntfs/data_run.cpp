/*
 * Decodes a non-resident attribute's mapping pairs into DataRun entries, joins the runs of later
 * extents onto an existing list, and places a run list on the volume as absolute cluster extents.
 * DecodeRunList fills the list, AppendExtentRuns extends it, and ResolveRuns turns the relative
 * offsets into lcn/vcn ranges.
 */
#include "ntfs/data_run.h"

#include "ntfs/file_record.h"
#include "platform/errors.h"

namespace aq {

bool DecodeRunList(ByteView attribute, uint16_t runListOffset, std::vector<DataRun>& out) {
  const size_t len = attribute.size();
  size_t pos = runListOffset;
  while (pos < len) {
    const uint8_t header = attribute.u8(pos);
    if (header == 0) return true;
    // The low nibble is the size of the length field and the high nibble the size of the offset
    // field. For example, header 0x21 means 1 length byte followed by 2 offset bytes.
    const size_t lengthBytes = header & 0x0F;
    const size_t offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 7 || offsetBytes > 7) return false;
    if (!attribute.has(pos + 1, lengthBytes + offsetBytes)) return false;
    uint64_t length = 0;
    for (size_t i = 0; i < lengthBytes; ++i) length |= static_cast<uint64_t>(attribute.u8(pos + 1 + i)) << (8 * i);
    if (length == 0) return false;
    uint64_t raw = 0;
    for (size_t i = 0; i < offsetBytes; ++i) {
      raw |= static_cast<uint64_t>(attribute.u8(pos + 1 + lengthBytes + i)) << (8 * i);
    }
    int64_t offset = 0;
    if (offsetBytes > 0) {
      // Sign-extend from the top bit of the last byte.
      const unsigned bits = static_cast<unsigned>(8 * offsetBytes);
      // Example: with 1 offset byte, raw 0xF0 has bit 7 set, so it becomes all ones above bit 8
      // and reads as -16.
      if (raw & (uint64_t{1} << (bits - 1))) raw |= ~uint64_t{0} << bits;
      offset = static_cast<int64_t>(raw);
    }
    out.push_back(DataRun{length, offset, offsetBytes == 0});
    pos += 1 + lengthBytes + offsetBytes;
  }
  // The attribute ended without the 0 terminator.
  return false;
}

bool DecodeRunList(const Attribute& attr, std::vector<DataRun>& out) {
  if (!attr.nonResident) return false;
  return DecodeRunList(attr.bytes, attr.runListOffset, out);
}

bool AppendExtentRuns(std::vector<DataRun>& list, const std::vector<DataRun>& extent) {
  // This sum is the start of the list's last real run, because sparse runs add 0.
  int64_t position = 0;
  for (const DataRun& r : list) {
    if (__builtin_add_overflow(position, r.offsetClusters, &position)) return false;
  }
  std::vector<DataRun> rebased = extent;
  for (DataRun& r : rebased) {
    if (r.sparse) continue;
    if (__builtin_sub_overflow(r.offsetClusters, position, &r.offsetClusters)) return false;
    // Only the first real run is rebased; the runs after it stay relative to it.
    break;
  }
  list.insert(list.end(), rebased.begin(), rebased.end());
  return true;
}

int ResolveRuns(const std::vector<DataRun>& runs, uint64_t volumeClusters, std::vector<RunExtent>& out) {
  out.clear();
  int64_t lcn = 0;
  uint64_t vcn = 0;
  for (const DataRun& r : runs) {
    if (__builtin_add_overflow(lcn, r.offsetClusters, &lcn)) return kErrInvalidParameter;
    RunExtent e{vcn, 0, r.lengthClusters, r.sparse};
    if (!r.sparse) {
      if (lcn < 0) return kErrInvalidParameter;
      const uint64_t start = static_cast<uint64_t>(lcn);
      // Written as a subtraction so that start + length cannot overflow.
      if (start >= volumeClusters || r.lengthClusters > volumeClusters - start) return kErrInvalidParameter;
      e.lcn = start;
    }
    if (__builtin_add_overflow(vcn, r.lengthClusters, &vcn)) return kErrInvalidParameter;
    out.push_back(e);
  }
  return kOk;
}

}  // namespace aq
