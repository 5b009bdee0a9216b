/*
 * Decodes master-file-table records already in memory: it checks the "FILE" signature, puts back
 * the words the update sequence replaced at each stride end, and walks the attributes from the
 * header's first-attribute offset. PrepareFileRecord has to run before any walk, because until
 * then the last two bytes of each stride hold the sequence number instead of record data.
 * AttributeWalker yields one bounds-checked Attribute per step. FindAttribute, DataSizeOfRecord
 * and InferSectorsPerCluster are loops over it, and ReadFileName decodes a $FILE_NAME value at
 * fixed offsets.
 */
#include "ntfs/file_record.h"

#include <algorithm>
#include <vector>

#include "ntfs/data_run.h"
#include "platform/errors.h"

namespace aq {
namespace {

// Shortest headers NTFS writes: resident 0x18 bytes, non-resident 0x40.
constexpr uint32_t kResidentHeaderBytes = 0x18;
constexpr uint32_t kNonResidentHeaderBytes = 0x40;
// The fields of a $FILE_NAME attribute up to its name.
constexpr size_t kFileNameFixedBytes = 0x5A;

}  // namespace

// Example: a reference written with sequence 7 matches a record carrying 7 in either state. It
// also matches a free record carrying 8, which was freed once. A record in use carrying 8 has been
// reused and does not match.
bool ReferenceMatches(uint16_t referenced, uint16_t recordSequence, bool recordInUse) {
  if (referenced == 0 || recordSequence == referenced) return true;
  if (recordInUse) return false;
  // The raise after 0xFFFF skips 0, so a reference written with 0xFFFF matches a free record
  // carrying 1.
  const uint16_t afterFree = referenced == 0xFFFF ? 1 : static_cast<uint16_t>(referenced + 1);
  return recordSequence == afterFree;
}

bool HasFileSignature(ByteView record) { return record.has(0, 4) && record.le32(0) == kFileSignature; }

FileRecordHeader ReadRecordHeader(ByteView record) {
  FileRecordHeader h;
  h.sequenceNumber = record.le16(0x10);
  h.firstAttributeOffset = record.le16(0x14);
  h.flags = record.le16(0x16);
  h.bytesInUse = record.le32(0x18);
  h.bytesAllocated = record.le32(0x1C);
  h.baseRecord = record.le64(0x20) & kRecordReferenceMask;
  h.recordNumber = record.le32(0x2C);
  h.updateSequenceNumber = record.le16(0x30);
  return h;
}

bool ApplyUpdateSequence(std::span<uint8_t> record, const NtfsGeometry& g, bool* torn) {
  if (torn) *torn = false;
  const size_t stride = static_cast<size_t>(g.fixupStride);
  const size_t count = static_cast<size_t>(g.fixupCount);
  // The stride has to hold the two-byte word, the record has to cover every stride, and the saved
  // array starting at 0x32 has to fit. For 512-byte strides and a count of 2, that needs 1024
  // bytes and 0x36 bytes of header.
  if (stride < 4 || count == 0 || record.size() < stride * count || record.size() < 0x32 + 2 * count) {
    return false;
  }
  const uint16_t usn = ByteView(record.data(), record.size()).le16(0x30);
  for (size_t i = 0; i < count; ++i) {
    // The last two bytes of stride i: with a 512-byte stride these are bytes 510 to 511, then 1022
    // to 1023.
    uint8_t* end = record.data() + stride * (i + 1) - 2;
    const uint8_t* saved = record.data() + 0x32 + 2 * i;
    // The comparison has to come before the overwrite. A mismatch only sets the flag, and the
    // saved word is restored all the same.
    if (torn && static_cast<uint16_t>(end[0] | (end[1] << 8)) != usn) *torn = true;
    end[0] = saved[0];
    end[1] = saved[1];
  }
  return true;
}

int PrepareFileRecord(std::span<uint8_t> record, const NtfsGeometry& g, bool* torn) {
  if (torn) *torn = false;
  // The buffer may be longer than one record, but only its first recordSize bytes are repaired.
  if (record.size() < static_cast<size_t>(g.recordSize)) return kErrInvalidParameter;
  if (!HasFileSignature(ByteView(record.data(), record.size()))) return kErrNoFileSignature;
  return ApplyUpdateSequence(record.first(static_cast<size_t>(g.recordSize)), g, torn) ? kOk
                                                                                       : kErrInvalidParameter;
}

ByteView Attribute::Value() const {
  if (nonResident || !bytes.has(valueOffset, valueLength)) return ByteView();
  return bytes.sub(valueOffset, valueLength);
}

ByteView Attribute::ValueInside() const {
  if (nonResident || valueOffset > bytes.size()) return ByteView();
  return bytes.sub(valueOffset, std::min<size_t>(valueLength, bytes.size() - valueOffset));
}

std::u16string Attribute::Name() const {
  std::u16string out;
  if (nameLength == 0 || !bytes.has(nameOffset, 2u * nameLength)) return out;
  for (size_t i = 0; i < nameLength; ++i) out.push_back(static_cast<char16_t>(bytes.le16(nameOffset + 2 * i)));
  return out;
}

// The limit is clamped to the record's bytes. The header's first-attribute offset is taken
// unchecked, and Next ends the walk at once when that offset lies at or beyond the limit.
AttributeWalker::AttributeWalker(ByteView record, size_t limit)
    : record_(record), limit_(limit < record.size() ? limit : record.size()), offset_(record.le16(0x14)) {}

bool AttributeWalker::Next(Attribute& out) {
  if (end_ != WalkEnd::kRunning) return false;
  if (offset_ >= limit_) {
    end_ = WalkEnd::kLimit;
    return false;
  }
  // Type and length first: the end marker may be the last 8 bytes in use.
  if (limit_ - offset_ < 8) {
    end_ = WalkEnd::kOverrun;
    return false;
  }
  const uint32_t type = record_.le32(offset_);
  const uint32_t length = record_.le32(offset_ + 4);
  if (type == kAttrEnd) {
    end_ = WalkEnd::kEndMarker;
    return false;
  }
  if (type == 0) {
    end_ = WalkEnd::kZeroType;
    return false;
  }
  // The end marker has to be tested first: 0xFFFFFFFF is above the fill pattern and would
  // otherwise end the walk as kFillPattern.
  if (type >= kAttrFillPattern) {
    end_ = WalkEnd::kFillPattern;
    return false;
  }
  if (length == 0) {
    end_ = WalkEnd::kZeroLength;
    return false;
  }
  const bool nonResident = record_.u8(offset_ + 8) != 0;
  const uint32_t headerBytes = nonResident ? kNonResidentHeaderBytes : kResidentHeaderBytes;
  // A non-resident attribute must span 0x40 bytes, so the reads up to 0x38 below stay inside it.
  // Because every accepted length is at least 0x18, the offset always grows.
  if (length < headerBytes || length > limit_ - offset_) {
    end_ = WalkEnd::kOverrun;
    return false;
  }
  Attribute& a = out;
  a = Attribute{};
  a.offset = offset_;
  a.type = type;
  a.length = length;
  a.nonResident = nonResident;
  a.bytes = record_.sub(offset_, length);
  a.nameLength = a.bytes.u8(0x09);
  a.nameOffset = a.bytes.le16(0x0A);
  a.flags = a.bytes.le16(0x0C);
  if (nonResident) {
    a.firstVcn = a.bytes.le64(0x10);
    a.lastVcn = a.bytes.le64(0x18);
    a.runListOffset = a.bytes.le16(0x20);
    a.compressionUnit = a.bytes.le16(0x22);
    a.allocatedSize = a.bytes.le64(0x28);
    a.realSize = a.bytes.le64(0x30);
    a.initializedSize = a.bytes.le64(0x38);
  } else {
    a.valueLength = a.bytes.le32(0x10);
    a.valueOffset = a.bytes.le16(0x14);
  }
  offset_ += length;
  return true;
}

std::optional<Attribute> FindAttribute(ByteView record, size_t limit, uint32_t type) {
  AttributeWalker walk(record, limit);
  Attribute a;
  while (walk.Next(a)) {
    if (a.type == type) return a;
  }
  return std::nullopt;
}

std::optional<FileNameInfo> ReadFileName(const Attribute& attr) {
  if (attr.type != kAttrFileName || attr.nonResident) return std::nullopt;
  const ByteView& b = attr.bytes;
  // The name length at 0x58 counts UTF-16 units. A name of 8 units needs 16 bytes after 0x5A, an
  // attribute of at least 0x6A bytes.
  if (!b.has(0, kFileNameFixedBytes)) return std::nullopt;
  FileNameInfo fn;
  fn.parentReference = b.le64(0x18);
  fn.created = b.le64(0x20);
  fn.modified = b.le64(0x28);
  fn.mftChanged = b.le64(0x30);
  fn.accessed = b.le64(0x38);
  fn.allocatedSize = b.le64(0x40);
  fn.realSize = b.le64(0x48);
  const size_t units = b.u8(0x58);
  fn.nameSpace = b.u8(0x59);
  if (!b.has(kFileNameFixedBytes, 2 * units)) return std::nullopt;
  fn.name.reserve(units);
  for (size_t i = 0; i < units; ++i) fn.name.push_back(static_cast<char16_t>(b.le16(kFileNameFixedBytes + 2 * i)));
  return fn;
}

std::optional<uint64_t> DataSizeOfRecord(ByteView record, size_t limit) {
  AttributeWalker walk(record, limit);
  Attribute a;
  while (walk.Next(a)) {
    // Named $DATA streams are passed over, and only the first unnamed one counts.
    if (a.type == kAttrData && a.nameLength == 0) return DataSizeOfAttribute(a);
  }
  return std::nullopt;
}

std::optional<uint64_t> DataSizeOfAttribute(const Attribute& data) {
  if (!data.nonResident) return data.valueLength;
  if (data.length > 48) return data.realSize;
  return std::nullopt;
}

std::optional<int> InferSectorsPerCluster(std::span<const uint8_t> record, const NtfsGeometry& g) {
  if (record.size() < static_cast<size_t>(g.recordSize)) return std::nullopt;
  // The copy is what gets repaired, because the input is const and PrepareFileRecord rewrites
  // bytes.
  std::vector<uint8_t> copy(record.begin(), record.begin() + g.recordSize);
  if (PrepareFileRecord(copy, g) != kOk) return std::nullopt;
  ByteView r(copy.data(), copy.size());
  if (ReadRecordHeader(r).firstAttributeOffset >= static_cast<uint32_t>(g.recordSize)) return std::nullopt;
  AttributeWalker walk(r, copy.size());
  Attribute a;
  while (walk.Next(a)) {
    // The deep scan sees records out of context; it does not follow lists.
    if (a.type == kAttrAttributeList) return std::nullopt;
    if (a.type != kAttrData) continue;
    // Resident data has no clusters to divide by, so no cluster size can be derived.
    if (!a.nonResident) return std::nullopt;
    std::vector<DataRun> runs;
    DecodeRunList(a, runs);
    uint64_t clusters = 0;
    for (const DataRun& run : runs) {
      // A run list whose lengths would overflow 64 bits yields no answer.
      if (run.lengthClusters > UINT64_MAX - clusters) return std::nullopt;
      clusters += run.lengthClusters;
    }
    if (clusters == 0) return std::nullopt;
    // Example: an allocated size of 65536 bytes over 512-byte sectors is 128 sectors; spread over
    // 16 clusters, that gives 8 sectors per cluster.
    const uint64_t spc = a.allocatedSize / static_cast<uint64_t>(g.bytesPerSector) / clusters;
    // 8 passes, since 8 & 7 is 0; a result of 12 fails, since 12 & 11 is 8.
    if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) return std::nullopt;
    return static_cast<int>(spc);
  }
  return std::nullopt;
}

}  // namespace aq
