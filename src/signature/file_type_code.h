// The numeric code of a recognised file type. The codes are stored in scan
// records and compared by the carver, so their values never change.
#pragma once

#include <cstdint>

namespace aq {

using FileTypeCode = int32_t;

enum : FileTypeCode {
  kTypeDoc = 0,     // compound document holding a word-processing document
  kTypeDocx = 1,    // ZIP package with a member under "word"
  kTypeOle = 2,     // compound document of no recognised application
  kTypeXls = 3,     // compound document holding a spreadsheet
  kTypeXlsx = 4,    // ZIP package with a member under "xl"
  kTypePpt = 5,     // compound document holding a presentation
  kTypePptx = 6,    // ZIP package with a member under "ppt"
  kTypeMso07 = 7,   // reachable only through the extension check
  kTypePdf = 8,
  kTypeGho = 9,
  kTypeJpg = 10,
  kTypeMp2 = 11,
  kTypeMp3 = 12,
  kTypeMid = 13,
  kTypeMmf = 14,
  kTypeMpeg = 15,
  kType3gp = 16,
  kTypeMov = 17,
  kTypeMp4 = 18,
  kTypeMkv = 19,
  kTypeTs = 20,
  kTypeWav = 21,
  kTypeAvi = 22,
  kTypeRmvb = 23,
  kTypeWmv = 24,
  kTypeApe = 25,
  kTypeSwf = 26,
  kTypeFlv = 27,
  kTypePsd = 28,
  kTypeBmp = 29,
  kTypePng = 30,
  kTypeGif = 31,
  kTypeTif = 32,
  kTypeCab = 33,
  kType7z = 34,
  kTypeZip = 35,
  kTypeGz = 36,
  kTypeRar = 37,
  kTypePst = 38,
  kTypeDb = 39,
  kTypeDbx = 40,
  kTypeExe = 41,
  kTypeDll = 42,
  kTypeSys = 43,
  kTypeFla = 44,
  kTypeTtf = 45,
  kTypeIco = 46,
  kTypeMts = 47,
  kTypeMxf = 48,
  kTypeNone = 49,  // no known file starts here
  // Text documents, carved by the rows that follow the catalogue's own. They
  // stand above kTypeNone so that no earlier code moves.
  kTypeHtml = 50,
  kTypeXml = 51,
  kTypeRtf = 52,
  kTypeTxt = 53,
  kTypeJson = 54,
  kTypeCsv = 55,
  kTypeIni = 56,
};

// One past the largest type code.
inline constexpr FileTypeCode kTypeCodeEnd = 57;

}  // namespace aq
