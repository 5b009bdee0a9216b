// File records of the master file table: the header, the update-sequence
// protection, the walk over the attributes and the fields the engines read
// from them. Everything here decodes bytes already read; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ntfs/ntfs_geometry.h"
#include "platform/byte_view.h"

namespace aq {

// Result codes of the record readers, beside the Win32-valued ones.
inline constexpr int kErrNoFileSignature = -1;     // the sector holds no "FILE" record
inline constexpr int kErrAttributeNotFound = -100;  // the wanted attribute is missing
inline constexpr int kErrNotResident = -101;        // the data attribute is not resident

inline constexpr uint32_t kFileSignature = 0x454C4946;  // "FILE"

inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrIndexRoot = 0x90;
inline constexpr uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
// Never-written memory is filled with 0xFD bytes; such a type ends a walk.
inline constexpr uint32_t kAttrFillPattern = 0xFDFDFDFD;

// Record header flags (0x16).
inline constexpr uint16_t kRecordInUse = 0x0001;
inline constexpr uint16_t kRecordIsDirectory = 0x0002;

// Attribute flags (0x0C).
inline constexpr uint16_t kAttrFlagCompressionMask = 0x00FF;
inline constexpr uint16_t kAttrFlagEncrypted = 0x4000;
inline constexpr uint16_t kAttrFlagSparse = 0x8000;

// File name namespaces (0x59 of a $FILE_NAME attribute).
inline constexpr uint8_t kNamespacePosix = 0;
inline constexpr uint8_t kNamespaceWin32 = 1;
inline constexpr uint8_t kNamespaceDos = 2;
inline constexpr uint8_t kNamespaceWin32AndDos = 3;

inline constexpr uint64_t kRecordReferenceMask = 0x0000FFFFFFFFFFFFull;

// A file reference: the record number in the low 48 bits, in the high 16
// the record's sequence number when the reference was written.
inline constexpr uint64_t ReferenceRecord(uint64_t reference) { return reference & kRecordReferenceMask; }
inline constexpr uint16_t ReferenceSequence(uint64_t reference) { return static_cast<uint16_t>(reference >> 48); }

// The highest record number the engines file folders under. No volume comes
// near it (2^31 records of 1 KiB are a 2 TiB $MFT), which leaves the top bit
// of a 32-bit folder id free for folders that are no record of their own.
inline constexpr uint32_t kMaxFolderRecord = 0x7FFFFFFF;
// Folder ids with this bit set are no record number: the deleted-file
// engine's lost folders of stale references (the other bits hold the record
// number), and the formatted-volume engine's folders of other volumes and
// its lost folders of stale references (hashes).
inline constexpr uint32_t kSyntheticFolderId = 0x80000000u;
// The record number of a reference as a folder number: one past
// kMaxFolderRecord becomes kMaxFolderRecord.
inline constexpr uint32_t ReferenceFolder(uint64_t reference) {
  const uint64_t record = ReferenceRecord(reference);
  return record > kMaxFolderRecord ? kMaxFolderRecord : static_cast<uint32_t>(record);
}

// Whether a record still is the one a reference names. NTFS raises a
// record's sequence number when it frees the record (0xFFFF wraps to 1, 0
// stays 0), so a record that is free again may carry the referenced number
// plus one; a record in use carries the referenced number itself. Anything
// else means the record was freed and given to another file since the
// reference was written. A reference with sequence 0 (old volumes) is not
// checked.
bool ReferenceMatches(uint16_t referenced, uint16_t recordSequence, bool recordInUse);

struct FileRecordHeader {
  uint16_t sequenceNumber = 0;        // 0x10: raised each time the record is freed
  uint16_t firstAttributeOffset = 0;  // 0x14
  uint16_t flags = 0;                 // 0x16: kRecordInUse, kRecordIsDirectory
  uint32_t bytesInUse = 0;            // 0x18
  uint32_t bytesAllocated = 0;        // 0x1C
  uint64_t baseRecord = 0;            // 0x20, record part only: 0 for a base record
  uint32_t recordNumber = 0;          // 0x2C: the record's own number
  uint16_t updateSequenceNumber = 0;  // 0x30
};

bool HasFileSignature(ByteView record);
FileRecordHeader ReadRecordHeader(ByteView record);

// Puts the saved words (array at 0x32, fixupCount entries) back at the end of
// each fixupStride-byte stride. The sector-end words are not required to hold
// the update sequence number: a torn record is repaired all the same, and
// *torn tells whether any of them differed. false when the record is shorter
// than the geometry's record size (nothing is changed).
bool ApplyUpdateSequence(std::span<uint8_t> record, const NtfsGeometry& g, bool* torn = nullptr);

// The signature test and the update sequence: 0, kErrNoFileSignature, or 87
// when the buffer is shorter than a record.
[[nodiscard]] int PrepareFileRecord(std::span<uint8_t> record, const NtfsGeometry& g, bool* torn = nullptr);

// One attribute inside a record; every field has been range-checked against
// the attribute's own bytes.
struct Attribute {
  size_t offset = 0;  // from the start of the record
  uint32_t type = 0;
  uint32_t length = 0;
  bool nonResident = false;
  uint8_t nameLength = 0;  // UTF-16 units; 0 = unnamed
  uint16_t nameOffset = 0;
  uint16_t flags = 0;
  ByteView bytes;  // the whole attribute
  // Resident attributes.
  uint32_t valueLength = 0;  // 0x10
  uint16_t valueOffset = 0;  // 0x14
  // Non-resident attributes.
  uint64_t firstVcn = 0;         // 0x10
  uint64_t lastVcn = 0;          // 0x18
  uint16_t runListOffset = 0;    // 0x20
  uint16_t compressionUnit = 0;  // 0x22: log2 of clusters per compression unit
  uint64_t allocatedSize = 0;    // 0x28
  uint64_t realSize = 0;         // 0x30
  uint64_t initializedSize = 0;  // 0x38

