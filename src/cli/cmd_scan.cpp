// quarrendel scan and recover: run an engine over a source, list what its
// scan log holds, and copy the chosen files out.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include <unistd.h>

#include "cli/carve_session.h"
#include "cli/commands.h"
#include "cli/progress.h"
#include "device/source_spec.h"
#include "engine/fast_ext_recovery.h"
#include "engine/file_type_filter.h"
#include "session/engine_factory.h"
#include "session/professional_recovery.h"
#include "engine/scan_log_store.h"
#include "engine/scan_record.h"
#include "engine/recovered_file_writer.h"
#include "engine/scan_resume_index.h"
#include "ntfs/file_record.h"
#include "signature/signature_table.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/terminal_text.h"
#include "platform/text.h"

namespace aq::cli {
namespace {

struct ScanContext {
  ProgressLine* line = nullptr;
};

int OnScanProgress(void* user, int progress, int scale, int, int, int, int, int, int, int, int) {
  auto* ctx = static_cast<ScanContext*>(user);
  if (ctx->line) ctx->line->Update(static_cast<double>(progress) * scale / 100.0);
  return StopRequested() ? kCancelCode : 0;
}

int OnFileProgress(void*, int, int, int, const char*) { return StopRequested() ? kCancelCode : 0; }

const char* EngineName(int32_t source) {
  switch (source) {
    case kSourceFastNtfs: return "fast-ntfs";
    case kSourceFastFat: return "fast-fat";
    case kSourceProNtfs: return "pro-ntfs";
    case kSourceProFat: return "pro-fat";
    case kSourceFileType: return "signature";
    default: return "unknown";
  }
}

// The number a record is found by on its medium: a FAT entry's first
// cluster, an NTFS file record's number. The deleted-file NTFS engine keeps
// the lost folder of references whose record another folder took since
// apart from that folder by a flag bit in the folder's id; the number is the
// rest.
uint32_t FirstCluster(const ScanRecord& r) {
  const uint32_t id = static_cast<uint32_t>(r.id);
  return r.source == kSourceFastNtfs && r.isFolder != 0 ? id & ~kSyntheticFolderId : id;
}

// "YYYY-MM-DDThh:mm:ss" into buf (at least 20 bytes); the text's length, 0
// for a time that was never set.
size_t FormatIsoTime(uint64_t fileTime, char* buf, size_t size) {
  if (fileTime == 0) return 0;
  const CalendarTime c = FileTimeToCalendar(fileTime);
  const int n = std::snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                              c.second);
  return n > 0 ? std::min(static_cast<size_t>(n), size - 1) : 0;
}

nlohmann::json IsoTime(uint64_t fileTime) {
  char buf[40];
  const size_t n = FormatIsoTime(fileTime, buf, sizeof buf);
  if (n == 0) return nullptr;
  return std::string(buf, n);
}

// "1 file", "2 files".
std::string Counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The folder path of a record, "/"-separated, empty at the root.
std::string FolderPath(IFileRecoveryParse& engine, const ScanRecord& r) {
  std::string path;
  if (engine.GetRecordPath(&r, path) != kOk) return {};
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

// Builds and scans; 0 with the engine, or an exit code.
int OpenAndScan(const std::string& sourceText, const std::string& mode, bool fresh,
                std::unique_ptr<IFileRecoveryParse>& engine, bool& stopped) {
  stopped = false;
  SourceSpec src;
  std::string reason;
  if (!ResolveSourceSpec(sourceText, src, reason)) {
    ReportSourceError(sourceText, reason);
    return kExitFailed;
  }
  if (mode == "carve") return OpenAndCarve(src, engine, stopped);
  const bool deep = mode == "deep";
  if (!deep && mode != "deleted") {
    ReportSourceError(sourceText, "unknown mode '" + mode + "' (deep, deleted or carve)");
    return kExitUsage;
  }
  engine = CreateEngineForSpec(src, deep ? 1 : 0);
  if (!engine) {
    ReportSourceError(sourceText, deep ? "cannot be opened for the deep scan (or it is shorter than 16 KiB)"
                                       : "no FAT or NTFS file system found there (or it is shorter than 16 KiB)");
    return kExitFailed;
  }
  if (auto* pro = dynamic_cast<CProfessionalRecovery*>(engine.get())) {
    // A source scanned before is continued, as answering yes to the resume
    // question does; --fresh answers no. The deep scan keeps its own folder.
    if (fresh) pro->ForgetStoredScan();
    if (pro->HasStoredScan()) {
      std::cerr << "quarrendel: continuing the earlier deep scan of this source (--fresh starts afresh)\n";
    } else if (!pro->resumeNote().empty()) {
      std::cerr << "quarrendel: " << pro->resumeNote() << "\n";
    }
  } else if (int rc = ScanResumeIndex::Instance().BeginNewScan()) {
    // Each quick scan gets a numbered folder of its own for its log.
    ReportSourceError(sourceText, "cannot make a folder for the scan log: " + UserMessage(rc));
    return kExitFailed;
  }
  if (!deep && dynamic_cast<CFastExtRecovery*>(engine.get())) {
    std::cerr << "quarrendel: " << sourceText
              << ": deleted files of an ext file system cannot be listed by name; --mode deep or --mode carve "
                 "finds them by their content\n";
  }
  ProgressLine line(deep ? "deep scan" : "scanning");
  ScanContext ctx{&line};
  engine->SetCallbacks(OnScanProgress, nullptr, &ctx, 100);
  const int rc = engine->Scan(nullptr);
  line.Finish();
  if (rc == kCancelCode) {
    stopped = true;
    std::cerr << "quarrendel: scan stopped; listing what was found so far\n";
    return kExitOk;
  }
  if (rc != kOk) {
    ReportSourceError(sourceText, "scan failed: " + UserMessage(rc));
    return kExitFailed;
  }
  return kExitOk;
}

// Every extension --types may name: those of the file-type lists and of the
// signature catalogue.
std::set<std::string> KnownTypes() {
  std::set<std::string> known;
  for (const char* list : {ImageTypeList, AudioTypeList, VideoTypeList, DocumentTypeList, ArchiveTypeList,
                           PreviewDocumentTypeList}) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const size_t bar = rest.find('|');
      std::string_view entry = rest.substr(0, bar);
      if (entry.rfind("*.", 0) == 0) known.emplace(entry.substr(2));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
  }
  for (const SignatureRow& row : SignatureRows()) {
    if (row.extension) known.emplace(row.extension);
  }
  return known;
}

// Creates and removes a file in folder: a folder that cannot take files
// (no permission, a read-only file system) is found before the scan.
int TryWritingIn(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / (".aq-write-test-" + std::to_string(::getpid()));
  File f;
  if (int rc = f.Open(probe, OpenMode::kCreateNew)) return rc;
  f.Close();
  return DeleteFileAt(probe);
}

}  // namespace

