// The carved length of PDF documents made by Ghostscript: a linearised one
// ("fast web view") has a "%%EOF" closing its first-page section a few
// hundred bytes in, and must still be carved whole; a normal one keeps its
// exact length.
#include <gtest/gtest.h>

#include "signature/carve_context.h"
#include "signature/identify_and_measure.h"
#include "signature_test_support.h"

namespace aq {
namespace {

using test::Quote;

TEST(PdfLength, LinearisedAndNormalDocumentsEndWhereTheyEnd) {
  if (!test::HaveTool("gs")) GTEST_SKIP() << "Ghostscript missing";
  CarveContext ctx;
  ASSERT_EQ(ctx.AllocateWorkBuffer(), 0);
  test::TempDir dir;
  const auto ps = dir / "pages.ps";
  test::WriteFileBytes(ps, [] {
    const std::string text =
        "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
        "1 1 400 { 72 700 moveto (Page number ) show 3 string cvs show showpage } for\n";
    return std::vector<uint8_t>(text.begin(), text.end());
  }());
  struct Case {
    const char* what;
    const char* options;
    bool followedByGarbage;  // no next header: the walk may run on
  } cases[] = {
      {"linearised, another file after it", "-dFastWebView=true", false},
      {"linearised, stray bytes after it", "-dFastWebView=true", true},
      {"normal, another file after it", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pdf = dir / "doc.pdf";
    ASSERT_EQ(test::Run(std::string("gs -q -dBATCH -dNOPAUSE -sDEVICE=pdfwrite ") + c.options + " -o " + Quote(pdf) +
                        " " + Quote(ps) + " >/dev/null 2>&1"),
              0);
    const auto bytes = test::ReadFileBytes(pdf);
    ASSERT_GT(bytes.size(), 128u * 1024);  // longer than one read of the walk
    const uint64_t start = 10;
    const uint64_t after = start + (bytes.size() + 511) / 512;
    test::ScratchMedium medium(after + 200);
    medium.Put(start, bytes);
    if (c.followedByGarbage) {
      medium.Put(after, std::vector<uint8_t>(100 * 512, 'x'));
    } else {
      medium.Put(after + 3, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0});
    }
    test::ResetCarveContext(ctx);
    SectorSource& source = medium.Open(ctx);
    test::ScratchMedium::Examine(ctx, start);
    char name[kCarvedNameBytes] = {};
    CarveProgress progress;
    progress.totalSectors = source.totalSectors;
    FileTypeCode type = kTypeNone;
    uint64_t size = 0;
    ASSERT_EQ(IdentifyAndMeasure(ctx, medium.At(start), 512, 512, source, start, progress, name, type, size), 0);
    EXPECT_EQ(type, kTypePdf);
    EXPECT_EQ(size, bytes.size());
  }
}

}  // namespace
}  // namespace aq