  // The resident value (valueLength bytes); empty when it does not fit.
  ByteView Value() const;
  // As much of the resident value as lies inside the attribute: the whole
  // value when it fits, else the bytes from the value offset to the
  // attribute's end (empty when the offset itself lies outside).
  ByteView ValueInside() const;
  // The attribute's name; empty when unnamed or out of range.
  std::u16string Name() const;
};

// Why a walk ended.
enum class WalkEnd {
  kRunning,
  kEndMarker,    // type 0xFFFFFFFF
  kZeroType,     // type 0
  kFillPattern,  // type 0xFDFDFDFD or above
  kZeroLength,   // length 0
  kLimit,        // the offset reached the walk's limit
  kOverrun,      // an attribute or its header did not fit before the limit
};

// Walks the attributes of a prepared record from the first-attribute offset.
// The limit is the bytes-in-use value, the record size or the buffer size as
// the caller needs; it is never beyond the record's bytes. An attribute must
// lie wholly below the limit and be long enough for its header, so every
// step advances and the walk ends.
class AttributeWalker {
 public:
  AttributeWalker(ByteView record, size_t limit);
  // The next attribute, or false when the walk has ended (see end()).
  bool Next(Attribute& out);
  WalkEnd end() const { return end_; }

 private:
  ByteView record_;
  size_t limit_;
  size_t offset_;
  WalkEnd end_ = WalkEnd::kRunning;
};

// The first attribute of a type within the limit, named or not.
std::optional<Attribute> FindAttribute(ByteView record, size_t limit, uint32_t type);

// A $FILE_NAME attribute's value, read at its fixed offsets (the attribute's
// 24-byte resident header is assumed, as NTFS always writes it).
struct FileNameInfo {
  uint64_t parentReference = 0;  // the parent folder's file reference, sequence number included
  uint64_t created = 0;          // FILETIME, attribute 0x20
  uint64_t modified = 0;         // 0x28
  uint64_t mftChanged = 0;       // 0x30
  uint64_t accessed = 0;         // 0x38
  uint64_t allocatedSize = 0;    // 0x40
  uint64_t realSize = 0;         // 0x48
  uint8_t nameSpace = 0;         // 0x59
  std::u16string name;           // 0x5A, 0x58 units

  // The parent's record number, as ReferenceFolder gives it.
  uint32_t parent() const { return ReferenceFolder(parentReference); }
  uint16_t parentSequence() const { return ReferenceSequence(parentReference); }
};
// Empty when the attribute is not a resident $FILE_NAME or its name does not
// fit inside it.
std::optional<FileNameInfo> ReadFileName(const Attribute& attr);

// Size of the file's data: the unnamed $DATA attribute's value length when
// resident, its real size when non-resident (and longer than 48 bytes).
// Empty when the record has no unnamed $DATA within the limit.
std::optional<uint64_t> DataSizeOfRecord(ByteView record, size_t limit);
// The same rule for one attribute already known to be the record's first
// unnamed $DATA: its value length when resident, its real size when the
// non-resident header is long enough to hold one.
std::optional<uint64_t> DataSizeOfAttribute(const Attribute& data);

// Sectors per cluster derived from the first $DATA attribute of a record:
// allocated size in sectors divided by its clusters. Empty when the record is
// no "FILE" record, meets an attribute list first, has no non-resident data,
// or the result is not a power of two up to 128.
std::optional<int> InferSectorsPerCluster(std::span<const uint8_t> record, const NtfsGeometry& g);

}  // namespace aq
