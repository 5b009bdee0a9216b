// quarrendel probe: how the factory classifies a source, and the geometry
// its boot sector gives.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/commands.h"
#include "device/source_spec.h"
#include "device/disk_enumerator.h"
#include "engine/boot_area.h"
#include "platform/byte_view.h"
#include "platform/errors.h"
#include "platform/terminal_text.h"

namespace aq::cli {
namespace {

void DescribeFat(const ByteView& b, nlohmann::ordered_json& j) {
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
  const uint64_t clusters = (spc && total > meta) ? (total - meta) / spc : 0;
  // The engines read a volume whose boot sector says FAT32 as FAT32 whatever
  // its cluster count (mkfs.fat makes such volumes below 32 MiB); the count
  // decides only between FAT12 and FAT16.
  const bool fat32 = b.equals(82, "FAT32   ", 8);
  const char* type = fat32 ? "FAT32" : clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32";
  j["fatType"] = type;
  j["sectorsPerCluster"] = spc;
  j["reservedSectors"] = reserved;
  j["fatCount"] = fats;
  j["rootEntries"] = rootEntries;
  j["sectorsPerFat"] = fatSize;
  j["volumeSectors"] = total;
  j["dataStartSector"] = meta;
  j["clusterCount"] = clusters;
  if (std::string(type) == "FAT32") j["rootCluster"] = b.le32(44);
}

void DescribeNtfs(const ByteView& b, nlohmann::ordered_json& j) {
  const uint8_t spc = b.u8(13);
  const uint64_t bpc = uint64_t{b.le16(11)} * spc;
  const int8_t rec = static_cast<int8_t>(b.u8(64));
  const uint64_t recordBytes = rec > 0 ? rec * bpc : (rec < 0 && rec > -32) ? (uint64_t{1} << -rec) : 0;
  j["sectorsPerCluster"] = spc;
  j["volumeSectors"] = b.le64(40);
  j["mftCluster"] = b.le64(48);
  j["mftMirrorCluster"] = b.le64(56);
  j["fileRecordBytes"] = recordBytes;
  j["serialNumber"] = b.le64(72);
}

}  // namespace

void ReportSourceError(const std::string& source, const std::string& reason) {
  std::string line = "quarrendel: ";
  AppendForTerminal(line, source);
  line += ": " + reason;
  // Disks are readable by root only on most systems.
  const bool disk = source.rfind("/dev/", 0) == 0 || source.rfind("disk:", 0) == 0;
  const std::string_view denied = "permission denied";
  if (disk && reason.size() >= denied.size() && reason.compare(reason.size() - denied.size(), denied.size(), denied) == 0) {
    line += " (reading a disk needs root: run it with sudo)";
  }
  std::cerr << line << "\n";
}

int RunProbe(const ProbeOptions& opt) {
  SourceSpec src;
  std::string reason;
  if (!ResolveSourceSpec(opt.source, src, reason)) {
    ReportSourceError(opt.source, reason);
    return kExitFailed;
  }
  std::shared_ptr<SectorSource> opened;
  SourceRange range;
  if (int rc = OpenSource(src, opened, range)) {
    ReportSourceError(opt.source, UserMessage(rc));
    return kExitFailed;
  }
  SectorSource& s = *opened;
  const uint32_t bps = s.bytesPerSector;
  uint64_t total = s.totalSectors;
  if ((!src.isImage || src.imagePartition > 0) && src.sectorCount) total = src.sectorCount;
  std::vector<uint8_t> area(kBootAreaBytes);
  const int want = static_cast<int>(kBootAreaBytes / bps);
  int got = 0;
  int rc = (src.startSector + want > s.totalSectors)
               ? kErrHandleEof
               : ReadSectors(want, s, area.data(), src.startSector, static_cast<int>(bps), got);
  if (rc != kOk || got < want) {
    ReportSourceError(opt.source, "shorter than the 16 KiB boot area (" + std::to_string(s.totalSectors * bps) +
                                      " bytes)");
    return kExitFailed;
  }
  const int cls = ClassifyBootArea(area.data(), area.size());
  nlohmann::ordered_json j;
  j["source"] = opt.source;
  j["class"] = BootAreaClassName(cls);
  j["bytesPerSector"] = bps;
  j["totalSectors"] = total;
  if (!src.isImage || src.imagePartition > 0) j["startSector"] = src.startSector;
  ByteView boot(area.data(), 512);
  if (cls == kBootFat || cls == kBootNtfs) j["volumeBytesPerSector"] = boot.le16(11);
  if (cls == kBootFat) DescribeFat(boot, j);
  if (cls == kBootNtfs) DescribeNtfs(boot, j);
  // A whole-disk image is listed as a disk: its partitions (name them as
  // IMAGE:N), the stretches between them, or the whole file.
  std::vector<PartitionEntry> parts;
  const bool listParts = src.isImage && src.imagePartition == 0 && ListImagePartitions(src.path, parts) == kOk &&
                         !(parts.size() == 1 && parts[0].partitionNumber <= 0);
  if (listParts) {
    auto& list = j["partitions"] = nlohmann::ordered_json::array();
    for (const auto& p : parts) {
      list.push_back({{"partition", p.partitionNumber},
                      {"type", p.partitionType},
                      {"fileSystem", p.fileSystem},
                      {"label", p.label},
                      {"start", p.start},
                      {"length", p.length}});
    }
  }
  if (opt.json) {
    std::cout << j.dump() << "\n";
  } else {
    for (auto& [k, v] : j.items()) {
      if (k == "partitions") continue;
      std::cout << k << ": " << (v.is_string() ? v.get<std::string>() : v.dump()) << "\n";
    }
    for (const auto& p : parts) {
      if (!listParts) break;
      char type[8];
      std::snprintf(type, sizeof type, "0x%02X", p.partitionType);
      std::cout << (p.partitionNumber > 0 ? "partition " + std::to_string(p.partitionNumber) : std::string("unpartitioned"))
                << ": start " << p.start << " length " << p.length << " type " << type;
      if (!p.fileSystem.empty()) std::cout << " " << p.fileSystem;
      if (!p.label.empty()) std::cout << " \"" << p.label << "\"";
      if (p.partitionNumber > 0) std::cout << " (" << opt.source << ":" << p.partitionNumber << ")";
      std::cout << "\n";
    }
  }
  return kExitOk;
}

}  // namespace aq::cli
