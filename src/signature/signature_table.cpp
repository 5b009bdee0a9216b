// The signature table as plain data. Common media types come first, because
// every sector a length rule walks over goes through these rows in order.
#include "signature/signature_table.h"

#include <array>
#include <cstring>

#include "signature/recognisers.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature/text_run.h"

namespace aq {

constexpr SignatureRow SignatureTable[kSignatureRowCount + 1] = {
    {"mpeg", kTypeMpeg, RecogniseMpeg, MpegEnd},
    {"mpg", kTypeMpeg, RecogniseMpeg, MpegEnd},
    {"vob", kTypeMpeg, RecogniseMpeg, MpegEnd},
    {"mp4", kTypeMp4, RecogniseMp4, Mp4End},
    {"rmvb", kTypeRmvb, RecogniseRealMedia, RealMediaEnd},
    {"rm", kTypeRmvb, RecogniseRealMedia, RealMediaEnd},
    {"wmv", kTypeWmv, RecogniseAsf, AsfHeaderSize},
    {"asf", kTypeWmv, RecogniseAsf, AsfHeaderSize},
    {"wma", kTypeWmv, RecogniseAsf, AsfHeaderSize},
    {"swf", kTypeSwf, RecogniseSwf, SwfHeaderSize},
    {"avi", kTypeAvi, RecogniseAvi, RiffHeaderSize},
    {"flv", kTypeFlv, RecogniseFlv, FlvEnd},
    {"3gp", kType3gp, Recognise3gp, ThreeGpEnd},
    {"mkv", kTypeMkv, RecogniseMatroska, MatroskaEnd},
    {"ts", kTypeTs, RecogniseTransportStream, TransportStreamEnd},
    {"mts", kTypeMts, RecogniseMts, PlainWalk<kLimit6GiB>},
    {"mxf", kTypeMxf, RecogniseMxf, PlainWalk<kLimit6GiB>},
    {"mp3", kTypeMp3, RecogniseMp3, Mp3End},
    {"mid", kTypeMid, RecogniseMidi, MidiEnd},
    {"ape", kTypeApe, RecogniseApe, ApeEnd},
    {"wav", kTypeWav, RecogniseWav, RiffHeaderSize},
    {"mov", kTypeMov, RecogniseMov, MovEnd},
    {"mp2", kTypeMp2, RecogniseMp2, PlainWalk<kLimit256MiB>},
    {"mmf", kTypeMmf, RecogniseMmf, PlainWalk<kLimit256MiB>},
    {"gif", kTypeGif, RecogniseGif, GifEnd},
    {"bmp", kTypeBmp, RecogniseBmp, BmpHeaderSize},
    {"dib", kTypeBmp, RecogniseBmp, BmpHeaderSize},
    {"jpg", kTypeJpg, RecogniseJpeg, JpegEnd},
    {"jpeg", kTypeJpg, RecogniseJpeg, JpegEnd},
    {"jpe", kTypeJpg, RecogniseJpeg, JpegEnd},
    {"jfif", kTypeJpg, RecogniseJpeg, JpegEnd},
    {"png", kTypePng, RecognisePng, PngEnd},
    {"psd", kTypePsd, RecognisePsd, PsdEnd},
    {"tif", kTypeTif, RecogniseTiff, TiffEnd},
    {"tiff", kTypeTif, RecogniseTiff, TiffEnd},
    {"ico", kTypeIco, RecogniseIcon, IconHeaderSize},
    {"doc", kTypeDoc, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"dot", kTypeDoc, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"wps", kTypeDoc, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"wpt", kTypeDoc, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"xls", kTypeXls, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"xlt", kTypeXls, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"xla", kTypeXls, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"et", kTypeXls, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"ett", kTypeXls, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"ppt", kTypePpt, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"pot", kTypePpt, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"pps", kTypePpt, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"dps", kTypePpt, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"dpt", kTypePpt, RecogniseCompoundDocument, CompoundDocumentEnd},
    {"ole", kTypeOle, RecogniseCompoundDocument, CompoundDocumentEnd},
    // After the compound-document rows, which answer for every document with
    // the full compound-document magic: Word, Excel and PowerPoint files are
    // carved as such and measured by their allocation table. Only a sector
    // with the first four magic bytes alone is taken for a Flash authoring file.
    {"fla", kTypeFla, RecogniseFla, PlainWalk<kLimit256MiB>},
    {"docx", kTypeDocx, RecogniseZipPackage, ZipPackageEnd},
    {"docm", kTypeDocx, RecogniseZipPackage, ZipPackageEnd},
    {"dotm", kTypeDocx, RecogniseZipPackage, ZipPackageEnd},
    {"dotx", kTypeDocx, RecogniseZipPackage, ZipPackageEnd},
    {"xlsx", kTypeXlsx, RecogniseZipPackage, ZipPackageEnd},
    {"xlsb", kTypeXlsx, RecogniseZipPackage, ZipPackageEnd},
    {"xlsm", kTypeXlsx, RecogniseZipPackage, ZipPackageEnd},
    {"xlsx", kTypeXlsx, RecogniseZipPackage, ZipPackageEnd},
    {"xlam", kTypeXlsx, RecogniseZipPackage, ZipPackageEnd},
    {"xltx", kTypeXlsx, RecogniseZipPackage, ZipPackageEnd},
    {"xltm", kTypeXlsx, RecogniseZipPackage, ZipPackageEnd},
    {"pptx", kTypePptx, RecogniseZipPackage, ZipPackageEnd},
    {"pptm", kTypePptx, RecogniseZipPackage, ZipPackageEnd},
    {"potx", kTypePptx, RecogniseZipPackage, ZipPackageEnd},
    {"potm", kTypePptx, RecogniseZipPackage, ZipPackageEnd},
    {"ppsx", kTypePptx, RecogniseZipPackage, ZipPackageEnd},
    {"ppsm", kTypePptx, RecogniseZipPackage, ZipPackageEnd},
    {"mso07", kTypeMso07, RecogniseZipPackage, ZipPackageEnd},
    {"pdf", kTypePdf, RecognisePdf, PdfEnd},
    {"gz", kTypeGz, RecogniseGzip, GzipEnd},
    {"gzip", kTypeGz, RecogniseGzip, GzipEnd},
    {"7z", kType7z, Recognise7z, SevenZipEnd},
    {"zip", kTypeZip, RecogniseZip, ZipEnd},
    {"rar", kTypeRar, RecogniseRar, RarEnd},
    {"cab", kTypeCab, RecogniseCab, CabHeaderSize},
    {"exe", kTypeExe, RecognisePe, nullptr},
    {"dll", kTypeDll, RecognisePe, nullptr},
    {"sys", kTypeSys, RecognisePe, nullptr},
    {"gho", kTypeGho, RecogniseGho, nullptr},
    {"db", kTypeDb, RecogniseSqlite, SqliteEnd},
    {"dbx", kTypeDbx, RecogniseDbx, PlainWalk<kLimit2GiB>},
    {"pst", kTypePst, RecognisePst, PlainWalk<kLimit2GiB>},
    {"fla", kTypeFla, RecogniseFla, PlainWalk<kLimit256MiB>},
    {"ttf", kTypeTtf, RecogniseTrueType, TrueTypeHeaderSize},
    {"ico", kTypeIco, RecogniseIcon, IconHeaderSize},
    // Past the catalogue's rows: file starts the rows above miss, and the
    // text family. They stand last, so every earlier row answers first and
    // no earlier type changes; a code's first row still gives its extension
    // and length rule (JPEG, SWF and MP3 measure any start of theirs).
    {"jpg", kTypeJpg, RecogniseJpegAnySegment, JpegEnd},
    {"swf", kTypeSwf, RecogniseSwfAnyVersion, SwfHeaderSize},
    {"mp3", kTypeMp3, RecogniseMp3Frames, Mp3End},
    {"html", kTypeHtml, RecogniseHtml, TextEnd},
    {"xml", kTypeXml, RecogniseXml, TextEnd},
    {"rtf", kTypeRtf, RecogniseRtf, RtfEnd},
    {"json", kTypeJson, RecognisePlainText, JsonEnd},
    {"csv", kTypeCsv, RecognisePlainText, TextEnd},
    {"ini", kTypeIni, RecognisePlainText, TextEnd},
    {"txt", kTypeTxt, RecognisePlainText, TextEnd},
    {nullptr, kTypeNone, nullptr, nullptr},
};

namespace {

// Each recogniser once, with the first row that carries it, in table order.
// Asking a repeated recogniser again could only repeat its answer.
struct DistinctRecogniser {
  Recogniser recogniser;
  int row;
  bool startOnly;  // see kStartOnly
};

// Recognisers that answer for the first sector of a file only. Bare audio
// frames and text also make up the inside of many other files (a video's
// sound, a document's markup), so such a sector never ends another file.
constexpr Recogniser kStartOnly[] = {RecogniseMp3Frames, RecognisePlainText};

bool StartOnly(Recogniser r) {
  for (Recogniser s : kStartOnly) {
    if (s == r) return true;
  }
  return false;
}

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
        d.items[d.count++] = {SignatureTable[row].recogniser, static_cast<int>(row),
                              StartOnly(SignatureTable[row].recogniser)};
      }
    }
    return d;
  }();
  return distinct;
}