int RunScan(const ScanOptions& opt) {
  InstallStopHandler();
  std::unique_ptr<IFileRecoveryParse> engine;
  bool stopped = false;
  if (int code = OpenAndScan(opt.source, opt.mode, opt.fresh, engine, stopped)) return code;
  uint64_t files = 0, folders = 0;
  bool headerShown = false;
  int rc = engine->VisitRecords([&](const ScanRecord& r) {
    (r.isFolder ? folders : files)++;
    const std::string path = FolderPath(*engine, r);
    if (opt.json) {
      nlohmann::ordered_json j;
      j["path"] = path;
      j["name"] = r.Name();
      j["folder"] = r.isFolder != 0;
      j["size"] = uint64_t{r.size};  // packed field: copied, never bound
      j["deleted"] = r.deleted != 0;
      j["contentOk"] = r.contentOk != 0;
      j["engine"] = EngineName(r.source);
      j["created"] = IsoTime(r.created);
      j["modified"] = IsoTime(r.modified);
      j["accessed"] = IsoTime(r.accessed);
      j["firstCluster"] = FirstCluster(r);
      j["entrySector"] = uint64_t{r.entrySector};
      std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
      // One line of text, written at once: a scan may list millions. Names
      // come from the medium: control characters are shown, not obeyed.
      if (!headerShown) {
        headerShown = true;
        std::cout << "kind    state    check size\tmodified\tpath\n";
      }
      std::string line;
      line.reserve(128 + path.size());
      line += r.isFolder ? "folder  " : "file    ";
      // A carved copy has no file system that calls it deleted or live.
      line += r.source == kSourceFileType ? "carved   " : r.deleted ? "deleted  " : "live     ";
      line += r.contentOk ? "ok    " : "bad   ";
      char text[40];
      const auto sized = std::to_chars(text, text + sizeof text, uint64_t{r.size});
      line.append(text, sized.ptr);
      line += '\t';
      const size_t timeChars = FormatIsoTime(r.modified, text, sizeof text);
      line.append(timeChars ? text : "-", timeChars ? timeChars : 1);
      line += '\t';
      if (!path.empty()) {
        AppendForTerminal(line, path);
        line += '/';
      }
      AppendForTerminal(line, r.Name());
      line += '\n';
      std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    return 0;
  });
  if (rc != kOk) {
    ReportSourceError(opt.source, "cannot read the scan log: " + UserMessage(rc));
    return kExitFailed;
  }
  std::cerr << "found " << Counted(files, "file", "files") << " and " << Counted(folders, "folder", "folders") << "\n";
  return stopped ? kExitStopped : kExitOk;
}

int RunRecover(const RecoverOptions& opt) {
  InstallStopHandler();
  // What is asked for is checked first, then the destination: a mistake
  // shows at once, not as one failure per file after a long scan.
  FileTypeFilter filter;
  if (opt.types.empty() && opt.categories.empty()) filter.SelectAll();
  {
    const std::set<std::string> known = KnownTypes();
    std::vector<std::string> unknown;
    for (const auto& t : opt.types) {
      std::string e = AsciiLower(t);
      while (!e.empty() && e.front() == '.') e.erase(e.begin());
      if (known.count(e) == 0) unknown.push_back(t);
    }
    if (!unknown.empty()) {
      std::string line = "quarrendel: unknown file type";
      line += unknown.size() == 1 ? " " : "s ";
      for (size_t i = 0; i < unknown.size(); ++i) {
        line += i ? ", '" : "'";
        AppendForTerminal(line, unknown[i]);
        line += "'";
      }
      line += "; the known types are:";
      for (const auto& k : known) line += " " + k;
      std::cerr << line << "\n";
      return kExitUsage;
    }
  }
  for (const auto& t : opt.types) filter.AddExtension(t);
  for (const auto& c : opt.categories) {
    static const std::pair<const char*, FileCategory> kNames[] = {
        {"photo", FileCategory::kPhoto},       {"audio", FileCategory::kAudio},
        {"video", FileCategory::kVideo},       {"document", FileCategory::kOffice},
        {"archive", FileCategory::kZip},       {"other", FileCategory::kOther}};
    bool known = false;
    for (const auto& [name, cat] : kNames) {
      if (c == name) {
        filter.SetCategory(cat, true);
        known = true;
      }
    }
    if (!known) {
      std::string line = "quarrendel: unknown category '";
      AppendForTerminal(line, c);
      std::cerr << line << "' (photo, audio, video, document, archive, other)\n";
      return kExitUsage;
    }
  }
  // Files recovered onto the medium being read would overwrite the deleted
  // data still to be read: such a folder is refused before anything is
  // scanned or made.
  {
    SourceSpec src;
    std::string reason;
    if (!ResolveSourceSpec(opt.source, src, reason)) {
      ReportSourceError(opt.source, reason);
      return kExitFailed;
    }
    if (FolderLiesOnSource(src, opt.to)) {
      ReportSourceError(opt.to, "lies on the source " + opt.source + " \u2014 choose a folder on another drive");
      return kExitFailed;
    }
  }
  // The destination is made and tried before any scanning.
  if (const NodeKind kind = KindOfNode(opt.to); kind != NodeKind::kMissing && kind != NodeKind::kFolder) {
    ReportSourceError(opt.to, std::string("is ") + NodeKindText(kind) + ", not a folder");
    return kExitFailed;
  }
  if (int rc = CreateFolders(opt.to)) {
    ReportSourceError(opt.to, "cannot create the destination folder: " + UserMessage(rc));
    return kExitFailed;
  }
  if (int rc = TryWritingIn(opt.to)) {
    ReportSourceError(opt.to, "cannot write in the destination folder: " + UserMessage(rc));
    return kExitFailed;
  }

  std::unique_ptr<IFileRecoveryParse> engine;
  bool stopped = false;
  if (int code = OpenAndScan(opt.source, opt.mode, opt.fresh, engine, stopped)) return code;
  std::vector<ScanRecord> matches;
  // Without a choice the user asked for everything: every found file is
  // copied, pictures whose content check failed and the "other" files of a
  // large scan included. With a choice, such pictures are left out unless
  // asked for, and the summary says how many.
  const bool everything = opt.types.empty() && opt.categories.empty();
  std::string patterns = everything ? std::string(kEveryFilePattern) : filter.BuildPatternList();
  if (!everything && opt.includeUnverified) patterns += std::string("|") + kUnverifiedPattern;
  engine->ListByType(patterns.c_str(), matches);
  size_t leftOut = 0;
  if (!everything && !opt.includeUnverified) {
    std::vector<ScanRecord> wider;
    engine->ListByType((patterns + "|" + kUnverifiedPattern).c_str(), wider);
    if (wider.size() > matches.size()) leftOut = wider.size() - matches.size();
  }

  const std::filesystem::path root = std::filesystem::absolute(opt.to).lexically_normal();
  const std::string rootText = root.string();
  const int baseDepth = SeparatorCount(rootText);
  uint64_t recovered = 0, failed = 0, bytes = 0;
  engine->SetCallbacks(nullptr, OnFileProgress, nullptr, 100);
  ProgressLine line("recovering");
  // Each destination folder is opened once for the whole run.
  const auto folders = std::make_shared<DestinationFolderCache>();
  size_t done = 0;
  for (const ScanRecord& r : matches) {
    if (stopped || StopRequested()) {
      stopped = true;
      break;
    }
    const std::string folderPath = FolderPath(*engine, r);
    std::filesystem::path target;
    if (opt.tree) {
      target = root;
      std::stringstream parts(folderPath);
      std::string part;
      while (std::getline(parts, part, '/')) {
        if (!part.empty()) target /= MakeSafeName(part);
      }
      target /= MakeSafeName(r.Name());
    } else {
      target = root / CategoryOf(r.Name()) / MakeSafeName(r.Name());
    }
    // Nothing below root is followed through a link, and a taken name makes
    // the file take the next free "name(n)": the writer says where it went.
    RecoveryTarget place;
    place.root = root;
    place.folders = folders;
    const int rc = engine->RecoverRecord(&r, target, baseDepth, &place);
    if (!place.written.empty()) target = place.written;
    ++done;
    line.Update(100.0 * static_cast<double>(done) / static_cast<double>(matches.size()));
    if (rc == kCancelCode) {
      stopped = true;
    } else if (rc == kOk) {
      ++recovered;
      bytes += r.size;
    } else {
      ++failed;
    }
    if (opt.json) {
      nlohmann::ordered_json j;
      j["path"] = folderPath;
      j["name"] = r.Name();
      j["size"] = uint64_t{r.size};
      j["target"] = target.string();
      j["result"] = rc;
      // Flushed per file: a run killed midway has printed every file that is
      // on the disk.
      std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else if (rc != kOk && rc != kCancelCode) {
      std::cerr << "quarrendel: " << target.string() << ": " << UserMessage(rc) << "\n";
    }
  }
  line.Finish();
  std::cerr << "found " << matches.size() << ", recovered " << recovered << ", failed " << failed << ", bytes "
            << bytes << "\n";
  if (leftOut > 0) {
    std::cerr << "left out " << Counted(leftOut, "picture", "pictures")
              << " whose content does not look like its type (usually overwritten); --include-unverified "
                 "recovers them too\n";
  }
  if (stopped) return kExitStopped;
  return failed ? kExitIncomplete : kExitOk;
}

}  // namespace aq::cli
