// Identification and length of carved files: which row answers, the name
// and the length each rule gives on a scratch medium, and the bounds that
// hold for any header.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hand_built_headers.h"
#include "platform/errors.h"
#include "signature/carve_context.h"
#include "signature/identify_and_measure.h"
#include "signature/size_rules.h"
#include "signature/size_walk.h"
#include "signature_test_support.h"

namespace aq {
namespace {

using test::PutBe16;
using test::PutBe32;
using test::PutBytes;
using test::PutText;
using test::ScratchMedium;

class SizeRules : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ctx_.AllocateWorkBuffer(), 0); }
  CarveContext ctx_;
};

struct Measured {
  int rc = -1;
  std::string name;
  FileTypeCode type = kTypeNone;
  uint64_t size = 0;
};

Measured Measure(CarveContext& ctx, ScratchMedium& medium, uint64_t sector) {
  SectorSource& source = medium.Open();
  Measured m;
  char name[kCarvedNameBytes] = {};
  CarveProgress progress;
  progress.totalSectors = source.totalSectors;
  m.rc = IdentifyAndMeasure(ctx, medium.At(sector), 512, 512, source, sector, progress, name, m.type, m.size);
  m.name = name;
  return m;
}

std::vector<uint8_t> JfifHeader() {
  std::vector<uint8_t> v(512, 0x11);
  PutBytes(v, 0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  PutText(v, 6, std::string("JFIF\0", 5));
  return v;
}

std::vector<uint8_t> PngHeader() {
  std::vector<uint8_t> v(512, 0x22);
  PutBytes(v, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  return v;
}

std::vector<uint8_t> GzipHeader() {
  std::vector<uint8_t> v(512, 0x33);
  PutBytes(v, 0, {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03});
  return v;
}

// A medium of 40 sectors of filler with a file laid out from sector 10.
struct LaidOut {
  const char* name;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sectors;  // (sector, bytes)
  FileTypeCode type;
  const char* extension;
  uint64_t size;
};

TEST_F(SizeRules, LengthsOfLaidOutFiles) {
  const std::vector<uint8_t> filler(512, 0x55);
  std::vector<uint8_t> jpegExact = JfifHeader();
  PutBytes(jpegExact, 510, {0xFF, 0xD9});
  std::vector<uint8_t> jpegNotQualifying = JfifHeader();
  PutBytes(jpegNotQualifying, 100, {0xFF, 0xD9});  // filler follows in the same sector
  std::vector<uint8_t> gifHeader(512, 0x44);
  PutText(gifHeader, 0, "GIF89a");
  std::vector<uint8_t> gifEnd(512, 0x44);
  PutBytes(gifEnd, 300, {0x00, 0x3B});
  std::fill(gifEnd.begin() + 302, gifEnd.end(), 0);
  std::vector<uint8_t> zipHeader(512, 0x66);
  PutBytes(zipHeader, 0, {'P', 'K', 0x03, 0x04, 0x14, 0x00});
  PutText(zipHeader, 30, "notes.txt");
  std::vector<uint8_t> zipEnd(512, 0x66);
  PutBytes(zipEnd, 100, {'P', 'K', 0x05, 0x06});
  PutBytes(zipEnd, 120, {33, 0});
  PutText(zipEnd, 122, "an archive comment that counts too");
  // Archives whose end records say where their central directory lies: it
  // ends where the end record begins, counted from the archive's first byte.
  auto zipSector = [](const char* tag) {
    std::vector<uint8_t> v(512, 0x67);
    PutBytes(v, 0, {'P', 'K', 0x03, 0x04, 0x14, 0x00});
    PutText(v, 30, tag);
    return v;
  };
  auto endRecord = [](std::vector<uint8_t> v, size_t at, uint32_t directoryEnd) {
    PutBytes(v, at, {'P', 'K', 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0});
    const uint32_t size = 46, offset = directoryEnd - 46;
    PutBytes(v, at + 12, {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)});
    PutBytes(v, at + 16, {uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), uint8_t(offset >> 24)});
    PutBytes(v, at + 20, {0, 0});
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(at + 22), v.end(), 0);
    return v;
  };
  std::vector<uint8_t> zipMemberOnBoundary = zipSector("second-member.txt");
  std::vector<uint8_t> zipEndFits = endRecord(std::vector<uint8_t>(512, 0x67), 100, 2 * 512 + 100);
  std::vector<uint8_t> zipEndOfOther = endRecord(std::vector<uint8_t>(512, 0x67), 100, 512 + 100);
  std::vector<uint8_t> zipSmallEnd = endRecord(std::vector<uint8_t>(512, 0x67), 0, 512);
  std::vector<uint8_t> pdfHeader(512, ' ');
  PutText(pdfHeader, 0, "%PDF-1.4\n");
  std::vector<uint8_t> pdfFirst(512, ' ');
  PutText(pdfFirst, 50, "%%EOF\n");
  std::vector<uint8_t> pdfUpdate(512, 0);
  PutText(pdfUpdate, 0, "1 0 obj\n%%EOF\n");
  // Two tracks: the first begins in the header sector and ends in the next.
  std::vector<uint8_t> midi = test::MidiHeader();
  PutBe32(midi, 18, 600);
  std::fill(midi.begin() + 22, midi.end(), 0x01);
  std::vector<uint8_t> midiSecond(512, 0x55);
  std::fill(midiSecond.begin(), midiSecond.begin() + 110, 0x01);
  PutText(midiSecond, 622 - 512, "MTrk");
  PutBe32(midiSecond, 626 - 512, 100);
  std::vector<uint8_t> midiNoTracks = test::MidiHeader();
  PutBe16(midiNoTracks, 10, 0);

  const LaidOut cases[] = {
      // A marker ending exactly at the sector end ends the file there.
      {"jpeg marker at the sector end", {{10, jpegExact}}, kTypeJpg, "jpg", 512},
      // Filler after the marker in its sector: the walk runs to the next file.
      {"jpeg marker followed by filler", {{10, jpegNotQualifying}, {14, PngHeader()}}, kTypeJpg, "jpg", 4 * 512},
      {"gif trailer followed by zeros", {{10, gifHeader}, {11, filler}, {12, gifEnd}}, kTypeGif, "gif", 1024 + 302},
      // Far enough on that the walk reads its chunk in several pieces.
      {"gif trailer twenty sectors on", {{10, gifHeader}, {30, gifEnd}}, kTypeGif, "gif", 20 * 512 + 302},
      {"zip with a comment", {{10, zipHeader}, {11, zipEnd}}, kTypeZip, "zip", 512 + 100 + 22 + 33},
      // A member header that happens to start a sector is part of the archive.
      {"zip with a member on a sector boundary",
       {{10, zipSector("first.txt")}, {11, zipMemberOnBoundary}, {12, zipEndFits}}, kTypeZip, "zip",
       2 * 512 + 100 + 22},
      // The next archive's end record does not fit this one: the first fits.
      {"two archives back to back",
       {{10, zipSector("a.txt")}, {11, zipSmallEnd}, {12, zipSector("b.txt")}, {13, zipEndOfOther}}, kTypeZip, "zip",
       512 + 22},
      // No end record fits: the archive ends at the first header it passed.
      {"damaged archive before another", {{10, zipSector("a.txt")}, {11, zipSector("b.txt")}, {12, zipEndOfOther}},
       kTypeZip, "zip", 512},
      {"pdf with an update in the same chunk", {{10, pdfHeader}, {11, pdfFirst}, {12, pdfUpdate}}, kTypePdf, "pdf",
       1024 + 14},
      // Every track counts, the one in the header sector too.
      {"midi with two tracks", {{10, midi}, {11, midiSecond}}, kTypeMid, "mid", 622 + 8 + 100},
      {"midi declaring no tracks", {{10, midiNoTracks}, {16, PngHeader()}}, kTypeMid, "mid", 6 * 512},
      {"gzip walked to the next file", {{10, GzipHeader()}, {13, PngHeader()}}, kTypeGz, "gz", 3 * 512},
      // No end before the medium's end: the file holds what the medium still has.
      {"gzip running off the medium", {{10, GzipHeader()}}, kTypeGz, "gz", 30 * 512},
  };
  for (const LaidOut& c : cases) {
    SCOPED_TRACE(c.name);
    test::ResetCarveContext(ctx_);
    ScratchMedium medium(40);
    for (uint64_t s = 0; s < 40; ++s) medium.Put(s, filler);
    for (const auto& [sector, bytes] : c.sectors) medium.Put(sector, bytes);
    const Measured m = Measure(ctx_, medium, 10);
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.name, std::string("10.") + c.extension);
    EXPECT_EQ(m.size, c.size);
  }
}

