// The length rules that follow a format's structure: a file made by its real
// tool, laid on a medium with garbage after it (pseudo-random bytes, or zeros
// for text, whose end is the first byte that is not text), is carved to its
// exact length; a file whose structure breaks keeps the plain rule's length,
// never less than what precedes the break.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "signature/carve_context.h"
#include "signature/identify_and_measure.h"
#include "signature_test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

struct MadeFile {
  const char* name;
  const char* tool;     // needed on PATH; null for the shell alone
  const char* command;  // writes $OUT in the current folder
  FileTypeCode type;
  bool zerosAfter;  // text ends at the first byte that is not text
};

const char* const kFf = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x112:rate=25:duration=1 ";
const char* const kTone = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 ";

std::string Cmd(const std::string& a, const char* b) { return a + b; }

const std::vector<MadeFile>& Files() {
  static const std::vector<MadeFile> files = {
      {"jfif.jpg", "convert", "convert -size 120x90 -seed 3 plasma:fractal $OUT", kTypeJpg, false},
      {"progressive.jpg", "convert", "convert -size 120x90 -seed 4 plasma:fractal -interlace Plane $OUT", kTypeJpg,
       false},
      {"tables-first.jpg", "exiftool", "convert -size 90x60 -seed 5 plasma:fractal $OUT && exiftool -q -overwrite_original -all= $OUT",
       kTypeJpg, false},
      {"thumbnail.jpg", "exiftool",
       "convert -size 64x48 -seed 6 plasma:fractal t.jpg && convert -size 200x150 -seed 7 plasma:fractal $OUT && "
       "exiftool -q -overwrite_original -JFIF:all= '-ThumbnailImage<=t.jpg' -Make=AQ $OUT",
       kTypeJpg, false},
      {"strips.tif", "convert", "convert -size 120x90 -seed 8 plasma:fractal -compress none $OUT", kTypeTif, false},
      {"lzw.tif", "convert", "convert -size 120x90 -seed 9 plasma:fractal -compress lzw $OUT", kTypeTif, false},
      {"raw.psd", "convert", "convert -size 60x40 -seed 10 plasma:fractal -compress none $OUT", kTypePsd, false},
      {"rle.psd", "convert", "convert -size 60x40 -seed 11 plasma:fractal -compress rle $OUT", kTypePsd, false},
      {"two-members.gz", "gzip", "seq 1 3000 > a && seq 5 900 > b && { gzip -c a; gzip -9 -n -c b; } > $OUT", kTypeGz,
       false},
      {"pages.db", "sqlite3",
       "sqlite3 $OUT 'create table t(a); insert into t values (1), (2); create index i on t(a);'", kTypeDb, false},
      {"clip.mp4", "ffmpeg", nullptr, kTypeMp4, false},
      {"clip.mov", "ffmpeg", nullptr, kTypeMov, false},
      {"clip.3gp", "ffmpeg", nullptr, kType3gp, false},
      {"clip.mkv", "ffmpeg", nullptr, kTypeMkv, false},
      {"clip.flv", "ffmpeg", nullptr, kTypeFlv, false},
      {"clip.mpg", "ffmpeg", nullptr, kTypeMpeg, false},
      {"clip.swf", "ffmpeg", nullptr, kTypeSwf, false},
      {"tagged.mp3", "ffmpeg", nullptr, kTypeMp3, false},
      {"bare.mp3", "ffmpeg", nullptr, kTypeMp3, false},
      {"page.html", nullptr,
       "{ printf '<!DOCTYPE html>\\n<html><body>\\n'; for i in $(seq 60); do echo \"<p>line $i of the page</p>\"; done; "
       "printf '</body></html>\\n'; } > $OUT",
       kTypeHtml, true},
      {"data.xml", nullptr,
       "{ printf '<?xml version=\"1.0\"?>\\n<r>\\n'; for i in $(seq 80); do echo \"<e n=\\\"$i\\\"/>\"; done; echo '</r>'; } > $OUT",
       kTypeXml, true},
      {"letter.rtf", nullptr,
       "{ printf '{\\\\rtf1\\\\ansi{\\\\fonttbl{\\\\f0 Times;}}\\n'; for i in $(seq 50); do printf '{\\\\b line %d \\\\{x\\\\}}\\\\par\\n' $i; done; "
       "printf '}\\n'; } > $OUT",
       kTypeRtf, false},
      {"report.json", nullptr,
       "{ printf '{\"items\": ['; for i in $(seq 200); do printf '{\"n\": %d, \"s\": \"a\\\\\"b]\"},' $i; done; "
       "printf '{}]}\\n'; } > $OUT",
       kTypeJson, false},
      {"table.csv", nullptr, "for i in $(seq 300); do echo \"$i,sector$i,$((i * 7))\"; done > $OUT", kTypeCsv, true},
      {"settings.ini", nullptr,
       "for s in one two three; do echo \"[$s]\"; for k in a b c; do echo \"$k=$s$k\"; done; echo; done > $OUT",
       kTypeIni, true},
      {"notes.txt", nullptr, "for i in $(seq 200); do echo \"Note $i: the sector holds words.\"; done > $OUT", kTypeTxt,
       true},
  };
  return files;
}

