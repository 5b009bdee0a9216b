/*
 * Opens a source, reads its boot area and reports what it holds without any scan: the boot area's
 * class, the sector size and count, whether it is a range, the boot sector's geometry, and for a
 * whole-disk image its partition table. ProbeSource drives the work. The Describe helpers each
 * read one boot sector layout and append named fields in listing order through Add, which stores a
 * number, and AddText, which stores a text.
 */
#include "session/source_probe.h"

#include "engine/boot_area.h"
#include "platform/byte_view.h"
#include "platform/errors.h"

namespace aq {
namespace {

void Add(std::vector<ProbeField>& to, const char* name, uint64_t value) {
  ProbeField f;
  f.name = name;
  f.number = value;
  to.push_back(std::move(f));
}

void AddText(std::vector<ProbeField>& to, const char* name, const char* text) {
  ProbeField f;
  f.name = name;
  f.isText = true;
  f.text = text;
  to.push_back(std::move(f));
}

void DescribeFat(const ByteView& b, std::vector<ProbeField>& g) {
  const uint16_t bps = b.le16(11);
  const uint8_t spc = b.u8(13);
  const uint16_t reserved = b.le16(14);
  const uint8_t fats = b.u8(16);
  const uint16_t rootEntries = b.le16(17);
  uint32_t total = b.le16(19);
  if (total == 0) total = b.le32(32);
  uint32_t fatSize = b.le16(22);
  if (fatSize == 0) fatSize = b.le32(36);
  const uint32_t rootSectors = bps ? (uint32_t{rootEntries} * 32 + bps - 1) / bps : 0;
  const uint64_t meta = uint64_t{reserved} + uint64_t{fats} * fatSize + rootSectors;
  // Example: 512-byte sectors, 1 reserved sector, 2 FATs of 9 sectors and 512 root entries give 32
  // root sectors and meta 51. With 2880 total sectors at one sector per cluster, that is 2829
  // clusters, so the volume is FAT12. A zero cluster size, or a total not above the metadata,
  // gives zero clusters.
  const uint64_t clusters = (spc && total > meta) ? (total - meta) / spc : 0;
  // The engines read a volume whose boot sector says FAT32 as FAT32 whatever
  // its cluster count (mkfs.fat makes such volumes below 32 MiB); the count
  // decides only between FAT12 and FAT16.
  const bool fat32 = b.equals(82, "FAT32   ", 8);
  const char* type = fat32 ? "FAT32" : clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32";
  AddText(g, "fatType", type);
  Add(g, "sectorsPerCluster", spc);
  Add(g, "reservedSectors", reserved);
  Add(g, "fatCount", fats);
  Add(g, "rootEntries", rootEntries);
  Add(g, "sectorsPerFat", fatSize);
  Add(g, "volumeSectors", total);
  Add(g, "dataStartSector", meta);
  Add(g, "clusterCount", clusters);
  if (std::string(type) == "FAT32") Add(g, "rootCluster", b.le32(44));
}

void DescribeNtfs(const ByteView& b, std::vector<ProbeField>& g) {
  const uint8_t spc = b.u8(13);
  const uint64_t bpc = uint64_t{b.le16(11)} * spc;
  const int8_t rec = static_cast<int8_t>(b.u8(64));
  // The record-size byte is signed. A positive value counts clusters, and a negative one is a
  // power of two in bytes, so -10 gives 1 << 10 = 1024. Zero, and values at -32 or below, give 0,
  // which keeps the shift in range.
  const uint64_t recordBytes = rec > 0 ? rec * bpc : (rec < 0 && rec > -32) ? (uint64_t{1} << -rec) : 0;
  Add(g, "sectorsPerCluster", spc);
  Add(g, "volumeSectors", b.le64(40));
  Add(g, "mftCluster", b.le64(48));
  Add(g, "mftMirrorCluster", b.le64(56));
  Add(g, "fileRecordBytes", recordBytes);
  Add(g, "serialNumber", b.le64(72));
}

void DescribeExfat(const ByteView& b, std::vector<ProbeField>& g) {
  const uint32_t sectorShift = b.u8(108), clusterShift = b.u8(109);
  Add(g, "volumeBytesPerSector", uint64_t{1} << sectorShift);
  Add(g, "sectorsPerCluster", uint64_t{1} << clusterShift);
  Add(g, "fatCount", b.u8(110));
  Add(g, "fatOffset", b.le32(80));
  Add(g, "sectorsPerFat", b.le32(84));
  Add(g, "volumeSectors", b.le64(72));
  Add(g, "dataStartSector", b.le32(88));
  Add(g, "clusterCount", b.le32(92));
  Add(g, "rootCluster", b.le32(96));
  Add(g, "serialNumber", b.le32(100));
}

}  // namespace

SessionError ProbeSource(const SourceAddress& src, SourceProbe& out) {
  // Reset first, so a failed probe leaves nothing of an earlier one.
  out = SourceProbe{};
  // Filled in as a failure up front, so each early return only adds a code and reason; success
  // returns a default error instead.
  SessionError e;
  e.kind = SessionError::kFailed;
  e.subject = src.text;
  std::shared_ptr<SectorSource> opened;
  SourceRange range;
  if (int rc = OpenSource(src, opened, range)) {
    e.code = rc;
    e.reason = UserMessage(rc);
    return e;
  }
  SectorSource& s = *opened;
  const uint32_t bps = s.bytesPerSector;
  uint64_t total = s.totalSectors;
  // A disk range or partition, or an image partition, is bounded by the address's own sector count
  // when it gives one; a whole image keeps the source's count.
  if ((!src.isImage || src.imagePartition > 0) && src.sectorCount) total = src.sectorCount;
  std::vector<uint8_t> area(kBootAreaBytes);
  const int want = static_cast<int>(kBootAreaBytes / bps);
  int got = 0;
  // Checked against the source's end before reading, so a source too small for the boot area fails
  // as end of file without a read.
  int rc = (src.startSector + want > s.totalSectors)
               ? kErrHandleEof
               : ReadSectors(want, s, area.data(), src.startSector, static_cast<int>(bps), got);
  if (rc != kOk || got < want) {
    e.code = rc != kOk ? rc : kErrHandleEof;
    e.reason = "shorter than the 16 KiB boot area (" + std::to_string(s.totalSectors * bps) + " bytes)";
    return e;
  }
  const int cls = ClassifyBootArea(area.data(), area.size());
  out.className = BootAreaClassName(cls);
  out.bytesPerSector = bps;
  out.totalSectors = total;
  out.ranged = !src.isImage || src.imagePartition > 0;
  out.startSector = src.startSector;
  ByteView boot(area.data(), 512);
  // FAT and NTFS both keep the sector size at offset 11; exFAT gives it as a shift in its own
  // helper.
  if (cls == kBootFat || cls == kBootNtfs) Add(out.geometry, "volumeBytesPerSector", boot.le16(11));
  if (cls == kBootFat) DescribeFat(boot, out.geometry);
  if (cls == kBootNtfs) DescribeNtfs(boot, out.geometry);
  if (cls == kBootExfat) DescribeExfat(boot, out.geometry);
  // A whole-disk image is listed as a disk: its partitions (named as
  // IMAGE:N), the stretches between them, or the whole file.
  std::vector<PartitionEntry> parts;
  // A listing that fails leaves partitions empty. So does a single entry numbered zero or below,
  // which lets the image show as one whole volume.
  if (src.isImage && src.imagePartition == 0 && ListImagePartitions(src.path, parts) == kOk &&
      !(parts.size() == 1 && parts[0].partitionNumber <= 0)) {
    out.partitions = std::move(parts);
  }
  return {};
}

}  // namespace aq
