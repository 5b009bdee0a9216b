// quarrendel scan and recover: the recovery session runs the scan and the
// recovery; this file turns the options into its calls and prints what it
// says.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/progress.h"
#include "device/sector_source.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/terminal_text.h"
#include "session/recovery_session.h"

namespace aq::cli {
namespace {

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

// Prints a session error as "quarrendel: SUBJECT: reason"; the exit code.
int Report(const SessionError& e) {
  if (e.subject.empty()) {
    std::cerr << "quarrendel: " << e.reason << "\n";
  } else {
    ReportSourceError(e.subject, e.reason);
  }
  return e.kind == SessionError::kUsage ? kExitUsage : kExitFailed;
}

bool ParseMode(const std::string& text, ScanMode& mode) {
  if (text == "deep") mode = ScanMode::kDeep;
  else if (text == "deleted") mode = ScanMode::kDeleted;
  else if (text == "carve") mode = ScanMode::kCarve;
  else return false;
  return true;
}

// "4194304 bytes (4.0 MiB)": the exact count, and a size a person reads at a glance.
std::string ByteCount(uint64_t bytes) {
  std::string text = Counted(bytes, "byte", "bytes");
  if (bytes < 1024) return text;
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, " (%.1f %s)", value, kUnits[unit]);
  return text + buf;
}

// After a scan that met read errors: how much of the medium it could not
// read, and the safer way to go on. Nothing when everything was read.
void ReportUnreadable(const RecoverySession& session) {
  const UnreadableAreas& areas = session.unreadableAreas();
  const size_t count = areas.Count();
  if (count == 0) return;
  const std::string& source = session.source().text;
  ReportSourceError(source, Counted(count, "area", "areas") + " of " + ByteCount(areas.TotalBytes()) +
                                " could not be read and " + (count == 1 ? "was" : "were") +
                                " passed over: nothing there was examined, and files reaching into " +
                                (count == 1 ? "it" : "them") + " are not whole");
  std::string hint = "quarrendel: the medium may be failing, and every pass over it can make it worse; imaging it "
                     "first is the safer way: quarrendel image ";
  AppendForTerminal(hint, source);
  hint += " OUT.img, then scan OUT.img\n";
  std::cerr << hint;
}

// Builds and runs the scan of the session's source, with a progress bar and
// Ctrl-C; 0, or an exit code after reporting why.
int PrepareAndScan(RecoverySession& session, ScanMode mode, bool fresh) {
  if (SessionError e = session.Prepare(mode)) return Report(e);
  if (session.source().isImage) {
    // An image's rescue map that cannot be read: its zeros may pass for data.
    std::string problem;
    (void)ImageMapAreas(session.source().path, problem);
    if (!problem.empty()) std::cerr << "quarrendel: warning: " << problem << "\n";
  }
  if (mode == ScanMode::kDeep) {
    // A source scanned before is continued, as answering yes to the resume
    // question does; --fresh answers no.
    if (fresh) session.StartAfresh();
    if (session.prepared().storedScan) {
      std::cerr << "quarrendel: continuing the earlier deep scan of this source (--fresh starts afresh)\n";
    } else if (!session.prepared().storedScanNote.empty()) {
      std::cerr << "quarrendel: " << session.prepared().storedScanNote << "\n";
    }
  }
  if (session.prepared().withoutNames) {
    std::cerr << "quarrendel: " << session.source().text
              << ": deleted files of an ext file system cannot be listed by name; --mode deep or --mode carve "
                 "finds them by their content\n";
  }
  ProgressLine line(mode == ScanMode::kCarve ? "carving" : mode == ScanMode::kDeep ? "deep scan" : "scanning");
  session.SetCallbacks({[&line](const SessionProgress& p) { line.Update(p.percent); }, StopRequested});
  const SessionError e = session.Scan();
  line.Finish();
  session.SetCallbacks({{}, StopRequested});
  if (e) return Report(e);
  if (session.stopped()) {
    std::cerr << (mode == ScanMode::kCarve ? "quarrendel: carving stopped; listing what was found so far\n"
                                           : "quarrendel: scan stopped; listing what was found so far\n");
  }
  return kExitOk;
}

}  // namespace