// The ffmpeg commands, by name.
std::string MediaCommand(const std::string& name) {
  if (name == "clip.mp4") return Cmd(kFf, "-c:v mpeg4 $OUT");
  if (name == "clip.mov") return Cmd(kFf, "-c:v mpeg4 -f mov $OUT");
  if (name == "clip.3gp") return Cmd(kFf, "-s 176x144 -c:v h263 $OUT");
  if (name == "clip.mkv") return Cmd(kFf, "-c:v mpeg4 $OUT");
  if (name == "clip.flv") return Cmd(kFf, "-c:v flv1 $OUT");
  if (name == "clip.mpg") return Cmd(kFf, "-c:v mpeg1video -f mpeg $OUT");
  if (name == "clip.swf") return Cmd(kFf, "-c:v flv1 -f swf $OUT");
  if (name == "tagged.mp3") return Cmd(kTone, "-c:a libmp3lame -b:a 32k -id3v2_version 3 -write_id3v1 1 $OUT");
  return Cmd(kTone, "-c:a libmp3lame -b:a 48k -write_xing 0 -id3v2_version 0 $OUT");
}

std::vector<uint8_t> Make(const test::TempDir& dir, const MadeFile& f) {
  const std::string command = f.command ? f.command : MediaCommand(f.name);
  std::string cmd = "cd " + test::Quote(dir.path()) + " && " + command;
  for (size_t at; (at = cmd.find("$OUT")) != std::string::npos;) cmd.replace(at, 4, f.name);
  if (test::Run("(" + cmd + ") >/dev/null 2>&1") != 0) return {};
  return test::ReadFileBytes(dir.path() / f.name);
}

struct Measured {
  int rc = -1;
  FileTypeCode type = kTypeNone;
  uint64_t size = 0;
};

// The file at sector 8 of a medium, then `after` bytes to the medium's end.
Measured Carve(const std::vector<uint8_t>& file, bool zerosAfter, size_t cutAt = SIZE_MAX) {
  const std::vector<uint8_t> bytes(file.begin(), file.begin() + static_cast<long>(std::min(cutAt, file.size())));
  const uint64_t sectors = 8 + (bytes.size() + 511) / 512 + 64;
  test::ScratchMedium medium(sectors);
  std::mt19937 rng(7);
  auto& all = medium.bytes();
  for (size_t k = 8 * 512 + bytes.size(); k < all.size() && !zerosAfter; ++k) {
    all[k] = static_cast<uint8_t>(rng() | 0x01);  // never zero: nothing ends early on slack
  }
  medium.Put(8, bytes);
  CarveContext ctx;
  EXPECT_EQ(ctx.AllocateWorkBuffer(), 0);
  SectorSource& source = medium.Open();
  Measured m;
  char name[kCarvedNameBytes];
  m.rc = IdentifyAndMeasure(ctx, medium.At(8), 512, 512, source, 8, CarveProgress{}, name, m.type, m.size);
  return m;
}

TEST(StructureWalks, RealFilesEndWhereTheyEnd) {
  test::TempDir dir;
  std::string missing;
  for (const MadeFile& f : Files()) {
    SCOPED_TRACE(f.name);
    if (f.tool && !test::HaveTool(f.tool)) {
      missing += std::string(" ") + f.tool;
      continue;
    }
    const auto file = Make(dir, f);
    ASSERT_FALSE(file.empty()) << "the tool failed";
    const Measured m = Carve(file, f.zerosAfter);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.type, f.type);
    EXPECT_EQ(m.size, file.size());
  }
  if (!missing.empty()) GTEST_SKIP() << "some cases need tools that are not installed:" << missing;
}

// A file whose structure breaks part-way (the medium's later bytes are
// garbage from the cut on) is measured by the plain rule: never shorter than
// the bytes before the cut.
TEST(StructureWalks, BrokenStructureKeepsThePlainRule) {
  test::TempDir dir;
  for (const MadeFile& f : Files()) {
    if (f.zerosAfter || (f.tool && !test::HaveTool(f.tool))) continue;
    SCOPED_TRACE(f.name);
    const auto file = Make(dir, f);
    ASSERT_FALSE(file.empty());
    const size_t cut = file.size() * 2 / 3;
    const Measured m = Carve(file, false, cut);
    ASSERT_EQ(m.rc, 0);
    EXPECT_GE(m.size, cut);
  }
}

// Hand-built structures no tool writes: loops and lengths past the medium
// end in bounded time with a length of at least a sector.
TEST(StructureWalks, HostileStructuresEndBounded) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> tiffLoop(512, 0);
  test::PutBytes(tiffLoop, 0, {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x11, 0x01, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0});
  std::vector<uint8_t> boxPastEnd(512, 0);
  test::PutBytes(boxPastEnd, 0, {0, 0, 0, 0x20});
  test::PutText(boxPastEnd, 4, "ftypisom");
  test::PutBytes(boxPastEnd, 32, {0x7F, 0xFF, 0xFF, 0xFF});
  test::PutText(boxPastEnd, 36, "moov");
  std::vector<uint8_t> deepJson(512, '[');
  std::vector<uint8_t> rtfOpen(512, '{');
  test::PutText(rtfOpen, 0, "{\\rtf1 \\bin99999999999 ");
  std::vector<uint8_t> mkvUnknown(512, 0);
  test::PutBytes(mkvUnknown, 0, {0x1A, 0x45, 0xDF, 0xA3, 0x80, 0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  const Case cases[] = {{"tiff directory naming itself", tiffLoop},
                        {"box past the medium", boxPastEnd},
                        {"json never closed", deepJson},
                        {"rtf binary past the medium", rtfOpen},
                        {"segment and cluster of unknown size", mkvUnknown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = Carve(c.bytes, false);
    if (m.rc != 0) continue;  // not every hostile header is taken for a file
    EXPECT_GE(m.size, 512u);
  }
}

}  // namespace
}  // namespace aq
