#include "signature/signature_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "signature/carve_context.h"
#include "signature/signature_catalogue.h"
#include "hand_built_headers.h"
#include "signature_test_support.h"

namespace aq {
namespace {

// The extension each code gives a carved file, from the list of codes: it
// must be the extension of the first row carrying that code.
const char* const kExtensionOfCode[] = {
    "doc", "docx", "ole", "xls", "xlsx", "ppt", "pptx", "mso07", "pdf", "gho",  //  0- 9
    "jpg", "mp2",  "mp3", "mid", "mmf",  "mpeg", "3gp", "mov", "mp4", "mkv",   // 10-19
    "ts",  "wav",  "avi", "rmvb", "wmv", "ape", "swf", "flv", "psd", "bmp",     // 20-29
    "png", "gif",  "tif", "cab", "7z",   "zip", "gz",  "rar", "pst", "db",      // 30-39
    "dbx", "exe",  "dll", "sys", "fla",  "ttf", "ico", "mts", "mxf",            // 40-48
    nullptr,                                                                     // 49, none
    "html", "xml", "rtf", "txt", "json", "csv", "ini",                           // 50-56
};

TEST(SignatureTable, RowsThenTheTerminator) {
  static_assert(sizeof kExtensionOfCode / sizeof kExtensionOfCode[0] == kTypeCodeEnd);
  const SignatureRow& end = SignatureTable[kSignatureRowCount];
  EXPECT_EQ(end.extension, nullptr);
  EXPECT_EQ(end.type, kTypeNone);
  EXPECT_EQ(end.recogniser, nullptr);
  EXPECT_EQ(end.sizeRule, nullptr);
  for (const SignatureRow& row : SignatureRows()) {
    ASSERT_NE(row.extension, nullptr);
    const size_t n = std::strlen(row.extension);
    EXPECT_TRUE(n >= 2 && n <= 5) << row.extension;
    for (size_t i = 0; i < n; ++i) EXPECT_FALSE(row.extension[i] >= 'A' && row.extension[i] <= 'Z') << row.extension;
    EXPECT_TRUE(row.type >= 0 && row.type < kTypeCodeEnd && row.type != kTypeNone) << row.extension;
    EXPECT_NE(row.recogniser, nullptr) << row.extension;
  }
}

TEST(SignatureTable, FirstRowOfEachCodeGivesItsExtension) {
  for (FileTypeCode code = 0; code < kTypeCodeEnd; ++code) {
    if (code == kTypeNone) continue;
    ASSERT_NE(ExtensionOfType(code), nullptr) << code;
    EXPECT_STREQ(ExtensionOfType(code), kExtensionOfCode[code]) << code;
  }
  EXPECT_EQ(ExtensionOfType(kTypeNone), nullptr);
  EXPECT_EQ(ExtensionOfType(-1), nullptr);
}

TEST(SignatureTable, RepeatedExtensionsUseTheirFirstRow) {
  // "xlsx", "fla" and "ico" stand twice; the first row decides.
  EXPECT_EQ(FirstRowWithExtension("xlsx"), 56);
  EXPECT_EQ(FirstRowWithExtension("fla"), 51);
  EXPECT_EQ(FirstRowWithExtension("ico"), 35);
  EXPECT_EQ(FirstRowWithExtension("ICO"), 35);
  // The compound-document rows stand ahead of the first fla row.
  EXPECT_LT(FirstRowWithExtension("doc"), FirstRowWithExtension("fla"));
  EXPECT_LT(FirstRowWithExtension("ole"), FirstRowWithExtension("fla"));
  EXPECT_EQ(FirstRowWithExtension(""), -1);
  EXPECT_EQ(FirstRowWithExtension("jpgx"), -1);
  EXPECT_EQ(FirstRowWithExtension(std::string("jpg\0", 4)), -1);
}

TEST(SignatureTable, NothingAnswersForEmptyInput) {
  CarveContext ctx;
  const std::vector<uint8_t> zeros(512, 0);
  int row = 7;
  EXPECT_EQ(RecogniseSector(ctx, zeros.data(), zeros.size(), &row), kTypeNone);
  EXPECT_EQ(row, -1);
  EXPECT_EQ(RecogniseSector(ctx, nullptr, 512, &row), kTypeNone);
  EXPECT_EQ(RecogniseSector(ctx, zeros.data(), 0, &row), kTypeNone);
}

TEST(SignatureTable, AnsweringRowIsTheFirstRowOfItsRecogniser) {
  CarveContext ctx;
  struct Case {
    const char* name;
    std::vector<uint8_t> sector;
    FileTypeCode type;
    const char* rowExtension;  // extension of the answering row
  };
  std::vector<uint8_t> icon(512, 0);
  test::PutBytes(icon, 0, {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0x68, 0x04, 0, 0, 22, 0, 0, 0});
  // Only the first four bytes of the compound-document magic.
  std::vector<uint8_t> flash(512, 0);
  test::PutBytes(flash, 0, {0xD0, 0xCF, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x00});
  const Case cases[] = {
      // The PE rows answer from the exe row, whichever of the three codes.
      {"library", test::PeHeader(0x2102), kTypeDll, "exe"},
      {"driver", test::PeHeader(0x1102), kTypeSys, "exe"},
      // Every compound-document code answers from the doc row, whichever
      // application the document turns out to belong to.
      {"compound document", test::CompoundDocument().header, kTypeOle, "doc"},
      {"flash authoring file", flash, kTypeFla, "fla"},
      {"icon", icon, kTypeIco, "ico"},
  };
  for (const Case& c : cases) {
    int row = -1;
    EXPECT_EQ(RecogniseSector(ctx, c.sector.data(), c.sector.size(), &row), c.type) << c.name;
    ASSERT_GE(row, 0) << c.name;
    EXPECT_STREQ(SignatureTable[row].extension, c.rowExtension) << c.name;
    EXPECT_EQ(row, FirstRowWithExtension(c.rowExtension)) << c.name;
  }
}

TEST(CarveContext, WorkBufferIsAllocatedOnceAndReleased) {
  CarveContext ctx;
  ASSERT_EQ(ctx.AllocateWorkBuffer(), 0);
  const uint8_t* first = ctx.workBuffer.get();
  ASSERT_NE(first, nullptr);
  first = ctx.workBuffer.get();
  EXPECT_EQ(ctx.AllocateWorkBuffer(), 0);
  EXPECT_EQ(ctx.workBuffer.get(), first);
  // The whole buffer is usable.
  std::memset(ctx.workBuffer.get(), 0xA5, kWorkBufferBytes);
  ctx.ReleaseWorkBuffer();
  EXPECT_EQ(ctx.workBuffer.get(), nullptr);
}

}  // namespace
}  // namespace aq
