// libFuzzer target: a whole disk image through the quick-scan workflow. The
// input (at most 4 MiB) is the medium, held in memory (a memory-backed sector
// source); the factory builds the engine that fits its boot area (no deep
// scan), which
// scans it, lists its records (the full listing, by type and the root
// folder) and recovers files and folders into a private folder. Afterwards
// nothing may have appeared outside that folder and the scan-log folder, and
// every written path lies inside it. Scan logs go to a private XDG_DATA_HOME.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/file_recovery_parse.h"
#include "engine/scan_log_store.h"
#include "engine/scan_resume_index.h"
#include "device/sector_source.h"
#include "engine/recovered_file_writer.h"
#include "platform/user_folders.h"
#include "session/engine_factory.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxImageBytes = 4 << 20;
constexpr size_t kMaxRecoveries = 8;
constexpr uint64_t kMaxRecoveredBytes = 8 << 20;

fs::path Base() {
  static const fs::path base = "/dev/shm/aq-fuzz-engine-" + std::to_string(getpid());
  return base;
}
// Recovered files go below Base()/a/b/out, so that a path that climbs out of
// it lands in a folder that is checked.
fs::path Out() { return Base() / "a" / "b" / "out"; }
fs::path Data() { return Base() / "data"; }

// Everything below Base() outside the recovery folder and the data home.
std::set<fs::path> Outside() {
  std::set<fs::path> seen;
  for (auto it = fs::recursive_directory_iterator(Base()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p == Out() || p == Data()) it.disable_recursion_pending();
    seen.insert(p);
  }
  return seen;
}

bool Inside(const fs::path& p, const fs::path& root) {
  const fs::path rel = p.lexically_normal().lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

int NoProgress(void*, int, int, int, const char*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::remove_all(Base());
  fs::create_directories(Base() / "a" / "b");
  fs::create_directories(Data());
  setenv("XDG_DATA_HOME", Data().c_str(), 1);
  // A run that ends normally leaves nothing behind; a crash keeps the folder.
  std::atexit([] { fs::remove_all(Base()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxImageBytes) return 0;
  fs::create_directories(Out());
  const std::set<fs::path> before = Outside();

  // Each input is scanned as a session would: an index of its own, a new
  // scan-log folder, the engine built on the shared source.
  aq::ScanResumeIndex index(aq::ScanLogRoot());
  if (index.BeginNewScan() != 0) std::abort();
  {
    auto source = std::make_shared<aq::MemorySectorSource>(std::vector<uint8_t>(data, data + size), 512);
    std::unique_ptr<aq::IFileRecoveryParse> engine =
        aq::CreateEngineOnSource(std::move(source), 0, aq::kWholeSource, u'A', 0, &index);
    if (engine && engine->Scan(nullptr) == 0) {
      std::vector<aq::ScanRecord> all;
      (void)engine->VisitRecords([&](const aq::ScanRecord& r) {
        if (all.size() < 4096) all.push_back(r);
        return 0;
      });
      std::vector<aq::ScanRecord> files;
      (void)engine->ListByType(aq::kEveryFilePattern, files);
      std::vector<aq::ScanRecord> root;
      (void)engine->ListFolder(nullptr, 0, root);
      (void)engine->GetRecordCount();

      (void)engine->SetCallbacks(nullptr, NoProgress, nullptr, 100);  // only stored
      const auto folders = std::make_shared<aq::DestinationFolderCache>();
      size_t done = 0;
      const auto recover = [&](const aq::ScanRecord& r, const fs::path& destination) {
        aq::RecoveryTarget place;
        place.root = Out();
        place.folders = folders;
        (void)engine->RecoverRecord(&r, destination, 0, &place);
        if (!place.written.empty() && !Inside(place.written, Out())) std::abort();
      };
      for (const aq::ScanRecord& r : files) {
        if (done == kMaxRecoveries) break;
        if (r.size > kMaxRecoveredBytes) continue;
        std::string path;
        (void)engine->GetRecordPath(&r, path);
        recover(r, Out() / ("file" + std::to_string(done++)));
        uint8_t head[4096];
        unsigned count = sizeof head;
        fs::path preview;
        (void)engine->ExtractForPreview(&r, preview, head, &count, nullptr, nullptr);
        if (count > sizeof head) std::abort();
      }
      // Folders are written with everything below them, under the names the
      // medium gives.
      size_t trees = 0;
      for (const aq::ScanRecord& r : root) {
        if (r.isFolder == 0 || trees == 2) continue;
        int count = 0;
        (void)engine->CountFolderFiles(&r, 1, &count);
        if (count > static_cast<int>(kMaxRecoveries)) continue;
        recover(r, Out() / ("tree" + std::to_string(trees++)));
      }
    }
  }
  if (Outside() != before) std::abort();
  fs::remove_all(index.CurrentLogFolder());
  fs::remove_all(Out());
  return 0;
}
