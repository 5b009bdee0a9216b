// Headers written by real tools, identified through the whole table: the
// type code, the extension a carved file gets, and the content check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hand_built_headers.h"
#include "signature/signature_catalogue.h"
#include "signature/signature_table.h"
#include "signature_test_support.h"

namespace aq {
namespace {

using test::Quote;
using test::TempDir;

struct MadeFile {
  const char* name;       // file name in the work folder; its extension guides convert
  const char* tool;       // the tool the command needs; null for a committed fixture
  const char* make;       // shell command run in the work folder; $OUT is the file
  FileTypeCode expected;  // the code identification gives
  const char* extension;  // the extension that code stands for
};

// Files for the package cases: a content-types member first, as Office writes.
constexpr const char* kPackageParts =
    "mkdir -p _rels word xl ppt && printf '<?xml version=\"1.0\"?><Types/>' > '[Content_Types].xml' && "
    "printf '<Relationships/>' > _rels/.rels && printf '<w:document/>' > word/document.xml && "
    "printf '<workbook/>' > xl/workbook.xml && printf '<p:presentation/>' > ppt/presentation.xml && "
    "head -c 16384 /dev/urandom > _rels/blob.bin && ";

const MadeFile kMadeFiles[] = {
    {"picture.jpg", "convert", "convert -size 32x24 gradient:red-blue $OUT", kTypeJpg, "jpg"},
    {"picture.png", "convert", "convert -size 32x24 gradient:red-blue $OUT", kTypePng, "png"},
    {"picture.gif", "convert", "convert -size 32x24 gradient:red-blue $OUT", kTypeGif, "gif"},
    {"picture.tif", "convert", "convert -size 32x24 gradient:red-blue $OUT", kTypeTif, "tif"},
    {"picture.psd", "convert", "convert -size 32x24 gradient:red-blue $OUT", kTypePsd, "psd"},
    {"picture.ico", "convert", "convert -size 32x24 gradient:red-blue -define icon:auto-resize=32,16 $OUT", kTypeIco,
     "ico"},
    {"picture3.bmp", "convert", "convert -size 32x24 gradient:red-blue BMP3:$OUT", kTypeBmp, "bmp"},
    // ImageMagick's default bitmap carries the 124-byte version 5 header, not
    // the 40-byte one the bitmap test asks for.
    {"picture5.bmp", "convert", "convert -size 32x24 gradient:red-blue $OUT", kTypeNone, nullptr},
    {"document.pdf", "ps2pdf",
     "printf '%%!PS\\n/Helvetica findfont 12 scalefont setfont 72 720 moveto (hello) show showpage\\n' | "
     "ps2pdf - $OUT",
     kTypePdf, "pdf"},
    {"archive.zip", "zip", "printf hello > a.txt && zip -q $OUT a.txt", kTypeZip, "zip"},
    {"letter.docx", "zip", "{P}zip -q -X $OUT '[Content_Types].xml' _rels/.rels word/document.xml", kTypeDocx,
     "docx"},
    {"sheet.xlsx", "zip", "{P}zip -q -X $OUT '[Content_Types].xml' _rels/.rels xl/workbook.xml", kTypeXlsx, "xlsx"},
    {"slides.pptx", "zip", "{P}zip -q -X $OUT '[Content_Types].xml' _rels/.rels ppt/presentation.xml", kTypePptx,
     "pptx"},
    // A stored 16 KiB member pushes "word/" past the 20 sectors looked at:
    // the package falls through to the plain archive row.
    {"far.docx", "zip", "{P}zip -q -X -0 $OUT '[Content_Types].xml' _rels/blob.bin word/document.xml", kTypeZip,
     "zip"},
    {"named.gz", "gzip", "printf hello > g.txt && gzip -c g.txt > $OUT", kTypeGz, "gz"},
    {"best.gz", "gzip", "printf hello | gzip -9 -n > $OUT", kTypeGz, "gz"},
    {"fast.gz", "gzip", "printf hello | gzip -1 -n > $OUT", kTypeGz, "gz"},
    {"archive.7z", "7z", "printf hello > s.txt && 7z a -bd $OUT s.txt > /dev/null", kType7z, "7z"},
    {"data.db", "sqlite3", "sqlite3 $OUT 'create table t(x); insert into t values(1);'", kTypeDb, "db"},
    {"archive.cab", "gcab", "printf hello > c.txt && gcab -c $OUT c.txt", kTypeCab, "cab"},
    // Written by ffmpeg (tests/fixtures/signature/make-media-heads.sh).
    {"ffmpeg.mp4.head", nullptr, nullptr, kTypeMp4, "mp4"},
    {"ffmpeg.mov.head", nullptr, nullptr, kTypeMov, "mov"},
    {"ffmpeg.3gp.head", nullptr, nullptr, kType3gp, "3gp"},
    {"ffmpeg.mkv.head", nullptr, nullptr, kTypeMkv, "mkv"},
    {"ffmpeg.flv.head", nullptr, nullptr, kTypeFlv, "flv"},
    {"ffmpeg.avi.head", nullptr, nullptr, kTypeAvi, "avi"},
    {"ffmpeg.wav.head", nullptr, nullptr, kTypeWav, "wav"},
    {"ffmpeg.wmv.head", nullptr, nullptr, kTypeWmv, "wmv"},
    {"ffmpeg.rm.head", nullptr, nullptr, kTypeRmvb, "rmvb"},
    {"ffmpeg.mpg.head", nullptr, nullptr, kTypeMpeg, "mpeg"},
    {"ffmpeg.vob.head", nullptr, nullptr, kTypeMpeg, "mpeg"},
    {"ffmpeg.m2v.head", nullptr, nullptr, kTypeMpeg, "mpeg"},
    {"ffmpeg.ts.head", nullptr, nullptr, kTypeTs, "ts"},
    {"ffmpeg.mp3.head", nullptr, nullptr, kTypeMp3, "mp3"},
    {"ffmpeg.mxf.head", nullptr, nullptr, kTypeMxf, "mxf"},
    {"ffmpeg.mmf.head", nullptr, nullptr, kTypeMmf, "mmf"},
    // Uncompressed Flash of version 6 and later: only the row for every
    // version takes it.
    {"ffmpeg.swf.head", nullptr, nullptr, kTypeSwf, "swf"},
};

std::string Expand(std::string cmd, const std::string& out) {
  if (const size_t at = cmd.find("{P}"); at != std::string::npos) cmd.replace(at, 3, kPackageParts);
  for (size_t at; (at = cmd.find("$OUT")) != std::string::npos;) cmd.replace(at, 4, out);
  return cmd;
}

// The file's bytes: made in dir by its tool, or read from the fixtures.
// Empty when the tool is missing (reason set) or failed.
// The first four bytes of the compound-document magic and no more.
std::vector<uint8_t> FlashHeader() {
  std::vector<uint8_t> v(512, 0);
  v[0] = 0xD0;
  v[1] = 0xCF;
  v[2] = 0x11;
  v[3] = 0xE0;
  return v;
}

std::vector<uint8_t> Make(const TempDir& dir, const MadeFile& f, std::string& missing) {
  if (!f.tool) return test::ReadFileBytes(test::SignatureFixture(f.name));
  if (!test::HaveTool(f.tool)) {
    missing += std::string(" ") + f.tool;
    return {};
  }
  const auto out = dir / f.name;
  const std::string cmd = "cd " + Quote(dir.path()) + " && " + Expand(f.make, Quote(out)) + " 2>/dev/null";
  if (test::Run(cmd) != 0) return {};
  return test::ReadFileBytes(out);
}

TEST(RealFileHeaders, IdentifiedWithTheirTableRow) {
  TempDir dir;
  std::string missing;
  CarveContext ctx;
  for (const MadeFile& f : kMadeFiles) {
    SCOPED_TRACE(f.name);
    const auto bytes = Make(dir, f, missing);
    if (bytes.empty()) {
      if (f.tool) ASSERT_FALSE(test::HaveTool(f.tool)) << "the tool failed";
      else ADD_FAILURE() << "fixture missing";
      continue;
    }
    // The file at sector 8 of a medium, with room after it for the tests
    // that read ahead.
    test::ResetCarveContext(ctx);
    test::ScratchMedium medium(8 + (bytes.size() + 511) / 512 + 40);
    medium.Put(8, bytes);
    SectorSource& source = medium.Open(ctx);
    test::ScratchMedium::Examine(ctx, 8);

    int row = -1;
    EXPECT_EQ(RecogniseSector(ctx, medium.At(8), 512, &row), f.expected);
    if (f.expected == kTypeNone) continue;
    ASSERT_GE(row, 0);
    ASSERT_NE(ExtensionOfType(f.expected), nullptr);
    EXPECT_STREQ(ExtensionOfType(f.expected), f.extension);
    // The content check by extension asks the first row of the extension,
    // so a start that only a row past the catalogue's knows still fails it.
    EXPECT_EQ(MatchesExtension(ctx, medium.At(8), 512, f.extension, source, 512, 8),
              static_cast<size_t>(row) < kCatalogueRowCount);
  }
  if (!missing.empty()) GTEST_SKIP() << "some cases need tools that are not installed:" << missing;
}

// Rows that no tool here can fill.
struct BuiltHeader {
  const char* name;
  std::vector<uint8_t> bytes;
  FileTypeCode expected;
  const char* extension;
};

TEST(HandBuiltHeaders, IdentifiedWithTheirTableRow) {
  const BuiltHeader cases[] = {
      {"exif jpeg", test::ExifJpegHeader(), kTypeJpg, "jpg"},
      {"midi", test::MidiHeader(), kTypeMid, "mid"},
      {"monkey's audio", test::ApeHeader(), kTypeApe, "ape"},
      {"layer II frame", test::Mp2Header(), kTypeMp2, "mp2"},
      {"avchd at time zero", test::MtsHeader(0), kTypeMts, "mts"},
      {"avchd later on", test::MtsHeader(0x0EBF4622), kTypeMts, "mts"},
      {"rar", test::RarHeader(), kTypeRar, "rar"},
      {"ghost image", test::GhostHeader(), kTypeGho, "gho"},
      {"outlook express", test::DbxHeader(), kTypeDbx, "dbx"},
      {"outlook", test::PstHeader(), kTypePst, "pst"},
      {"program", test::PeHeader(0x0102), kTypeExe, "exe"},
      {"library", test::PeHeader(0x2102), kTypeDll, "dll"},
      {"driver", test::PeHeader(0x1102), kTypeSys, "sys"},
      {"driver flagged as library too", test::PeHeader(0x3102), kTypeSys, "sys"},
      {"pe header at the last offset", test::PeHeader(0x0102, 488), kTypeExe, "exe"},
      {"pe header one byte too far", test::PeHeader(0x0102, 489), kTypeNone, nullptr},
      {"object file, not an image", test::PeHeader(0x0100), kTypeNone, nullptr},
      {"truetype", test::TrueTypeHeader(), kTypeTtf, "ttf"},
      // A compound document of no known application is carved as ole; only
      // the first four bytes of its magic make a Flash authoring file.
      {"compound document", test::CompoundDocument().header, kTypeOle, "ole"},
      {"four bytes of compound-document magic", FlashHeader(), kTypeFla, "fla"},
  };
  CarveContext ctx;
  for (const BuiltHeader& c : cases) {
    test::ResetCarveContext(ctx);
    int row = -1;
    EXPECT_EQ(RecogniseSector(ctx, c.bytes.data(), 512, &row), c.expected) << c.name;
    if (c.expected == kTypeNone) continue;
    EXPECT_STREQ(ExtensionOfType(c.expected), c.extension) << c.name;
  }
}

}  // namespace
}  // namespace aq
