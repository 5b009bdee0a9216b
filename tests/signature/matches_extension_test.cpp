/*
 * Checks MatchesExtension, which judges whether sector content fits the type an extension names.
 * The first test sends a table of cases through a context reset before each one and a default
 * source with no medium behind it. The cases cover upper-case extensions, extensions no row
 * carries (these pass whatever the content), too few resident bytes and null sectors. The second
 * test shows that a carried extension loads sector size, source, and start and current sectors
 * into the context and clears tsContinuation, while an uncarried one leaves the context untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hand_built_headers.h"
#include "signature/signature_catalogue.h"
#include "signature_test_support.h"

namespace aq {
namespace {

std::vector<uint8_t> JfifSector() {
  std::vector<uint8_t> v(512, 0x11);
  test::PutBytes(v, 0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  test::PutText(v, 6, std::string("JFIF\0", 5));
  return v;
}

// length is the count of resident bytes offered, and it is capped by the sector's own size.
struct Case {
  const char* name;
  std::vector<uint8_t> sector;
  size_t length;
  const char* extension;
  bool expected;
};

TEST(MatchesExtension, ContentAgainstTheNamedType) {
  const auto jfif = JfifSector();
  const auto dll = test::PeHeader(0x2102);
  const Case cases[] = {
      {"jpeg named jpg", jfif, 512, "jpg", true},
      {"jpeg named in upper case", jfif, 512, "JPG", true},
      {"jpeg named jfif", jfif, 512, "jfif", true},
      {"jpeg named png", jfif, 512, "png", false},
      {"jpeg named zip", jfif, 512, "zip", false},
      {"extension no row carries", jfif, 512, "xyz", true},
      {"no extension at all", jfif, 512, "", true},
      {"jpeg cut to 15 bytes of resident data", jfif, 15, "jpg", false},
      {"library named dll", dll, 1024, "dll", true},
      {"library named exe", dll, 1024, "exe", false},
      {"library named sys", dll, 1024, "sys", false},
      {"zeros named txt", std::vector<uint8_t>(512, 0), 512, "txt", true},
      {"zeros named pdf", std::vector<uint8_t>(512, 0), 512, "pdf", false},
      {"null sector named pdf", {}, 512, "pdf", false},
      {"null sector named txt", {}, 512, "txt", true},
  };
  FileSectorSource none;
  CarveContext ctx;
  for (const Case& c : cases) {
    test::ResetCarveContext(ctx);
    // An empty sector becomes a null pointer, and its length becomes min(512, 0) = 0, so txt still
    // passes and pdf fails with no bytes to look at.
    const uint8_t* bytes = c.sector.empty() ? nullptr : c.sector.data();
    const size_t length = std::min(c.length, c.sector.size());
    // Sector size 512 and start sector 33 stay fixed, so only content and extension vary from case
    // to case.
    EXPECT_EQ(MatchesExtension(ctx, bytes, length, c.extension, none, 512, 33), c.expected) << c.name;
  }
}

TEST(MatchesExtension, PreparesTheCarvingContext) {
  CarveContext ctx;
  CarveContext& s = ctx;
  s.tsContinuation = true;
  FileSectorSource source;
  const auto jfif = JfifSector();
  EXPECT_TRUE(MatchesExtension(ctx, jfif.data(), jfif.size(), "jpg", source, 4096, 123456789012ull));
  EXPECT_EQ(s.sectorSize, 4096);
  EXPECT_EQ(s.source, &source);
  EXPECT_EQ(s.startSector, 123456789012ull);
  EXPECT_EQ(s.currentSector, 123456789012ull);
  EXPECT_FALSE(s.tsContinuation);

  // An extension no row carries leaves the context alone.
  s.tsContinuation = true;
  EXPECT_TRUE(MatchesExtension(ctx, jfif.data(), jfif.size(), "txt", source, 512, 5));
  EXPECT_EQ(s.sectorSize, 4096);
  EXPECT_TRUE(s.tsContinuation);
}

}  // namespace
}  // namespace aq
