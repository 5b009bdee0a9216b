// libFuzzer target: a scan log as it lies on disk. Byte 0 is the number of
// whole records (at most 64), bytes 1-2 the relation text's length; then come
// the records file, the "_Relation" text and, in the rest, the "_DirInfo"
// file. They are written into a private folder under /dev/shm and opened
// through ScanLogStore, whose every listing and look-up runs over them, and
// through the records-file reader.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/scan_log_reader.h"
#include "engine/scan_log_store.h"
#include "engine/scan_record.h"

namespace {

// Never destroyed: the exit handler that removes the folder runs after the
// destructors of statics made before it was registered.
const std::filesystem::path& Folder() {
  static const std::filesystem::path* folder = [] {
    auto* p = new std::filesystem::path("/dev/shm/aq-fuzz-scanlog-" + std::to_string(getpid()));
    std::filesystem::remove_all(*p);
    std::filesystem::create_directories(*p);
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return p;
  }();
  return *folder;
}

void WriteFile(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!f) std::abort();
}

void CheckRecords(const std::vector<aq::ScanRecord>& list, size_t recordCount) {
  // Lists hold only records the file has, never a hole.
  if (list.size() > recordCount) std::abort();
  for (const aq::ScanRecord& r : list) {
    if (!aq::IsStoredRecord(r)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t wantRecords = data[0] & 63;
  size_t relationBytes = data[1] | (data[2] << 8);
  data += 3;
  size -= 3;
  const size_t recordBytes = std::min(size, wantRecords * sizeof(aq::ScanRecord));
  relationBytes = std::min(relationBytes, size - recordBytes);
  const size_t dirInfoBytes = size - recordBytes - relationBytes;
  const size_t recordCount = recordBytes / sizeof(aq::ScanRecord);

  const std::filesystem::path& folder = Folder();
  const std::string base = "Fast_0_2024101 9";
  WriteFile(folder / base, data, recordBytes);
  WriteFile(folder / (base + "_Relation"), data + recordBytes, relationBytes);
  WriteFile(folder / (base + "_DirInfo"), data + recordBytes + relationBytes, dirInfoBytes);

  size_t visited = 0;
  if (aq::VisitRecordsFile(folder / base, [&](const aq::ScanRecord&) {
        ++visited;
        return 0;
      }) != 0) {
    std::abort();
  }
  if (visited > recordCount) std::abort();

  {
    aq::ScanLogStore store;
    if (store.OpenIn(folder, base) != 0) std::abort();
    // Keys: the root, and every folder id a record names at the first levels.
    std::set<aq::RelationKey> keys{0, aq::MakeRelationKey(0, 2)};
    std::vector<aq::ScanRecord> all;
    // The first records only: each path look-up reads the records file again.
    for (size_t i = 1; i <= std::min<size_t>(recordCount, 12); ++i) {
      aq::ScanRecord r{};
      if (store.ReadRecord(static_cast<int>(i), r) != 0) continue;
      all.push_back(r);
      for (uint32_t level = 0; level < 3; ++level) keys.insert(aq::MakeRelationKey(level, static_cast<uint32_t>(r.id)));
    }
    for (aq::RelationKey key : keys) {
      std::vector<aq::ScanRecord> children;
      (void)store.ListChildren(key, children);
      CheckRecords(children, recordCount);
      int count = 0;
      (void)store.CountFiles(key, &count);
      if (count < 0) std::abort();
    }
    for (const aq::ScanRecord& r : all) {
      std::vector<aq::ScanRecord> chain;
      (void)store.BuildPath(&r, chain);
      if (chain.size() > recordCount) std::abort();
      std::string text;
      (void)store.PathText(&r, text);
      aq::ScanRecord folderRecord{};
      (void)store.FindFolderRecord(r.id, &folderRecord);
    }
    std::vector<aq::ScanRecord> listed;
    (void)store.ListByPatterns(aq::kEveryFilePattern, listed);
    CheckRecords(listed, recordCount);
    listed.clear();
    (void)store.ListByPatterns("*.jpg|*.png|*.unverified", listed);
    CheckRecords(listed, recordCount);
    listed.clear();
    (void)store.ListByPatterns(aq::AllTypesList().c_str(), listed);
    CheckRecords(listed, recordCount);
  }
  return 0;
}
