/*
 * Maps file categories to their extensions, keeps the user's chosen extensions, and turns that
 * choice into a "|"-separated pattern list. It also names a file's category by its extension and
 * finds a free path for a file. Selection state lives in selection_, keyed by lower-case extension
 * with the category that added it. SetCategory, SelectAll and AddExtension fill it, and
 * BuildPatternList reads it.
 */
#include "engine/file_type_filter.h"

#include <sys/stat.h>

#include "engine/scan_record.h"
#include "platform/text.h"

namespace aq {

// Each list is a function-local static built once, so the returned reference stays valid for the
// whole program. Any value outside the five named categories, kOther included, gets the
// single-entry list {"other"}.
const std::vector<std::string>& CategoryExtensions(FileCategory category) {
  // The options' extensions as the file-type page carries them.
  static const std::vector<std::string> photo = {
      "bmp", "gif", "jpg", "jpeg", "png", "psd", "tif", "tiff", "pcx", "scr", "ico", "nef", "nrw",
      "crw", "cr2", "sr2", "arw", "srf", "djvu", "pgm", "kdc", "dcr", "raf", "iff", "pbm", "mef",
      "jp2", "mos", "x3f", "orf", "erf", "indd", "pef", "psp", "raw", "pct", "tga", "thm"};
  static const std::vector<std::string> audio = {"mp3", "wav", "aiff", "rps", "mid", "midi", "m4a", "m4p",
                                                 "au",  "ogg", "wma",  "rm",  "ra",  "acd",  "amr", "at3",
                                                 "caf", "dss", "m4r",  "nra", "snd"};
  static const std::vector<std::string> video = {
      "rmvb", "rm",   "mpeg", "mov", "avi", "wmv", "asf", "mp4", "m4v", "3gp", "dv",  "3g2",   "m4b", "mkv", "mts",
      "divx", "ogm",  "moi",  "vob", "ajp", "f4v", "mvq", "svi", "vid", "tod", "hdmov", "mod", "mxf", "lrv"};
  static const std::vector<std::string> office = {"doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "pdf",
                                                  "xml", "html", "htm", "chm",  "ods", "ole",  "odt", "pst",
                                                  "dbx", "wps",  "dps", "et",   "one", "mpp",  "mdb", "accdb"};
  static const std::vector<std::string> zip = {"zip", "rar", "tar", "gzip", "7z",  "cab", "arj",
                                               "lzh", "ace", "gz",  "uue",  "bz2", "jar", "iso"};
  static const std::vector<std::string> other = {"other"};
  switch (category) {
    case FileCategory::kPhoto: return photo;
    case FileCategory::kAudio: return audio;
    case FileCategory::kVideo: return video;
    case FileCategory::kOffice: return office;
    case FileCategory::kZip: return zip;
    case FileCategory::kOther: break;
  }
  return other;
}

// kOther is included, so after this call the selection also holds the literal extension "other".
void FileTypeFilter::SelectAll() {
  for (auto c : {FileCategory::kPhoto, FileCategory::kAudio, FileCategory::kVideo, FileCategory::kOffice,
                 FileCategory::kZip, FileCategory::kOther}) {
    SetCategory(c, true);
  }
}

// Extensions are shared across categories ("rm" is in both audio and video). Selecting one
// reassigns the extension to the later category. Deselecting either category erases it, even while
// the other stays selected.
void FileTypeFilter::SetCategory(FileCategory category, bool selected) {
  for (const auto& ext : CategoryExtensions(category)) {
    if (selected) selection_[ext] = category;
    else selection_.erase(ext);
  }
}

// For example, "..JPG" becomes "jpg" and is stored as kOther, replacing any category it already
// had. An empty input or one made only of dots adds nothing.
void FileTypeFilter::AddExtension(const std::string& ext) {
  std::string e = AsciiLower(ext);
  while (!e.empty() && e.front() == '.') e.erase(e.begin());
  if (!e.empty()) selection_[e] = FileCategory::kOther;
}

std::string FileTypeFilter::BuildPatternList() const {
  // With nothing selected, the result is every known type list joined by "|", rather than an empty
  // pattern.
  if (selection_.empty()) {
    return std::string(ImageTypeList) + "|" + AudioTypeList + "|" + VideoTypeList + "|" + DocumentTypeList + "|" +
           ArchiveTypeList;
  }
  std::string out;
  for (const auto& [ext, option] : selection_) {
    if (!out.empty()) out += "|";
    out += "*." + ext;
  }
  return out;
}

// The lists are tried in this order and the first match wins. A name without an extension, or with
// an unlisted one, is "others".
std::string CategoryOf(const std::string& fileName) {
  const std::string_view ext = NameExtension(fileName);
  if (ext.empty()) return "others";
  if (ExtensionInList(ext, ImageTypeList)) return "photo";
  if (ExtensionInList(ext, AudioTypeList)) return "audio";
  if (ExtensionInList(ext, VideoTypeList)) return "video";
  if (ExtensionInList(ext, DocumentTypeList)) return "document";
  if (ExtensionInList(ext, ArchiveTypeList)) return "archive";
  return "others";
}

std::string UniqueName(const std::string& path) {
  struct stat st;
  // Any lstat failure counts as a free name, not only a missing file. lstat also sees a dangling
  // link as a taken name.
  if (::lstat(path.c_str(), &st) != 0) return path;
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string folder = path.substr(0, nameStart);
  const std::string_view name = std::string_view(path).substr(nameStart);
  // Bounded: a folder cannot hold more names than this in practice, and a
  // caller gets the last candidate rather than a loop without end.
  for (unsigned n = 1; n < 1000000; ++n) {
    std::string candidate = folder + NumberedName(name, n);
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  // The final candidate is returned without being checked.
  return folder + NumberedName(name, 1000000);
}

}  // namespace aq