int RunScan(const ScanOptions& opt) {
  InstallStopHandler();
  RecoverySession session;
  ScanMode mode;
  if (SessionError e = session.SetSource(opt.source)) return Report(e);
  if (!ParseMode(opt.mode, mode)) {
    ReportSourceError(opt.source, "unknown mode '" + opt.mode + "' (deep, deleted or carve)");
    return kExitUsage;
  }
  if (int code = PrepareAndScan(session, mode, opt.fresh)) return code;
  uint64_t files = 0, folders = 0;
  bool headerShown = false;
  int rc = session.VisitRecords([&](const ScanRecord& r) {
    (r.isFolder ? folders : files)++;
    const std::string path = session.FolderPath(r);
    if (opt.json) {
      nlohmann::ordered_json j;
      j["path"] = path;
      j["name"] = r.Name();
      j["folder"] = r.isFolder != 0;
      j["size"] = r.size;
      j["deleted"] = r.deleted != 0;
      j["contentOk"] = r.contentOk != 0;
      j["engine"] = EngineName(r.source);
      j["created"] = IsoTime(r.created);
      j["modified"] = IsoTime(r.modified);
      j["accessed"] = IsoTime(r.accessed);
      j["firstCluster"] = RecordNumberOnMedium(r);
      j["entrySector"] = r.entrySector;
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
      const auto sized = std::to_chars(text, text + sizeof text, r.size);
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
  ReportUnreadable(session);
  if (session.stopped()) return kExitStopped;
  // Finished, but not every sector was examined: a script must be able to
  // tell this from a scan of a healthy medium.
  return session.unreadableAreas().Count() > 0 ? kExitIncomplete : kExitOk;
}

int RunRecover(const RecoverOptions& opt) {
  InstallStopHandler();
  RecoverySession session;
  // What is asked for is checked first, then the source and the
  // destination: a mistake shows at once, not as one failure per file after
  // a long scan.
  TypeChoice choice{opt.types, opt.categories, opt.includeUnverified};
  if (SessionError e = session.CheckTypeChoice(choice)) return Report(e);
  if (SessionError e = session.SetSource(opt.source)) return Report(e);
  if (SessionError e = session.PrepareDestination(opt.to)) return Report(e);
  session.SetKeepTimes(!opt.noTimes);
  ScanMode mode;
  if (!ParseMode(opt.mode, mode)) {
    ReportSourceError(opt.source, "unknown mode '" + opt.mode + "' (deep, deleted or carve)");
    return kExitUsage;
  }
  if (int code = PrepareAndScan(session, mode, opt.fresh)) return code;
  std::vector<ScanRecord> matches;
  size_t leftOut = 0;
  (void)session.ListChosen(matches, &leftOut);  // an unreadable log lists nothing

  bool stopped = session.stopped();
  uint64_t recovered = 0, failed = 0, bytes = 0;
  ProgressLine line("recovering");
  size_t done = 0;
  for (const ScanRecord& r : matches) {
    if (stopped || StopRequested()) {
      stopped = true;
      break;
    }
    const RecoveredFile file = session.Recover(r, opt.tree);
    ++done;
    line.Update(100.0 * static_cast<double>(done) / static_cast<double>(matches.size()));
    if (file.result == kCancelCode) {
      stopped = true;
    } else if (file.result == kOk) {
      ++recovered;
      bytes += r.size;
    } else {
      ++failed;
    }
    if (opt.json) {
      nlohmann::ordered_json j;
      j["path"] = file.folderPath;
      j["name"] = r.Name();
      j["size"] = r.size;
      j["target"] = file.target.string();
      j["result"] = file.result;
      // Flushed per file: a run killed midway has printed every file that is
      // on the disk.
      std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    } else if (file.result != kOk && file.result != kCancelCode) {
      std::cerr << "quarrendel: " << file.target.string() << ": " << UserMessage(file.result) << "\n";
    }
  }
  line.Finish();
  session.FinishRecovery();
  std::cerr << "found " << matches.size() << ", recovered " << recovered << ", failed " << failed << ", bytes "
            << bytes << "\n";
  if (leftOut > 0) {
    std::cerr << "left out " << Counted(leftOut, "picture", "pictures")
              << " whose content does not look like its type (usually overwritten); --include-unverified "
                 "recovers them too\n";
  }
  ReportUnreadable(session);
  if (stopped) return kExitStopped;
  return failed ? kExitIncomplete : kExitOk;
}

}  // namespace aq::cli
