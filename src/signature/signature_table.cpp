// The signature table as plain data. Common media types come first, because
// every sector a length rule walks over goes through these rows in order.
#include "signature/signature_table.h"

#include <array>

#include "signature/recognisers.h"

namespace aq {

constexpr SignatureRow SignatureTable[kSignatureRowCount + 1] = {
    {"mpeg", kTypeMpeg, RecogniseMpeg, nullptr},
    {"mpg", kTypeMpeg, RecogniseMpeg, nullptr},
    {"vob", kTypeMpeg, RecogniseMpeg, nullptr},
    {"mp4", kTypeMp4, RecogniseMp4, nullptr},
    {"rmvb", kTypeRmvb, RecogniseRealMedia, nullptr},
    {"rm", kTypeRmvb, RecogniseRealMedia, nullptr},
    {"wmv", kTypeWmv, RecogniseAsf, nullptr},
    {"asf", kTypeWmv, RecogniseAsf, nullptr},
    {"wma", kTypeWmv, RecogniseAsf, nullptr},
    {"swf", kTypeSwf, RecogniseSwf, nullptr},
    {"avi", kTypeAvi, RecogniseAvi, nullptr},
    {"flv", kTypeFlv, RecogniseFlv, nullptr},
    {"3gp", kType3gp, Recognise3gp, nullptr},
    {"mkv", kTypeMkv, RecogniseMatroska, nullptr},
    {"ts", kTypeTs, RecogniseTransportStream, nullptr},
    {"mts", kTypeMts, RecogniseMts, nullptr},
    {"mxf", kTypeMxf, RecogniseMxf, nullptr},
    {"mp3", kTypeMp3, RecogniseMp3, nullptr},
    {"mid", kTypeMid, RecogniseMidi, nullptr},
    {"ape", kTypeApe, RecogniseApe, nullptr},
    {"wav", kTypeWav, RecogniseWav, nullptr},
    {"mov", kTypeMov, RecogniseMov, nullptr},
    {"mp2", kTypeMp2, RecogniseMp2, nullptr},
    {"mmf", kTypeMmf, RecogniseMmf, nullptr},
    // Ahead of the compound-document rows: every compound document is
    // carved as fla, and those rows answer only the extension check.
    {"fla", kTypeFla, RecogniseFla, nullptr},
    {"gif", kTypeGif, RecogniseGif, nullptr},
    {"bmp", kTypeBmp, RecogniseBmp, nullptr},
    {"dib", kTypeBmp, RecogniseBmp, nullptr},
    {"jpg", kTypeJpg, RecogniseJpeg, nullptr},
    {"jpeg", kTypeJpg, RecogniseJpeg, nullptr},
    {"jpe", kTypeJpg, RecogniseJpeg, nullptr},
    {"jfif", kTypeJpg, RecogniseJpeg, nullptr},
    {"png", kTypePng, RecognisePng, nullptr},
    {"psd", kTypePsd, RecognisePsd, nullptr},
    {"tif", kTypeTif, RecogniseTiff, nullptr},
    {"tiff", kTypeTif, RecogniseTiff, nullptr},
    {"ico", kTypeIco, RecogniseIcon, nullptr},
    {"doc", kTypeDoc, RecogniseCompoundDocument, nullptr},
    {"dot", kTypeDoc, RecogniseCompoundDocument, nullptr},
    {"wps", kTypeDoc, RecogniseCompoundDocument, nullptr},
    {"wpt", kTypeDoc, RecogniseCompoundDocument, nullptr},
    {"xls", kTypeXls, RecogniseCompoundDocument, nullptr},
    {"xlt", kTypeXls, RecogniseCompoundDocument, nullptr},
    {"xla", kTypeXls, RecogniseCompoundDocument, nullptr},
    {"et", kTypeXls, RecogniseCompoundDocument, nullptr},
    {"ett", kTypeXls, RecogniseCompoundDocument, nullptr},
    {"ppt", kTypePpt, RecogniseCompoundDocument, nullptr},
    {"pot", kTypePpt, RecogniseCompoundDocument, nullptr},
    {"pps", kTypePpt, RecogniseCompoundDocument, nullptr},
    {"dps", kTypePpt, RecogniseCompoundDocument, nullptr},
    {"dpt", kTypePpt, RecogniseCompoundDocument, nullptr},
    {"ole", kTypeOle, RecogniseCompoundDocument, nullptr},
    {"docx", kTypeDocx, RecogniseZipPackage, nullptr},
    {"docm", kTypeDocx, RecogniseZipPackage, nullptr},
    {"dotm", kTypeDocx, RecogniseZipPackage, nullptr},
    {"dotx", kTypeDocx, RecogniseZipPackage, nullptr},
    {"xlsx", kTypeXlsx, RecogniseZipPackage, nullptr},
    {"xlsb", kTypeXlsx, RecogniseZipPackage, nullptr},
    {"xlsm", kTypeXlsx, RecogniseZipPackage, nullptr},
    {"xlsx", kTypeXlsx, RecogniseZipPackage, nullptr},
    {"xlam", kTypeXlsx, RecogniseZipPackage, nullptr},
    {"xltx", kTypeXlsx, RecogniseZipPackage, nullptr},
    {"xltm", kTypeXlsx, RecogniseZipPackage, nullptr},
    {"pptx", kTypePptx, RecogniseZipPackage, nullptr},
    {"pptm", kTypePptx, RecogniseZipPackage, nullptr},
    {"potx", kTypePptx, RecogniseZipPackage, nullptr},
    {"potm", kTypePptx, RecogniseZipPackage, nullptr},
    {"ppsx", kTypePptx, RecogniseZipPackage, nullptr},
    {"ppsm", kTypePptx, RecogniseZipPackage, nullptr},
    {"mso07", kTypeMso07, RecogniseZipPackage, nullptr},
    {"pdf", kTypePdf, RecognisePdf, nullptr},
    {"gz", kTypeGz, RecogniseGzip, nullptr},
    {"gzip", kTypeGz, RecogniseGzip, nullptr},
    {"7z", kType7z, Recognise7z, nullptr},
    {"zip", kTypeZip, RecogniseZip, nullptr},
    {"rar", kTypeRar, RecogniseRar, nullptr},
    {"cab", kTypeCab, RecogniseCab, nullptr},
    {"exe", kTypeExe, RecognisePe, nullptr},
    {"dll", kTypeDll, RecognisePe, nullptr},
    {"sys", kTypeSys, RecognisePe, nullptr},
    {"gho", kTypeGho, RecogniseGho, nullptr},
    {"db", kTypeDb, RecogniseSqlite, nullptr},
    {"dbx", kTypeDbx, RecogniseDbx, nullptr},
    {"pst", kTypePst, RecognisePst, nullptr},
    {"fla", kTypeFla, RecogniseFla, nullptr},
    {"ttf", kTypeTtf, RecogniseTrueType, nullptr},
    {"ico", kTypeIco, RecogniseIcon, nullptr},
    {nullptr, kTypeNone, nullptr, nullptr},
};

namespace {

// Each recogniser once, with the first row that carries it, in table order.
// Asking a repeated recogniser again could only repeat its answer.
struct DistinctRecogniser {
  Recogniser recogniser;
  int row;
};

bool SeenBefore(size_t row) {
  for (size_t earlier = 0; earlier < row; ++earlier) {
    if (SignatureTable[earlier].recogniser == SignatureTable[row].recogniser) return true;
  }
  return false;
}

struct DistinctRecognisers {
  std::array<DistinctRecogniser, kSignatureRowCount> items{};
  size_t count = 0;
};

// Built on first use from the table; the table itself stays plain data.
const DistinctRecognisers& Distinct() {
  static const DistinctRecognisers distinct = [] {
    DistinctRecognisers d;
    for (size_t row = 0; row < kSignatureRowCount; ++row) {
      if (SignatureTable[row].recogniser && !SeenBefore(row)) {
        d.items[d.count++] = {SignatureTable[row].recogniser, static_cast<int>(row)};
      }
    }
    return d;
  }();
  return distinct;
}

bool SameExtension(std::string_view a, const char* rowExtension) {
  std::string_view b(rowExtension);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

int FirstRowWithExtension(std::string_view extension) {
  if (extension.empty()) return -1;
  for (size_t row = 0; row < kSignatureRowCount; ++row) {
    if (SameExtension(extension, SignatureTable[row].extension)) return static_cast<int>(row);
  }
  return -1;
}

int FirstRowWithType(FileTypeCode type) {
  for (size_t row = 0; row < kSignatureRowCount; ++row) {
    if (SignatureTable[row].type == type) return static_cast<int>(row);
  }
  return -1;
}

const char* ExtensionOfType(FileTypeCode type) {
  const int row = FirstRowWithType(type);
  return row < 0 ? nullptr : SignatureTable[row].extension;
}

FileTypeCode RecogniseSector(const uint8_t* bytes, size_t length, int* answeringRow) {
  const DistinctRecognisers& distinct = Distinct();
  for (size_t i = 0; i < distinct.count; ++i) {
    const FileTypeCode type = distinct.items[i].recogniser(bytes, length);
    if (type != kTypeNone) {
      if (answeringRow) *answeringRow = distinct.items[i].row;
      return type;
    }
  }
  if (answeringRow) *answeringRow = -1;
  return kTypeNone;
}

}  // namespace aq