TEST_F(SizeRules, CompoundDocumentMeasuredByItsAllocationTable) {
  test::CompoundDocument doc;
  doc.Name(1, "WordDocument");
  PutLe32(doc.header.data() + 44, 1);  // one FAT sector
  PutLe32(doc.header.data() + 76, 0);  // which is document sector 0
  // The FAT: sectors 0..5 used, the rest free.
  std::fill(doc.firstData.begin(), doc.firstData.end(), 0xFF);
  PutLe32(doc.firstData.data(), 0xFFFFFFFD);
  for (uint32_t k = 1; k < 6; ++k) PutLe32(doc.firstData.data() + 4 * k, 0xFFFFFFFE);
  ScratchMedium medium(40);
  doc.PutOn(medium, 10);
  const Measured m = Measure(ctx_, medium, 10);
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.type, kTypeDoc);
  EXPECT_EQ(m.name, "10.doc");
  // The header and the six sectors the table uses.
  EXPECT_EQ(m.size, 7u * 512);
}

TEST_F(SizeRules, HeaderFieldsAreCappedAndNeverPassTheMedium) {
  // The rules themselves cap the fields...
  std::vector<uint8_t> bmp(512, 0);
  PutText(bmp, 0, "BM");
  PutLe32(bmp.data() + 2, 0x40000000);
  PutLe32(bmp.data() + 14, 40);
  std::vector<uint8_t> swf(512, 0);
  PutText(swf, 0, "FWS");
  swf[3] = 5;
  PutLe32(swf.data() + 4, 0xFFFFFFFF);
  std::vector<uint8_t> cab(512, 0);
  PutText(cab, 0, "MSCF");
  PutLe32(cab.data() + 8, 0xFFFFFFFF);
  EXPECT_EQ(BmpHeaderSize(ctx_, bmp.data(), bmp.size()), kLimit128MiB);
  EXPECT_EQ(SwfHeaderSize(ctx_, swf.data(), swf.size()), kLimit256MiB);
  EXPECT_EQ(CabHeaderSize(ctx_, cab.data(), cab.size()), kLimit1GiB);

  // ...and no carved file is longer than the medium holds from its start.
  std::vector<uint8_t> wav(512, 0);
  PutText(wav, 0, "RIFF");
  PutLe32(wav.data() + 4, 0xFFFFFFF0);
  PutText(wav, 8, "WAVEfmt ");
  std::vector<uint8_t> ttf = test::TrueTypeHeader(4);
  PutBe32(ttf, 12 + 8, 0xFFFFFF00);  // the first table lies far beyond
  std::vector<uint8_t> ico(512, 0);
  PutBytes(ico, 0, {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0});
  PutLe32(ico.data() + 14, 0xFFFFFFF0);
  PutLe32(ico.data() + 18, 22);
  const std::vector<uint8_t>* headers[] = {&bmp, &swf, &cab, &wav, &ttf, &ico};
  for (const std::vector<uint8_t>* h : headers) {
    test::ResetCarveContext(ctx_);
    ScratchMedium medium(40);
    medium.Put(30, *h);
    const Measured m = Measure(ctx_, medium, 30);
    EXPECT_EQ(m.rc, 0) << m.name;
    EXPECT_EQ(m.size, 10u * 512) << m.name;
  }
}

