// quarrendel probe: how the boot area classifies a source, the geometry its
// boot sector gives and a whole-disk image's partitions, as the session
// finds them.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/commands.h"
#include "device/source_address.h"
#include "session/source_probe.h"
#include "platform/errors.h"
#include "platform/terminal_text.h"

namespace aq::cli {
namespace {

}  // namespace

// The source is passed through AppendForTerminal. The root hint is added only when the source
// starts with "/dev/" or "disk:" and the reason ends with "permission denied"; for example,
// "/dev/sdb" with "open: permission denied" gets the hint.
void ReportSourceError(const std::string& source, const std::string& reason) {
  std::string line = "quarrendel: ";
  AppendForTerminal(line, source);
  line += ": " + reason;
  // Disks are readable by root only on most systems.
  const bool disk = source.rfind("/dev/", 0) == 0 || source.rfind("disk:", 0) == 0;
  const std::string_view denied = "permission denied";
  // The length check comes first, so a reason shorter than "permission denied" is never compared
  // past its start.
  if (disk && reason.size() >= denied.size() && reason.compare(reason.size() - denied.size(), denied.size(), denied) == 0) {
    line += " (reading a disk needs root: run it with sudo)";
  }
  std::cerr << line << "\n";
}

int RunProbe(const ProbeOptions& opt) {
  SourceAddress src;
  std::string reason;
  if (!ResolveSourceAddress(opt.source, src, reason)) {
    ReportSourceError(opt.source, reason);
    return kExitFailed;
  }
  SourceProbe probe;
  if (SessionError e = ProbeSource(src, probe)) {
    ReportSourceError(opt.source, e.reason);
    return kExitFailed;
  }
  // ordered_json keeps insertion order, so the text output lists the fields in the order they are
  // set here.
  nlohmann::ordered_json j;
  j["source"] = opt.source;
  j["class"] = probe.className;
  j["bytesPerSector"] = probe.bytesPerSector;
  j["totalSectors"] = probe.totalSectors;
  // startSector appears only when the probe was given a range.
  if (probe.ranged) j["startSector"] = probe.startSector;
  // Each geometry field becomes a top-level key holding either text or a number; a name that
  // repeats an earlier key overwrites it.
  for (const ProbeField& f : probe.geometry) {
    if (f.isText) {
      j[f.name] = f.text;
    } else {
      j[f.name] = f.number;
    }
  }
  const std::vector<PartitionEntry>& parts = probe.partitions;
  if (!parts.empty()) {
    // The partitions key is added only when the probe found partitions.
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
    // In text mode strings are printed bare and other values as JSON; partitions are skipped here
    // and printed one per line below.
    for (auto& [k, v] : j.items()) {
      if (k == "partitions") continue;
      std::cout << k << ": " << (v.is_string() ? v.get<std::string>() : v.dump()) << "\n";
    }
    for (const auto& p : parts) {
      char type[8];
      std::snprintf(type, sizeof type, "0x%02X", p.partitionType);
      std::cout << (p.partitionNumber > 0 ? "partition " + std::to_string(p.partitionNumber) : std::string("unpartitioned"))
                << ": start " << p.start << " length " << p.length << " type " << type;
      if (!p.fileSystem.empty()) std::cout << " " << p.fileSystem;
      if (!p.label.empty()) std::cout << " \"" << p.label << "\"";
      // Numbered partitions end with SOURCE:N; unpartitioned areas have no such suffix.
      if (p.partitionNumber > 0) std::cout << " (" << opt.source << ":" << p.partitionNumber << ")";
      std::cout << "\n";
    }
  }
  return kExitOk;
}

}  // namespace aq::cli