// Every sector a scan reads goes through the recognisers, so they are not
// all asked: each can only answer when the sector starts with one of a few
// bytes, or when a fixed mark stands at a fixed place further in. A sector
// is sorted by its first byte and those marks, and only the recognisers
// that can answer for that sort are asked, in table order, which gives the
// same first answer as asking them all.
enum Mark : uint8_t {
  kMarkFtyp = 1,          // "ftyp" at 4: an ISO base-media file
  kMarkPat = 2,           // B0 11 at 10: a PAT section after a 192-byte packet's time stamp
  kMarkContentTypes = 4,  // "[" at 31: a package's "[Content_Types].xml" first member
};
constexpr size_t kMarkSorts = 8;

struct Anchor {
  Recogniser recogniser;
  const char* firstBytes;  // the bytes a sector may start with; null: none on its own
  size_t firstByteCount;
  uint8_t marks;           // or any of these marks
};

// What each recogniser needs before it can answer. A recogniser missing
// here is asked for every sector.
const Anchor kAnchors[] = {
    {RecogniseMpeg, "\x00", 1, 0},
    {RecogniseMp4, nullptr, 0, kMarkFtyp},
    {RecogniseRealMedia, ".", 1, 0},
    {RecogniseAsf, "\x30", 1, 0},
    {RecogniseSwf, "CF", 2, 0},
    {RecogniseAvi, "R", 1, 0},
    {RecogniseFlv, "F", 1, 0},
    {Recognise3gp, nullptr, 0, kMarkFtyp},
    {RecogniseMatroska, "\x1A", 1, 0},
    {RecogniseTransportStream, "\x47", 1, 0},
    {RecogniseMts, nullptr, 0, kMarkPat},
    {RecogniseMxf, "\x06", 1, 0},
    {RecogniseMp3, "I", 1, 0},
    {RecogniseMidi, "M", 1, 0},
    {RecogniseApe, "M", 1, 0},
    {RecogniseWav, "R", 1, 0},
    {RecogniseMov, "m", 1, kMarkFtyp},
    {RecogniseMp2, "\xFF", 1, 0},
    {RecogniseMmf, "M", 1, 0},
    {RecogniseGif, "G", 1, 0},
    {RecogniseBmp, "B", 1, 0},
    {RecogniseJpeg, "\xFF", 1, 0},
    {RecognisePng, "\x89", 1, 0},
    {RecognisePsd, "8", 1, 0},
    {RecogniseTiff, "MI", 2, 0},
    {RecogniseIcon, "\x00", 1, 0},
    {RecogniseCompoundDocument, "\xD0", 1, 0},
    {RecogniseFla, "\xD0", 1, 0},
    {RecogniseZipPackage, "P", 1, kMarkContentTypes},
    {RecognisePdf, "%", 1, 0},
    {RecogniseGzip, "\x1F", 1, 0},
    {Recognise7z, "7", 1, 0},
    {RecogniseZip, "P", 1, 0},
    {RecogniseRar, "R", 1, 0},
    {RecogniseCab, "M", 1, 0},
    {RecognisePe, "M", 1, 0},
    {RecogniseGho, "\xFE", 1, 0},
    {RecogniseSqlite, "S", 1, 0},
    {RecogniseDbx, "\xCF", 1, 0},
    {RecognisePst, "!", 1, 0},
    {RecogniseTrueType, "\x00", 1, 0},
    {RecogniseJpegAnySegment, "\xFF", 1, 0},
    {RecogniseMp3Frames, "\xFF", 1, 0},
    {RecogniseSwfAnyVersion, "FCZ", 3, 0},
    {RecogniseHtml, "<\xEF \t\r\n", 6, 0},
    {RecogniseXml, "<\xEF \t\r\n", 6, 0},
    {RecogniseRtf, "{", 1, 0},
    // RecognisePlainText: any sector may start with text.
};

