#include "session/recovery_session.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "engine/fast_ext_recovery.h"
#include "engine/recovered_file_writer.h"
#include "engine/scan_log_store.h"
#include "engine/scan_resume_index.h"
#include "ntfs/file_record.h"
#include "platform/clock.h"
#include "platform/destination_folder.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/terminal_text.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "session/engine_factory.h"
#include "session/professional_recovery.h"
#include "signature/carve_driver.h"
#include "signature/file_type_recovery.h"
#include "signature/signature_table.h"

namespace aq {
namespace {

SessionError Failed(std::string subject, std::string reason, int code = 0) {
  return SessionFailure(std::move(subject), std::move(reason), code);
}

SessionError Usage(std::string reason) {
  SessionError e;
  e.kind = SessionError::kUsage;
  e.reason = std::move(reason);
  return e;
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

// Two 32-bit halves of a 64-bit count, low half first (the deep scan's
// progress arguments).
uint64_t Join(int low, int high) {
  return static_cast<uint64_t>(static_cast<uint32_t>(low)) | static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32;
}

}  // namespace

SessionError SessionFailure(std::string subject, std::string reason, int code) {
  SessionError e;
  e.kind = SessionError::kFailed;
  e.code = code;
  e.subject = std::move(subject);
  e.reason = std::move(reason);
  return e;
}

const char* EngineName(int32_t source) {
  switch (source) {
    case kSourceFastNtfs: return "fast-ntfs";
    case kSourceFastFat: return "fast-fat";
    case kSourceProNtfs: return "pro-ntfs";
    case kSourceProFat: return "pro-fat";
    case kSourceFileType: return "signature";
    case kSourceFastExfat: return "fast-exfat";
    case kSourceProExfat: return "pro-exfat";
    default: return "unknown";
  }
}

// The deleted-file NTFS engine keeps the lost folder of references whose
// record another folder took since apart from that folder by a flag bit in
// the folder's id; the number is the rest.
uint32_t RecordNumberOnMedium(const ScanRecord& r) {
  const uint32_t id = static_cast<uint32_t>(r.id);
  return r.source == kSourceFastNtfs && r.isFolder != 0 ? id & ~kSyntheticFolderId : id;
}

RecoverySession::RecoverySession() : RecoverySession(ScanLogRoot()) {}

RecoverySession::RecoverySession(std::filesystem::path scanLogFolder)
    : index_(std::make_unique<ScanResumeIndex>(std::move(scanLogFolder))) {}

RecoverySession::~RecoverySession() = default;

void RecoverySession::SetCallbacks(SessionCallbacks callbacks) { callbacks_ = std::move(callbacks); }

SessionError RecoverySession::SetSource(const std::string& text, char16_t key) {
  std::string reason;
  sourceSet_ = false;
  if (!ResolveSourceAddress(text, source_, reason)) return Failed(text, reason);
  source_.key = key;
  sourceSet_ = true;
  return {};
}

std::vector<std::string> RecoverySession::KnownTypes() {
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
  return {known.begin(), known.end()};
}

SessionError RecoverySession::CheckTypeChoice(const TypeChoice& choice) {
  FileTypeFilter filter;
  if (choice.Everything()) filter.SelectAll();
  const std::vector<std::string> known = KnownTypes();
  std::vector<std::string> unknown;
  for (const auto& t : choice.types) {
    std::string e = AsciiLower(t);
    while (!e.empty() && e.front() == '.') e.erase(e.begin());
    if (!std::binary_search(known.begin(), known.end(), e)) unknown.push_back(t);
  }
  if (!unknown.empty()) {
    std::string line = "unknown file type";
    line += unknown.size() == 1 ? " " : "s ";
    for (size_t i = 0; i < unknown.size(); ++i) {
      line += i ? ", '" : "'";
      AppendForTerminal(line, unknown[i]);
      line += "'";
    }
    line += "; the known types are:";
    for (const auto& k : known) line += " " + k;
    return Usage(line);
  }
  for (const auto& t : choice.types) filter.AddExtension(t);
  static const std::pair<const char*, FileCategory> kNames[] = {
      {"photo", FileCategory::kPhoto}, {"audio", FileCategory::kAudio},   {"video", FileCategory::kVideo},
      {"document", FileCategory::kOffice}, {"archive", FileCategory::kZip}, {"other", FileCategory::kOther}};
  for (const auto& c : choice.categories) {
    bool found = false;
    for (const auto& [name, cat] : kNames) {
      if (c == name) {
        filter.SetCategory(cat, true);
        found = true;
      }
    }
    if (!found) {
      std::string line = "unknown category '";
      AppendForTerminal(line, c);
      return Usage(line + "' (photo, audio, video, document, archive, other)");
    }
  }
  choice_ = choice;
  filter_ = filter;
  return {};
}

SessionError RecoverySession::PrepareDestination(const std::filesystem::path& folder) {
  const std::string shown = folder.string();
  // Files recovered onto the medium being read would overwrite the deleted
  // data still to be read: such a folder is refused before anything is
  // scanned or made.
  if (sourceSet_ && FolderLiesOnSource(source_, folder)) {
    return Failed(shown, "lies on the source " + source_.text + " \u2014 choose a folder on another drive");
  }
  if (const NodeKind kind = KindOfNode(folder); kind != NodeKind::kMissing && kind != NodeKind::kFolder) {
    return Failed(shown, std::string("is ") + NodeKindText(kind) + ", not a folder");
  }
  if (int rc = CreateFolders(folder)) {
    return Failed(shown, "cannot create the destination folder: " + UserMessage(rc), rc);
  }
  if (int rc = TryWritingIn(folder)) {
    return Failed(shown, "cannot write in the destination folder: " + UserMessage(rc), rc);
  }
  root_ = std::filesystem::absolute(folder).lexically_normal();
  baseDepth_ = SeparatorCount(root_.string());
  // Each destination folder is opened once for the whole run.
  folders_ = std::make_shared<DestinationFolderCache>();
  return {};
}

SessionError RecoverySession::Prepare(ScanMode mode) {
  mode_ = mode;
  prepared_ = PreparedScan{};
  stopped_ = false;
  deep_ = nullptr;
  engine_.reset();
  // A missing or unreadable index of stored scans is an empty one (each
  // look-up reads it again under the data home's lock).
  (void)index_->Load();
  if (mode == ScanMode::kCarve) return PrepareCarving();
  const bool deep = mode == ScanMode::kDeep;
  engine_ = CreateEngineForAddress(source_, deep ? 1 : 0, index_.get());
  if (!engine_) {
    // A source that cannot be opened at all says why (no rights to read a
    // disk is the common case, and the person needs to know it).
    std::shared_ptr<SectorSource> probe;
    SourceRange range;
    if (int rc = OpenSource(source_, probe, range)) return Failed(source_.text, UserMessage(rc), rc);
    return Failed(source_.text, deep ? "cannot be opened for the deep scan (or it is shorter than 16 KiB)"
                                     : "no FAT or NTFS file system found there (or it is shorter than 16 KiB)");
  }
  engine_->UseUnreadableAreas(&unreadable_);
  if (deep) {
    // The factory builds the deep scan for every boot area.
    deep_ = static_cast<CProfessionalRecovery*>(engine_.get());
    prepared_.storedScan = deep_->HasStoredScan();
    prepared_.storedScanNote = deep_->resumeNote();
    return {};
  }
  // Each quick scan gets a numbered folder of its own for its log.
  if (int rc = index_->BeginNewScan()) {
    return Failed(source_.text, "cannot make a folder for the scan log: " + UserMessage(rc), rc);
  }
  quickLogFolder_ = index_->CurrentLogFolder();
  prepared_.withoutNames = dynamic_cast<CFastExtRecovery*>(engine_.get()) != nullptr;
  return {};
}

SessionError RecoverySession::PrepareCarving() {
  // A source without one whole sector holds nothing to carve: said as the
  // other modes say it, not answered with an empty listing.
  std::shared_ptr<SectorSource> source;
  SourceRange range;
  if (int rc = OpenSource(source_, source, range)) return Failed(source_.text, UserMessage(rc), rc);
  const uint64_t sectors = source_.sectorCount                     ? source_.sectorCount
                           : source->totalSectors > source_.startSector ? source->totalSectors - source_.startSector
                                                                        : 0;
  if (sectors == 0) {
    uint64_t bytes = 0;
    if (const File* file = source->file()) (void)file->Size(bytes);
    return Failed(source_.text, "holds no whole sector (" + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
                                    "): nothing to carve");
  }
  auto carver = std::make_unique<CFileTypeRecovery>();
  carver->UseResumeIndex(*index_);
  carver->UseUnreadableAreas(&unreadable_);
  // The carver's log goes into a new numbered scan-log folder.
  int rc = index_->BeginNewScan();
  if (rc != kOk) return Failed(source_.text, "cannot make a folder for the scan log: " + UserMessage(rc), rc);
  rc = carver->OpenOnSource(std::move(source), range.startSector, range.EngineCount(), SourceKeyOf(source_));
  if (rc != kOk) return Failed(source_.text, "cannot open for carving: " + UserMessage(rc), rc);
  engine_ = std::move(carver);
  return {};
}

void RecoverySession::StartAfresh() {
  if (!deep_) return;
  deep_->ForgetStoredScan();
  prepared_.storedScan = deep_->HasStoredScan();
  prepared_.storedScanNote = deep_->resumeNote();
}

SessionError RecoverySession::Scan() {
  stopped_ = false;
  // The engine that reads the area says its sector size when it begins.
  unreadable_.Reset(512);
  if (!engine_) return Failed(source_.text, "no scan prepared");
  startTick_ = TickCount();
  SessionProgress start;
  start.stage = mode_ == ScanMode::kCarve  ? SessionStage::kCarving
                : mode_ == ScanMode::kDeep ? SessionStage::kDeepScanning
                                           : SessionStage::kScanning;
  {
    std::lock_guard<std::mutex> hold(progressLock_);
    progress_ = start;
  }
  int rc;
  if (mode_ == ScanMode::kCarve) {
    (void)engine_->SetCallbacks(OnScanProgress, nullptr, this, CarveDriver::kScale);  // only stored
    rc = CarveWholeArea(*static_cast<CFileTypeRecovery*>(engine_.get()), OnScanProgress, this);
    // Later calls (recovery) report through their own callbacks.
    (void)engine_->SetCallbacks(nullptr, nullptr, nullptr, 100);
  } else {
    (void)engine_->SetCallbacks(OnScanProgress, nullptr, this, 100);
    rc = engine_->Scan(nullptr);
  }
  {
    std::lock_guard<std::mutex> hold(progressLock_);
    progress_.stage = SessionStage::kFinished;
  }
  if (rc == kCancelCode) {
    stopped_ = true;
    return {};
  }
  if (rc != kOk) {
    // The place, when the engine names one, leads: "MFT record 1234: scan failed: ...".
    const std::string place = engine_->LastFailurePlace();
    return Failed(source_.text,
                  (place.empty() ? std::string() : place + ": ") +
                      (mode_ == ScanMode::kCarve ? "carving failed: " : "scan failed: ") + UserMessage(rc),
                  rc);
  }
  return {};
}

int RecoverySession::VisitRecords(const std::function<int(const ScanRecord&)>& visit) {
  if (!engine_) return kErrNotSupported;
  return engine_->VisitRecords(visit);
}

std::string RecoverySession::FolderPath(const ScanRecord& r) {
  std::string path;
  if (!engine_ || engine_->GetRecordPath(&r, path) != kOk) return {};
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

int RecoverySession::ListChosen(std::vector<ScanRecord>& out, size_t* leftOut) {
  out.clear();
  if (leftOut) *leftOut = 0;
  if (!engine_) return kErrNotSupported;
  // Without a choice the user asked for everything: every found file,
  // pictures whose content check failed and the "other" files of a large
  // scan included. With a choice, such pictures are left out unless asked
  // for, and counted.
  const bool everything = choice_.Everything();
  std::string patterns = everything ? std::string(kEveryFilePattern) : filter_.BuildPatternList();
  if (!everything && choice_.includeUnverified) patterns += std::string("|") + kUnverifiedPattern;
  const int rc = engine_->ListByType(patterns.c_str(), out);
  if (!everything && !choice_.includeUnverified && leftOut) {
    std::vector<ScanRecord> wider;
    // Only a count: a wider list that cannot be read leaves nothing out.
    (void)engine_->ListByType((patterns + "|" + kUnverifiedPattern).c_str(), wider);
    if (wider.size() > out.size()) *leftOut = wider.size() - out.size();
  }
  return rc;
}

void RecoverySession::DiscardQuickScanLog() {
  engine_.reset();
  deep_ = nullptr;
  if (!quickLogFolder_.empty()) (void)index_->RemoveByFolder(quickLogFolder_);
  quickLogFolder_.clear();
}

namespace {

// Carries a caller's progress function through the engines' C callback.
struct PercentRelay {
  const std::function<bool(int)>* percent;
  static int Call(void* user, int value, int) {
    const auto* self = static_cast<PercentRelay*>(user);
    return (self->percent && *self->percent && (*self->percent)(value)) ? kCancelCode : 0;
  }
};

}  // namespace

int RecoverySession::Search(const std::string& patterns, std::vector<ScanRecord>& out,
                            const std::function<bool(int percent)>& percent) {
  if (!engine_) return kErrNotSupported;
  PercentRelay relay{&percent};
  (void)engine_->SetListProgress(PercentRelay::Call, &relay);
  std::vector<ScanRecord> found;
  const int rc = engine_->ListByType(patterns.c_str(), found);
  (void)engine_->SetListProgress(nullptr, nullptr);
  out.insert(out.end(), found.begin(), found.end());
  return rc;
}

int RecoverySession::ExtractForPreview(const ScanRecord& record, std::filesystem::path& path, void* memory,
                                       unsigned* byteCount, const std::function<bool(int percent)>& percent) {
  path.clear();
  if (!engine_) {
    if (byteCount) *byteCount = 0;
    return kErrNotSupported;
  }
  PercentRelay relay{&percent};
  return engine_->ExtractForPreview(&record, path, memory, byteCount, PercentRelay::Call, &relay);
}

int RecoverySession::ReadFirstBytes(const ScanRecord& record, size_t limit, std::vector<uint8_t>& out,
                                    const std::function<bool()>& stop) {
  out.clear();
  if (!engine_) return kErrNotSupported;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(record.size, std::min<size_t>(limit, UINT32_MAX)));
  out.resize(want);
  unsigned got = static_cast<unsigned>(want);
  const std::function<bool(int)> percent = [&stop](int) { return stop && stop(); };
  PercentRelay relay{&percent};
  const int rc = engine_->ReadRecordStart(&record, out.data(), &got, PercentRelay::Call, &relay);
  out.resize(std::min<size_t>(got, want));
  return rc;
}

RecoveredFile RecoverySession::Recover(const ScanRecord& r, bool tree) {
  RecoveredFile done;
  done.folderPath = FolderPath(r);
  if (tree) {
    done.target = root_;
    std::stringstream parts(done.folderPath);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (!part.empty()) done.target /= MakeSafeName(part);
    }
    done.target /= MakeSafeName(r.Name());
  } else {
    done.target = root_ / CategoryOf(r.Name()) / MakeSafeName(r.Name());
  }
  if (!engine_ || root_.empty()) {
    done.result = kErrNotSupported;
    return done;
  }
  // Nothing below root is followed through a link, and a taken name makes
  // the file take the next free "name(n)": the writer says where it went.
  RecoveryTarget place;
  place.root = root_;
  place.folders = folders_;
  place.keepRecordedTimes = keepTimes_;
  (void)engine_->SetCallbacks(nullptr, OnFileProgress, this, 100);  // only stored
  done.result = engine_->RecoverRecord(&r, done.target, baseDepth_, &place);
  if (!place.written.empty()) done.target = place.written;
  if (tree && keepTimes_ && !r.isFolder && !place.written.empty()) NoteFolderTimes(r, place.written);
  if (done.result != kOk && done.result != kCancelCode) done.place = engine_->LastFailurePlace();
  return done;
}

void RecoverySession::NoteFolderTimes(const ScanRecord& record, const std::filesystem::path& written) {
  std::vector<ScanRecord> folders;
  if (engine_->GetRecordFolders(&record, folders) != kOk || folders.empty()) return;
  // The folders the file went into, innermost first, as the names were
  // taken ("name(1)" where "name" was held by something else).
  std::vector<std::filesystem::path> made;
  for (std::filesystem::path p = written.lexically_relative(root_).parent_path(); !p.empty(); p = p.parent_path()) {
    made.push_back(p);
  }
  if (made.size() != folders.size()) return;
  for (size_t i = 0; i < made.size(); ++i) {
    const FileTimes times = RecordedTimes(folders[i]);
    if (times.Any()) folderTimes_.emplace(made[i], times);
  }
}

void RecoverySession::FinishRecovery() {
  if (folderTimes_.empty()) return;
  DestinationFolder root;
  if (root.OpenRoot(root_) == kOk) {
    for (const auto& [relative, times] : folderTimes_) {
      DestinationFolder folder;
      // A folder that cannot be opened or stamped keeps the time of the recovery.
      if (root.OpenPath(relative, folder) == kOk) (void)folder.SetTimes(times);
    }
  }
  folderTimes_.clear();
}

SessionProgress RecoverySession::Progress() const {
  std::lock_guard<std::mutex> hold(progressLock_);
  return progress_;
}

uint64_t RecoverySession::FilesFound() const { return Progress().filesFound; }

void RecoverySession::RequestStop() { stop_.store(true); }

bool RecoverySession::StopRequested() const {
  return stop_.load() || (callbacks_.shouldStop && callbacks_.shouldStop());
}

void RecoverySession::Report(const SessionProgress& p) {
  {
    std::lock_guard<std::mutex> hold(progressLock_);
    progress_ = p;
  }
  if (callbacks_.progress) callbacks_.progress(p);
}

int RecoverySession::OnScanProgress(void* user, int progress, int scale, int extra, int a, int b, int c, int d, int e,
                                    int f, int) {
  auto* self = static_cast<RecoverySession*>(user);
  SessionProgress p = self->Progress();
  // The deep scan's phases and the carver's length walks report positions
  // counted a little differently; a bar that moves back and forth helps
  // nobody, so what is shown never goes backwards within a scan.
  p.percent = std::max(p.percent, static_cast<double>(progress) * scale / 100.0);
  p.secondsLeft = extra;
  // The deep scan and the carver pass sectors done, total sectors and files
  // found; the quick scans (and the closing report) pass zeros.
  const uint64_t total = Join(c, d);
  if (total != 0) {
    p.sectorsDone = p.sectorsTotal == total ? std::max(p.sectorsDone, Join(a, b)) : Join(a, b);
    p.sectorsTotal = total;
    p.filesFound = std::max(p.filesFound, Join(e, f));
  }
  p.elapsedSeconds = static_cast<double>(TickCount() - self->startTick_) / 1000.0;
  self->Report(p);
  return self->StopRequested() ? kCancelCode : 0;
}

int RecoverySession::OnFileProgress(void* user, int, int, int, const char*) {
  auto* self = static_cast<RecoverySession*>(user);
  return self->StopRequested() ? kCancelCode : 0;
}

}  // namespace aq
