// The recognisers that look past the sector they are given: compound
// documents, Office packages and transport streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hand_built_headers.h"
#include "signature/recognisers.h"
#include "signature/signature_catalogue.h"
#include "signature/signature_table.h"
#include "signature_test_support.h"

namespace aq {
namespace {

using test::CompoundDocument;
using test::ScratchMedium;

// Sixteen-byte class identifiers that ClassId writes into the root directory entry at byte 80; the
// three Office ones share their last eight bytes.
const std::vector<uint8_t> kWordClass = {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const std::vector<uint8_t> kExcelClass = {0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const std::vector<uint8_t> kExcel5Class = {0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const std::vector<uint8_t> kPowerPointClass = {0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11,
                                               0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};

// shape edits a default document (header, first data sector, and a directory holding Root Entry)
// before it is laid out; expected is what RecogniseCompoundDocument must return.
struct CompoundCase {
  const char* name;
  void (*shape)(CompoundDocument&);
  FileTypeCode expected;
};

// The first stream's data, the root entry's class id and directory entry names can each decide the
// type. Names match regardless of case but only whole, as WordDocuments shows, and a document
// matching none of these still gives kTypeOle.
const CompoundCase kCompoundCases[] = {
    {"word FIB first", [](CompoundDocument& d) { test::PutBytes(d.firstData, 0, {0xEC, 0xA5, 0xC1, 0x00}); },
     kTypeDoc},
    {"BIFF8 workbook first",
     [](CompoundDocument& d) { test::PutBytes(d.firstData, 0, {0x09, 0x08, 0x10, 0x00, 0x00, 0x06, 0x05, 0x00}); },
     kTypeXls},
    {"BIFF5 workbook is not BIFF8",
     [](CompoundDocument& d) { test::PutBytes(d.firstData, 0, {0x09, 0x08, 0x08, 0x00, 0x00, 0x05}); }, kTypeOle},
    {"word class id", [](CompoundDocument& d) { d.ClassId(kWordClass); }, kTypeDoc},
    {"excel class id", [](CompoundDocument& d) { d.ClassId(kExcelClass); }, kTypeXls},
    {"excel 5 class id", [](CompoundDocument& d) { d.ClassId(kExcel5Class); }, kTypeXls},
    {"powerpoint class id", [](CompoundDocument& d) { d.ClassId(kPowerPointClass); }, kTypePpt},
    {"stream named WordDocument", [](CompoundDocument& d) { d.Name(1, "WordDocument"); }, kTypeDoc},
    {"stream named in another case", [](CompoundDocument& d) { d.Name(2, "WORKBOOK"); }, kTypeXls},
    {"stream named PowerPoint Document", [](CompoundDocument& d) { d.Name(3, "PowerPoint Document"); }, kTypePpt},
    {"a longer name is another name", [](CompoundDocument& d) { d.Name(1, "WordDocuments"); }, kTypeOle},
    {"the first named stream decides",
     [](CompoundDocument& d) {
       // Entry 1 is named before entry 2, so the workbook stream comes first in the directory and
       // kTypeXls wins over kTypeDoc.
       d.Name(1, "Workbook");
       d.Name(2, "WordDocument");
     },
     kTypeXls},
    {"directory sector elsewhere",
     [](CompoundDocument& d) {
       // The member only moves where PutOn writes the directory. The constructor already wrote 3
       // into the header field at byte 48, so that field must be rewritten too, or the recogniser
       // would still read sector 3.
       d.directorySector = 7;
       PutLe32(d.header.data() + 48, 7);
       d.Name(1, "WordDocument");
     },
     kTypeDoc},
    {"nothing recognisable", [](CompoundDocument&) {}, kTypeOle},
    {"directory sector beyond the medium", [](CompoundDocument& d) { PutLe32(d.header.data() + 48, 0xFFFFFFFE); },
     kTypeOle},
};

// Each case gets a fresh context and a 40-sector medium with the document at sector 10: the header
// at 10, first data at 11, and the directory at 10 + 1 + 3 = 14 (18 once moved to 7). In the last
// case 0xFFFFFFFE points far past the medium while PutOn still writes the directory at 14, so the
// answer falls back to kTypeOle.
TEST(CompoundDocument, ApplicationFromFirstStreamClassOrNames) {
  CarveContext ctx;
  for (const CompoundCase& c : kCompoundCases) {
    test::ResetCarveContext(ctx);
    CompoundDocument doc;
    c.shape(doc);
    ScratchMedium medium(40);
    doc.PutOn(medium, 10);
    medium.Open(ctx);
    ScratchMedium::Examine(ctx, 10);
    // Only the 512 header bytes are passed; everything else comes from the medium through ctx,
    // which Open and Examine prepared.
    EXPECT_EQ(RecogniseCompoundDocument(ctx, medium.At(10), 512), c.expected) << c.name;
  }
}

TEST(CompoundDocument, FailedOrImpossibleReadsGiveOle) {
  CarveContext ctx;
  CompoundDocument doc;
  doc.Name(1, "WordDocument");
  // The header in the medium's last sector: the sector after it cannot be read.
  ScratchMedium medium(12);
  // A 12-sector medium holds the header at sector 11, so the first data sector, 12, lies past the
  // end.
  medium.Put(11, doc.header);
  medium.Open(ctx);
  ScratchMedium::Examine(ctx, 11);
  EXPECT_EQ(RecogniseCompoundDocument(ctx, medium.At(11), 512), kTypeOle);

  // Resident data cut before the directory field, nothing readable after.
  ScratchMedium::Examine(ctx, 0);
  // Forty bytes end before the directory-sector field at byte 48, yet the eight bytes of magic are
  // enough for kTypeOle.
  EXPECT_EQ(RecogniseCompoundDocument(ctx, doc.header.data(), 40), kTypeOle);
  // Without a medium at all.
  ctx.source = nullptr;
  // A null source leaves only the resident header, which again gives kTypeOle rather than
  // kTypeNone.
  EXPECT_EQ(RecogniseCompoundDocument(ctx, doc.header.data(), 512), kTypeOle);
  // Only seven bytes of magic: not a compound document.
  EXPECT_EQ(RecogniseCompoundDocument(ctx, doc.header.data(), 7), kTypeNone);
}

// The content check resolves a compound document to its application, so only the extensions tied
// to that result pass.
TEST(CompoundDocument, ExtensionCheckTellsTheApplicationsApart) {
  CarveContext ctx;
  CompoundDocument doc;
  doc.Name(1, "WordDocument");
  ScratchMedium medium(40);
  doc.PutOn(medium, 10);
  SectorSource& source = medium.Open(ctx);
  const uint8_t* sector = medium.At(10);
  // doc and wps both accept the Word result, while xls, ppt and even ole are refused.
  EXPECT_TRUE(MatchesExtension(ctx, sector, 512, "doc", source, 512, 10));
  EXPECT_TRUE(MatchesExtension(ctx, sector, 512, "wps", source, 512, 10));
  EXPECT_FALSE(MatchesExtension(ctx, sector, 512, "xls", source, 512, 10));
  EXPECT_FALSE(MatchesExtension(ctx, sector, 512, "ppt", source, 512, 10));
  EXPECT_FALSE(MatchesExtension(ctx, sector, 512, "ole", source, 512, 10));
  // fla is accepted for the same sector too.
  EXPECT_TRUE(MatchesExtension(ctx, sector, 512, "fla", source, 512, 10));
  // Carving answers from the compound-document rows, ahead of the fla row.
  int row = -1;
  // The optional last argument receives the index of the row that matched.
  EXPECT_EQ(RecogniseSector(ctx, sector, 512, &row), kTypeDoc);
  EXPECT_EQ(row, FirstRowWithExtension("doc"));
}

// A package made of hand-placed ZIP headers, so the member name can be put
// exactly where a case needs it.
std::vector<uint8_t> LocalHeader(const std::string& name, size_t dataBytes) {
  // Lays out a ZIP local file header: version needed 20 at byte 4, compressed and uncompressed
  // sizes at 18 and 22, name length at 26, and no extra field. The name and dataBytes of 0x20
  // filler follow, so the next header starts exactly 30 + name length + dataBytes bytes later.
  std::vector<uint8_t> v(30 + name.size() + dataBytes, 0x20);
  test::PutBytes(v, 0, {'P', 'K', 0x03, 0x04, 0x14, 0x00});
  PutLe32(v.data() + 18, static_cast<uint32_t>(dataBytes));
  PutLe32(v.data() + 22, static_cast<uint32_t>(dataBytes));
  PutLe16(v.data() + 26, static_cast<uint16_t>(name.size()));
  PutLe16(v.data() + 28, 0);
  test::PutText(v, 30, name);
  return v;
}

// The parts are joined into one file placed at sector 5, and expected is RecogniseZipPackage's
// answer for the header sector.
struct PackageCase {
  const char* name;
  std::vector<std::vector<uint8_t>> parts;  // laid end to end from the header sector
  FileTypeCode expected;
};

TEST(ZipPackage, FirstMemberNameInTwentySectorsDecides) {
  // An end-of-central-directory signature followed by 18 zero bytes, the record's 22-byte minimum;
  // members placed after it must be ignored.
  const std::vector<uint8_t> endRecord = {'P', 'K', 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // In "header across two reads" the first part is 30 + 19 + 1997 = 2046 bytes, so the next
  // signature spans bytes 2046 to 2049 across the 2048-byte edge of a 4-sector read, and its name
  // starts at byte 2076. In "member in sector 20" the first part is 30 + 5 + 10205 = 10240 = 20 ×
  // 512 bytes, just past the twenty sectors examined. The sector-19 case instead ends at 9728 and
  // is found.
  const PackageCase cases[] = {
      {"word member", {LocalHeader("[Content_Types].xml", 100), LocalHeader("word/document.xml", 10)}, kTypeDocx},
      {"upper-case member", {LocalHeader("[Content_Types].xml", 100), LocalHeader("XL/workbook.xml", 10)}, kTypeXlsx},
      {"ppt member", {LocalHeader("ppt/slides/slide1.xml", 10)}, kTypePptx},
      {"the first classified name decides",
       {LocalHeader("xl/a.xml", 10), LocalHeader("word/b.xml", 10)},
       kTypeXlsx},
      // The name's first byte lies in the next 4-sector read; the header's
      // signature straddles the two reads.
      {"header across two reads", {LocalHeader("[Content_Types].xml", 2048 - 49 - 2), LocalHeader("word/d.xml", 4)},
       kTypeDocx},
      {"member past the end record", {LocalHeader("a.txt", 10), endRecord, LocalHeader("word/d.xml", 4)}, kTypeNone},
      {"member in sector 20", {LocalHeader("a.bin", 20 * 512 - 35), LocalHeader("word/d.xml", 4)}, kTypeNone},
      {"member in sector 19", {LocalHeader("a.bin", 19 * 512 - 35), LocalHeader("word/d.xml", 4)}, kTypeDocx},
      {"no office member", {LocalHeader("readme.txt", 10)}, kTypeNone},
  };
  CarveContext ctx;
  for (const PackageCase& c : cases) {
    test::ResetCarveContext(ctx);
    std::vector<uint8_t> file;
    for (const auto& part : c.parts) file.insert(file.end(), part.begin(), part.end());
    ScratchMedium medium(60);
    medium.Put(5, file);
    medium.Open(ctx);
    ScratchMedium::Examine(ctx, 5);
    // Each package gets a new 60-sector medium with the file at sector 5, enough room for all
    // twenty sectors of look-ahead.
    EXPECT_EQ(RecogniseZipPackage(ctx, medium.At(5), 512), c.expected) << c.name;
  }
}

TEST(ZipPackage, PackageAtTheEndOfTheMediumIsStillRead) {
  CarveContext ctx;
  const auto file = LocalHeader("word/document.xml", 200);
  ScratchMedium medium(10);
  // The package is 30 + 17 + 200 = 247 bytes, so it fits in this one sector even though the
  // multi-sector read runs off the end.
  medium.Put(9, file);  // the last sector: fewer than 4 remain to be read
  SectorSource& source = medium.Open(ctx);
  ScratchMedium::Examine(ctx, 9);
  EXPECT_EQ(RecogniseSector(ctx, medium.At(9), 512), kTypeDocx);
  // For this content the extension check accepts docx but not mso07.
  EXPECT_TRUE(MatchesExtension(ctx, medium.At(9), 512, "docx", source, 512, 9));
  EXPECT_FALSE(MatchesExtension(ctx, medium.At(9), 512, "mso07", source, 512, 9));
}

// Transport streams: the ffmpeg stream at a sector, with what lies before it.
class TransportStream : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = test::ReadFileBytes(test::SignatureFixture("ffmpeg.ts.head"));
    // The fixture must be 8192 bytes, sixteen sectors, because the cases below alter bytes up to
    // 22 × 188 = 4136 and place the stream at sector 3 or 6.
    ASSERT_EQ(stream_.size(), 8192u);
  }
  CarveContext ctx_;
  std::vector<uint8_t> stream_;
};

TEST_F(TransportStream, ContinuationRules) {
  struct Case {
    const char* name;
    uint64_t at;                  // sector the stream starts at
    bool continuation;            // the continuation flag
    bool previousEndsOnGrid;      // the sector before carries a sync byte 188 before its end
    std::vector<TsRange> ranges;  // streams already carved
    FileTypeCode expected;
  };
  // Ranges include their end: a stream at 6 is inside {2, 6} but not inside {2, 5}. The cases with
  // previousEndsOnGrid all start at 6, so at - 1 is never taken at sector 0.
  const Case cases[] = {
      {"fresh stream", 6, false, false, {}, kTypeTs},
      {"fresh stream, continuation set", 6, true, false, {}, kTypeTs},
      {"continues the previous sector", 6, true, true, {}, kTypeNone},
      {"continuation clear: the previous sector is not looked at", 6, false, true, {}, kTypeTs},
      {"inside a carved stream", 6, true, false, {{2, 6}}, kTypeNone},
      {"just after a carved stream", 6, true, false, {{2, 5}}, kTypeTs},
      {"carved ranges matter only with continuation", 6, false, false, {{2, 9}}, kTypeTs},
      {"at sector 0 there is nothing to continue", 0, true, false, {}, kTypeTs},
  };
  for (const Case& c : cases) {
    test::ResetCarveContext(ctx_);
    ScratchMedium medium(40);
    medium.Put(c.at, stream_);
    // Only byte at × 512 - 188 gets the sync byte 0x47: for at 6 that is medium byte 2884, offset
    // 324 of sector 5, exactly one packet before the stream.
    if (c.previousEndsOnGrid) medium.Put(c.at - 1, std::vector<uint8_t>(512 - 2 * 188, 0));
    if (c.previousEndsOnGrid) medium.bytes()[c.at * 512 - 188] = 0x47;
    medium.Open(ctx_);
    ScratchMedium::Examine(ctx_, c.at);
    // ResetCarveContext ran first, so these two fields hold only this case's values.
    ctx_.tsContinuation = c.continuation;
    ctx_.tsRanges = c.ranges;
    EXPECT_EQ(RecogniseTransportStream(ctx_, medium.At(c.at), 512), c.expected) << c.name;
  }
}

TEST_F(TransportStream, NeedsTwentyTwoPacketsOnTheGrid) {
  struct Case {
    const char* name;
    size_t breakAt;  // byte of the stream set to zero (beyond the stream: none)
    FileTypeCode expected;
  };
  // Zeroing the sync byte of packet 21 (byte 3948) fails, while packet 22 (byte 4136) passes, so
  // exactly 22 packets are checked from the start. Byte 376 lies inside the given sector; zeroing
  // byte 1 alone is tolerated.
  const Case cases[] = {
      {"whole", 8192, kTypeTs},
      {"22nd packet broken", 21 * 188, kTypeNone},
      {"23rd packet broken", 22 * 188, kTypeTs},
      {"third packet broken in the sector itself", 2 * 188, kTypeNone},
      {"null packet header", 1, kTypeTs},
  };
  for (const Case& c : cases) {
    test::ResetCarveContext(ctx_);
    auto stream = stream_;
    // Only offsets inside the stream are zeroed, so breakAt 8192 leaves the copy whole.
    if (c.breakAt < stream.size()) stream[c.breakAt] = 0;
    ScratchMedium medium(40);
    medium.Put(3, stream);
    medium.Open(ctx_);
    ScratchMedium::Examine(ctx_, 3);
    EXPECT_EQ(RecogniseTransportStream(ctx_, medium.At(3), 512), c.expected) << c.name;
  }
  // Bytes 1-3 all zero: not a packet header.
  test::ResetCarveContext(ctx_);
  auto stream = stream_;
  // With all three bytes after the sync byte zero the first packet is refused, although zeroing
  // byte 1 alone was accepted above.
  stream[1] = stream[2] = stream[3] = 0;
  ScratchMedium medium(40);
  medium.Put(3, stream);
  medium.Open(ctx_);
  ScratchMedium::Examine(ctx_, 3);
  EXPECT_EQ(RecogniseTransportStream(ctx_, medium.At(3), 512), kTypeNone);
  // Stream in the last sectors: the look-ahead cannot be read.
  ScratchMedium shortMedium(5);
  shortMedium.Put(3, stream_);
  shortMedium.Open(ctx_);
  ScratchMedium::Examine(ctx_, 3);
  EXPECT_EQ(RecogniseTransportStream(ctx_, shortMedium.At(3), 512), kTypeNone);
}

TEST(Mts, TimeStampMattersOnlyWhileMeasuringAnMts) {
  CarveContext ctx;
  const auto zero = test::MtsHeader(0);
  const auto later = test::MtsHeader(0x0EBF4622);
  // The time stamp sits in the first four bytes; RecogniseMts ignores it unless ctx.mtsMeasuring
  // is set, and then only zero passes.
  EXPECT_EQ(RecogniseMts(ctx, later.data(), 512), kTypeMts);
  ctx.mtsMeasuring = true;
  EXPECT_EQ(RecogniseMts(ctx, later.data(), 512), kTypeNone);
  EXPECT_EQ(RecogniseMts(ctx, zero.data(), 512), kTypeMts);
  // The content check of an .mts file does not depend on a measurement
  // that happens to be under way, and leaves it undisturbed.
  FileSectorSource none;
  EXPECT_TRUE(MatchesExtension(ctx, later.data(), 512, "mts", none, 512, 0));
  EXPECT_TRUE(ctx.mtsMeasuring);
}

}  // namespace
}  // namespace aq