TEST_F(SizeRules, RowsWithoutALengthRuleAreNotCarved) {
  ScratchMedium medium(40);
  medium.Put(10, test::PeHeader(0x0102));
  medium.Put(20, test::GhostHeader());
  for (uint64_t s : {10, 20, 30}) {
    const Measured m = Measure(ctx_, medium, s);
    EXPECT_EQ(m.rc, kErrInvalidParameter) << s;
  }
}

int CancelAtOnce(void*, int, int, int, int, int, int, int, int, int, int) { return kCancelCode; }
int StopQuietly(void*, int, int, int, int, int, int, int, int, int, int) { return 1; }

TEST_F(SizeRules, ProgressAnswerEndsTheWalk) {
  ScratchMedium medium(400);
  medium.Put(10, GzipHeader());
  ctx_.progressCallback = CancelAtOnce;
  Measured m = Measure(ctx_, medium, 10);
  EXPECT_EQ(m.rc, kCancelCode);
  EXPECT_EQ(m.size, 512u);
  // Any other answer stops the walk but the file stands.
  ctx_.progressCallback = StopQuietly;
  m = Measure(ctx_, medium, 10);
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.size, 512u);
}

TEST_F(SizeRules, WalkStopsAtItsLimit) {
  // 8 MiB of track data that never completes the header's count.
  ScratchMedium medium(8 * 2048 + 200);
  std::fill(medium.bytes().begin(), medium.bytes().end(), 0x55);
  std::vector<uint8_t> midi = test::MidiHeader();
  PutBe16(midi, 10, 3);
  PutBe32(midi, 18, 0x7FFFFFFF);
  medium.Put(0, midi);
  const Measured m = Measure(ctx_, medium, 0);
  EXPECT_EQ(m.rc, 0);
  // The header sector and the limit's worth of sectors after it.
  EXPECT_EQ(m.size, kLimit8MiB + 512);
}

}  // namespace
}  // namespace aq

