/*
 * Supplies ScanRecord's name accessors, the "|"-joined extension lists that type listings match
 * against, and the ordering every returned list is sorted by. List membership is a plain substring
 * search on a list's text, so adding an entry to a list changes which extensions match it.
 */
#include "engine/scan_record.h"

#include <cstring>

#include "platform/text.h"

namespace aq {

std::string ScanRecord::Name() const { return FieldText(name, sizeof name); }
void ScanRecord::SetName(std::string_view text) { CopyToField(text, name, sizeof name); }

const char* const ImageTypeList =
    "*.bmp|*.gif|*.jpg|*.jpeg|*.png|*.psd|*.tif|*.tiff|*.pcx|*.scr|*.ico|*.nef|*.nrw|*.crw|*.cr2|*.sr2|"
    "*.arw|*.srf|*.divu|*.pgm|*.k25|*.kdc|*.dcr|*.raf|*.iff|*.pbm|*.mef|*.jp2|*.mos|*.x3f|*.orf|*.erf|"
    "*.indd|*.pef|*.psp|*.mrw|*.dng|*.raw|*.pct|*.tga|*.thm";
const char* const AudioTypeList =
    "*.mp3|*.wav|*.ape|*.aiff|*.rps|*.mid|*.midi|*.m4a|*.m4p|*.au|*.ogg|*.wma|*.rm|*.ra|*.acd|*.amr|*.at3|"
    "*.caf|*.dss|*.m4r|*.nra|*.snd";
const char* const DocumentTypeList =
    "*.doc|*.xls|*.ppt|*.odt|*.ods|*.pdf|*.docx|*.xlsx|*.pptx|*.ole|*.txt|*.xml|*.chm|*.htm|*.html|*.pst|"
    "*.dbx|*.wps|*.dps|*.et|*.one|*.mpp|*.mdb|*.accdb|*.rtf";
const char* const VideoTypeList =
    "*.rmvb|*.rm|*.mpeg|*.mov|*.avi|*.wmv|*.asf|*.mp4|*.flv|*.fla|*.swf|*.m4v|*.3gp|*.dv|*.3g2|*.m4b|*.mkv|"
    "*.mts|*.divx|*.ogm|*.moi|*.vob|*.ajp|*.f4v|*.mqv|*.svi|*.vid|*.tod|*.hdmov|*.mod|*.mxf|*.lrv";
const char* const ArchiveTypeList =
    "*.zip|*.rar|*.gzip|*.tar|*.7z|*.cab|*.arj|*.lzh|*.ace|*.gz|*.uue|*.bz2|*.jar|*.iso";
const char* const PreviewDocumentTypeList =
    "*.pdf|*.doc|*.dot|*.docx|*.dotx|*.docm|*.dotm|*.rtf|*.odt|*.ppt|*.pptx|*.pptm|*.pps|*.ppsx|*.ppsm|"
    "*.odp|*.ods|*.xls|*.xlsx|*.xlsm|*.csv|*.odc|*.vsd|*.vsdm|*.vsdx|*.pub|*.mpp|*.ics|*.vcf|*.msg|*.zip|*.rar|"
    "*.gzip|*.tar|*.7z|*.cab|*.arj|*.lzh|*.ace|*.gz|*.uue|*.bz2|*.jar|*.iso";

// Built once on the first call and shared after that; the language makes that first initialisation
// happen only once even with concurrent callers.
const std::string& AllTypesList() {
  static const std::string all = std::string(ImageTypeList) + "|" + AudioTypeList + "|" + DocumentTypeList + "|" +
                                 VideoTypeList + "|" + ArchiveTypeList;
  return all;
}

// "photo.tar.gz" gives "gz"; "notes." and "README" both give an empty view, which ExtensionInList
// rejects.
std::string_view NameExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

bool ExtensionInList(std::string_view ext, std::string_view list) {
  if (ext.empty()) return false;
  // "JPG" becomes ".jpg" and is found in ImageTypeList; so is "jp", since the search finds a
  // prefix of a listed extension as well.
  std::string needle = "." + AsciiLower(ext);
  return list.find(needle) != std::string_view::npos;
}

bool RecordLess(const ScanRecord& a, const ScanRecord& b) {
  const bool af = a.isFolder != 0, bf = b.isFolder != 0;
  if (af != bf) return !af;
  // strnlen stops at the field's end, so a name with no NUL is never read past its 260 bytes.
  const size_t na = strnlen(a.name, sizeof a.name), nb = strnlen(b.name, sizeof b.name);
  for (size_t i = 0; i < na && i < nb; ++i) {
    unsigned char ca = static_cast<unsigned char>(a.name[i]), cb = static_cast<unsigned char>(b.name[i]);
    // Only ASCII letters are folded; UTF-8 bytes above 127 compare by raw value.
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb;
  }
  // With an equal common part the shorter name sorts first ("ab" before "abc"); equal names return
  // false both ways.
  return na < nb;
}

}  // namespace aq
