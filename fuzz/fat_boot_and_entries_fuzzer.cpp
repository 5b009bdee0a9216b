// libFuzzer target: a FAT boot sector and a directory block after it. The
// first 4 bytes give the volume's sector count (little-endian) and byte 4 the
// flags of the long-name reader; the next 512 bytes are the boot sector
// (ParseFatBootSector), the rest is read as 32-byte directory entries by
// every entry decoder, the long-name readers and the plausibility checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/fat_dir_entry.h"
#include "engine/fat_entry_checks.h"
#include "fat/fat_geometry.h"
#include "platform/byte_view.h"
#include "platform/text.h"

namespace {

void CheckName(const std::string& name) {
  if (!aq::IsValidUtf8(name)) std::abort();
}

void CheckGeometry(const aq::FatGeometry& g, uint64_t volumeSectors) {
  if (g.bytesPerSector == 0 || g.sectorsPerCluster == 0) std::abort();
  // Every usable cluster lies inside the volume's range.
  const uint64_t end = g.dataStartSector + uint64_t{g.clusterCount} * g.sectorsPerCluster;
  if (g.clusterCount > 0 && end > volumeSectors) std::abort();
  // No cluster number can be taken for the bad-cluster mark or an end mark.
  if (g.MaxCluster() >= g.EndMark() - 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 + 512) return 0;
  const uint64_t volumeSectors = uint64_t{data[0]} | uint64_t{data[1]} << 8 | uint64_t{data[2]} << 16 |
                                 uint64_t{data[3]} << 24;
  const bool startKnown = (data[4] & 1) != 0;
  const bool joined = (data[4] & 2) != 0;
  const uint8_t* boot = data + 5;

  aq::FatGeometry g;
  if (aq::ParseFatBootSector(aq::ByteView(boot, 512), 0, volumeSectors, g) == 0) CheckGeometry(g, volumeSectors);

  const std::span<const uint8_t> block(boot + 512, size - 5 - 512);
  (void)aq::IsDirectoryBlock(block);
  (void)aq::IsDotPair(block);
  CheckName(aq::AssembleLongName(block));

  aq::LongNameAssembler assembler;
  size_t runStart = 0;  // first long-name entry before the current one
  for (size_t off = 0; off + aq::kFatEntryBytes <= block.size(); off += aq::kFatEntryBytes) {
    const std::span<const uint8_t> entry = block.subspan(off);
    aq::FatDirEntry e;
    if (!aq::ReadFatDirEntry(entry, e)) std::abort();
    (void)aq::IsPlausibleEntry(entry);
    (void)aq::HasInvalidShortNameChar(entry);
    (void)aq::ShortNameChecksum(entry.first(11));
    (void)aq::DecodeCreationTime(entry);
    (void)aq::DecodeAccessDate(entry);
    (void)aq::DecodeWriteTime(entry);
    if (e.IsLongName()) {
      (void)aq::HoldsNameEnd(entry.first(aq::kFatEntryBytes));
      if (!assembler.Add(entry.first(aq::kFatEntryBytes))) assembler.Reset();
      continue;
    }
    CheckName(aq::ShortName(entry, e.IsFolder()));
    CheckName(assembler.Take());
    const std::span<const uint8_t> run = block.subspan(runStart, off - runStart);
    const aq::LongNameOfEntry ln = aq::ReadLongName(run, entry.first(aq::kFatEntryBytes), startKnown, joined);
    if (ln.kind == aq::LongNameOfEntry::Kind::kWhole) {
      CheckName(ln.name);
      if (ln.entries < 1 || static_cast<size_t>(ln.entries) * aq::kFatEntryBytes > run.size()) std::abort();
    }
    runStart = off + aq::kFatEntryBytes;
  }
  return 0;
}