namespace aq {
namespace {

// Headers built to send the rules anywhere: each is measured quickly, with a
// length the medium can hold.
TEST_F(SizeRules, HostileDirectoriesAndChainsStayBounded) {
  // A DIFAT chain that comes back to its own sector, with a count of
  // DIFAT sectors that the checks allow.
  test::CompoundDocument looping;
  PutLe32(looping.header.data() + 44, 0x01000000);  // FAT sectors
  PutLe32(looping.header.data() + 68, 0);           // first DIFAT sector
  PutLe32(looping.header.data() + 72, 200000);      // DIFAT sectors
  std::fill(looping.firstData.begin(), looping.firstData.end(), 0xFF);
  PutLe32(looping.firstData.data() + 4 * 127, 0);  // names itself as the next
  // A chain that runs off the medium, and a FAT sector far beyond it.
  test::CompoundDocument offTheMedium = looping;
  PutLe32(offTheMedium.firstData.data() + 4 * 127, 0x00F00000);
  test::CompoundDocument farFat;
  PutLe32(farFat.header.data() + 44, 1);
  PutLe32(farFat.header.data() + 76, 0x00F00000);
  for (const test::CompoundDocument* doc : {&looping, &offTheMedium, &farFat}) {
    test::ResetCarveContext(ctx_);
    ScratchMedium medium(40);
    doc->PutOn(medium, 10);
    const Measured m = Measure(ctx_, medium, 10);
    EXPECT_EQ(m.rc, 0);
    EXPECT_EQ(m.type, kTypeOle);
    EXPECT_GE(m.size, 512u);
    EXPECT_LE(m.size, 30u * 512);
  }

  // Directories longer than the header sector, read from the medium, with
  // counts no 64 KiB read can hold, or with nothing in them.
  ScratchMedium medium(400);
  medium.Open(ctx_);
  ScratchMedium::Examine(ctx_, 10);
  std::vector<uint8_t> icon(512, 0);
  PutBytes(icon, 0, {0, 0, 1, 0, 0xFF, 0xFF});
  std::vector<uint8_t> font = test::TrueTypeHeader(4);
  font.resize(512);
  PutBe16(font, 4, 0xFFFF);
  EXPECT_EQ(IconHeaderSize(ctx_, icon.data(), icon.size()), 512u);
  EXPECT_EQ(TrueTypeHeaderSize(ctx_, font.data(), font.size()), 512u);
  PutLe16(icon.data() + 4, 0);
  PutBe16(font, 4, 0);
  EXPECT_EQ(IconHeaderSize(ctx_, icon.data(), icon.size()), 512u);
  EXPECT_EQ(TrueTypeHeaderSize(ctx_, font.data(), font.size()), 512u);
  // Near the end of the medium the 64 KiB read fails: one sector.
  ScratchMedium::Examine(ctx_, 390);
  PutLe16(icon.data() + 4, 100);
  EXPECT_EQ(IconHeaderSize(ctx_, icon.data(), icon.size()), 512u);
  // Header fields too short to read.
  EXPECT_EQ(RiffHeaderSize(ctx_, icon.data(), 8), 512u);
  EXPECT_EQ(CabHeaderSize(ctx_, icon.data(), 20), 512u);
  EXPECT_EQ(BmpHeaderSize(ctx_, icon.data(), 4), 0u);
  EXPECT_EQ(AsfHeaderSize(ctx_, icon.data(), 20), 512u);
}

}  // namespace
}  // namespace aq
