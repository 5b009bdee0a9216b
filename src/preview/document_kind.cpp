#include "preview/document_kind.h"

#include <array>

namespace aq::preview {
namespace {

struct KindList {
  DocumentKind kind;
  std::initializer_list<const char16_t*> extensions;
};

// The extension lists of the preview, in the order they are tried.
const std::array<KindList, 5> kLists{{
    {DocumentKind::kWord, {u"doc", u"dot", u"docx", u"dotx", u"docm", u"dotm", u"rtf", u"odt"}},
    {DocumentKind::kPresentation, {u"ppt", u"pptx", u"pptm", u"pps", u"ppsx", u"ppsm", u"odp"}},
    {DocumentKind::kSpreadsheet,
     {u"xls", u"xlsx", u"xlsm", u"csv", u"odc", u"vsd", u"vsdm", u"vsdx", u"pub", u"mpp", u"ics", u"vcf", u"msg",
      // The OpenDocument sheet beside its text and presentation siblings.
      u"ods"}},
    {DocumentKind::kPdf, {u"pdf"}},
    {DocumentKind::kArchive,
     {u"zip", u"rar", u"gzip", u"tar", u"7z", u"cab", u"arj", u"lzh", u"ace", u"gz", u"uue", u"bz2", u"jar", u"iso"}},
}};

}  // namespace

DocumentKind DocumentKindFor(QStringView extension) {
  for (const KindList& list : kLists) {
    for (const char16_t* item : list.extensions) {
      if (extension == QStringView(item)) return list.kind;
    }
  }
  return DocumentKind::kNone;
}

}  // namespace aq::preview