bool CanAnswer(Recogniser recogniser, uint8_t firstByte, size_t marks) {
  for (const Anchor& a : kAnchors) {
    if (a.recogniser != recogniser) continue;
    if ((a.marks & marks) != 0) return true;
    for (size_t k = 0; k < a.firstByteCount; ++k) {
      if (static_cast<uint8_t>(a.firstBytes[k]) == firstByte) return true;
    }
    return false;
  }
  return true;
}

// For each sort, the distinct recognisers that can answer, in table order.
struct Dispatch {
  struct List {
    uint8_t count = 0;
    uint8_t items[kSignatureRowCount];
  };
  List lists[256][kMarkSorts];
};

const Dispatch& TheDispatch() {
  static const Dispatch* const dispatch = [] {
    auto* d = new Dispatch();
    const DistinctRecognisers& distinct = Distinct();
    for (size_t b = 0; b < 256; ++b) {
      for (size_t m = 0; m < kMarkSorts; ++m) {
        Dispatch::List& list = d->lists[b][m];
        for (size_t i = 0; i < distinct.count; ++i) {
          if (CanAnswer(distinct.items[i].recogniser, static_cast<uint8_t>(b), m)) {
            list.items[list.count++] = static_cast<uint8_t>(i);
          }
        }
      }
    }
    return d;
  }();
  return *dispatch;
}

