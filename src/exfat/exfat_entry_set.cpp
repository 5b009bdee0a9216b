#include "exfat/exfat_entry_set.h"

#include "engine/fat_dir_entry.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace aq {

uint16_t ExfatSetChecksum(const ByteView& set, uint32_t entryCount) {
  uint16_t sum = 0;
  const size_t bytes = size_t{entryCount} * kExfatEntryBytes;
  for (size_t i = 0; i < bytes; ++i) {
    if (i == 2 || i == 3) continue;  // the checksum's own field
    uint8_t b = set.u8(i);
    if (i % kExfatEntryBytes == 0) b |= kExfatInUse;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
  }
  return sum;
}

ExfatSetParse ParseExfatEntrySet(const ByteView& area, size_t offset, ExfatEntrySet& out) {
  out = ExfatEntrySet{};
  if (!area.has(offset, kExfatEntryBytes)) return ExfatSetParse::kTruncated;
  const uint8_t type = area.u8(offset);
  if ((type & 0x7F) != (kExfatFileEntry & 0x7F)) return ExfatSetParse::kNotASet;
  const bool deleted = (type & kExfatInUse) == 0;
  const uint32_t secondaries = area.u8(offset + 1);
  // A stream extension and at least one name entry; the count is one byte,
  // so the set never exceeds 256 entries (8 KiB).
  if (secondaries < 2) return ExfatSetParse::kBad;
  const uint32_t count = secondaries + 1;
  if (!area.has(offset, size_t{count} * kExfatEntryBytes)) return ExfatSetParse::kTruncated;
  const ByteView set = area.sub(offset, size_t{count} * kExfatEntryBytes);
  // Every entry of a set is live, or every one deleted; a mix is a set that
  // was partly written over.
  const auto typeIs = [&](uint32_t i, uint8_t live) {
    const uint8_t t = set.u8(size_t{i} * kExfatEntryBytes);
    return t == (deleted ? static_cast<uint8_t>(live & 0x7F) : live);
  };
  if (!typeIs(1, kExfatStreamEntry)) return ExfatSetParse::kBad;
  const ByteView stream = set.sub(kExfatEntryBytes, kExfatEntryBytes);
  const uint32_t nameChars = stream.u8(3);
  if (nameChars == 0) return ExfatSetParse::kBad;
  const uint32_t nameEntries = (nameChars + kExfatNameCharsPerEntry - 1) / kExfatNameCharsPerEntry;
  // The name must fit the entries the set has, and they must all be name entries.
  if (nameEntries > secondaries - 1) return ExfatSetParse::kBad;
  for (uint32_t i = 0; i < nameEntries; ++i) {
    if (!typeIs(2 + i, kExfatNameEntry)) return ExfatSetParse::kBad;
  }
  if (ExfatSetChecksum(set, count) != set.le16(2)) return ExfatSetParse::kBad;

  std::u16string name;
  name.reserve(nameChars);
  for (uint32_t i = 0; i < nameChars; ++i) {
    const size_t at = size_t{2 + i / kExfatNameCharsPerEntry} * kExfatEntryBytes + 2 + (i % kExfatNameCharsPerEntry) * 2;
    name.push_back(static_cast<char16_t>(set.le16(at)));
  }
  if (set.failed()) return ExfatSetParse::kBad;

  out.deleted = deleted;
  out.entryCount = count;
  out.attributes = set.le16(4);
  out.created = ExfatTimeToFileTime(set.le32(8), set.u8(20), set.u8(22));
  out.modified = ExfatTimeToFileTime(set.le32(12), set.u8(21), set.u8(23));
  out.accessed = ExfatTimeToFileTime(set.le32(16), 0, set.u8(24));
  out.streamFlags = stream.u8(1);
  out.validBytes = stream.le64(8);
  out.firstCluster = stream.le32(20);
  out.dataBytes = stream.le64(24);
  out.name = Utf16ToUtf8(name);
  return ExfatSetParse::kOk;
}

uint64_t ExfatTimeToFileTime(uint32_t stamp, uint8_t hundredths, uint8_t utcOffset) {
  if (hundredths > 199) hundredths = 0;
  const uint64_t local = FatTimeToFileTime(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp & 0xFFFF),
                                           uint32_t{hundredths} * 10);
  if (local == 0) return 0;
  if ((utcOffset & 0x80) == 0) return LocalFileTimeToUtc(local);
  // Seven bits, two's complement: quarter hours east of UTC.
  int quarters = utcOffset & 0x7F;
  if (quarters >= 64) quarters -= 128;
  const int64_t shift = int64_t{quarters} * 15 * 60 * 10000000;
  if (shift > 0 && static_cast<uint64_t>(shift) > local) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(local) - shift);
}

}  // namespace aq