size_t MarksOf(const uint8_t* bytes, size_t length) {
  size_t marks = 0;
  if (length >= 8 && std::memcmp(bytes + 4, "ftyp", 4) == 0) marks |= kMarkFtyp;
  if (length >= 12 && bytes[10] == 0xB0 && bytes[11] == 0x11) marks |= kMarkPat;
  if (length >= 32 && bytes[31] == '[') marks |= kMarkContentTypes;
  return marks;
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

FileTypeCode RecogniseSector(CarveContext& ctx, const uint8_t* bytes, size_t length, int* answeringRow,
                             RecogniseFor purpose) {
  if (answeringRow) *answeringRow = -1;
  // Every recogniser needs at least two bytes.
  if (!bytes || length < 2) return kTypeNone;
  const DistinctRecognisers& distinct = Distinct();
  const Dispatch::List& list = TheDispatch().lists[bytes[0]][MarksOf(bytes, length)];
  for (size_t k = 0; k < list.count; ++k) {
    const DistinctRecogniser& r = distinct.items[list.items[k]];
    if (r.startOnly && purpose == RecogniseFor::kBoundary) continue;
    const FileTypeCode type = r.recogniser(ctx, bytes, length);
    if (type != kTypeNone) {
      if (answeringRow) *answeringRow = r.row;
      return type;
    }
  }
  return kTypeNone;
}

}  // namespace aq
