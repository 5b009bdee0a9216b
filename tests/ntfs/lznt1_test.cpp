#include <gtest/gtest.h>

#include <string>

#include "ntfs/lznt1.h"
#include "ntfs/stream_reader.h"
#include "ntfs_fixture.h"
#include "platform/errors.h"

namespace aq {
namespace {

using Bytes = std::vector<uint8_t>;

// A chunk of literals and back-references. Each element is a literal string
// or a (offset, length) token, encoded with the split the position needs.
struct Token {
  std::string literal;
  size_t back = 0;
  size_t length = 0;
};

Bytes CompressedChunk(const std::vector<Token>& tokens) {
  Bytes data;
  size_t pos = 0;
  size_t flagAt = 0;
  int bit = 8;
  const auto next = [&](bool reference) {
    if (bit == 8) {
      flagAt = data.size();
      data.push_back(0);
      bit = 0;
    }
    if (reference) data[flagAt] |= static_cast<uint8_t>(1u << bit);
    ++bit;
  };
  for (const Token& t : tokens) {
    for (char ch : t.literal) {
      next(false);
      data.push_back(static_cast<uint8_t>(ch));
      ++pos;
    }
    if (t.length == 0) continue;
    next(true);
    unsigned shift = 12;
    for (size_t p = pos == 0 ? 0 : pos - 1; p >= 0x10; p >>= 1) --shift;
    const uint16_t token = static_cast<uint16_t>(((t.back - 1) << shift) | (t.length - 3));
    data.push_back(static_cast<uint8_t>(token));
    data.push_back(static_cast<uint8_t>(token >> 8));
    pos += t.length;
  }
  Bytes chunk = {0, 0};
  PutLe16(chunk.data(), static_cast<uint16_t>(0xB000 | (data.size() - 1)));
  chunk.insert(chunk.end(), data.begin(), data.end());
  return chunk;
}

Bytes StoredChunk(const std::string& text) {
  Bytes chunk = {0, 0};
  PutLe16(chunk.data(), static_cast<uint16_t>(0x3000 | (text.size() - 1)));
  chunk.insert(chunk.end(), text.begin(), text.end());
  return chunk;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Text(const Bytes& out, size_t from, size_t n) {
  return std::string(reinterpret_cast<const char*>(out.data()) + from, n);
}

TEST(Lznt1, HandBuiltChunks) {
  const std::string sixteen = "0123456789abcdef";
  struct Case {
    const char* what;
    Bytes in;
    int result;
    size_t at;  // where the expected text starts in the output
    std::string expected;
  };
  const Case cases[] = {
      {"stored chunk", StoredChunk("plain bytes"), kOk, 0, "plain bytes"},
      {"back-reference repeats", CompressedChunk({{"abc", 3, 6}}), kOk, 0, "abcabcabc"},
      {"overlapping run of one byte", CompressedChunk({{"x", 1, 10}, {"y"}}), kOk, 0, "xxxxxxxxxxxy"},
      {"offset at position 16: 4 offset bits", CompressedChunk({{sixteen, 16, 4}}), kOk, 16, "0123"},
      {"offset at position 17: 5 offset bits", CompressedChunk({{sixteen + "g", 17, 3}}), kOk, 17, "012"},
      {"long offset after 1000 bytes",
       CompressedChunk({{std::string(1000, '.') + "marker", 6, 6}}), kOk, 1006, "marker"},
      {"second chunk starts at 4096", Concat({StoredChunk("one"), CompressedChunk({{"two", 3, 3}})}), kOk, 4096,
       "twotwo"},
      {"short chunk is followed by zeros", StoredChunk("abc"), kOk, 3, std::string(4093, '\0')},
      {"a 0 header ends the data", Concat({StoredChunk("abc"), Bytes{0, 0}, StoredChunk("zzz")}), kOk, 4096,
       std::string(3, '\0')},
      {"back-reference before the chunk start", CompressedChunk({{"ab", 3, 3}}), kErrInvalidData, 0, ""},
      {"back-reference first", CompressedChunk({{"", 1, 3}}), kErrInvalidData, 0, ""},
      {"length past the chunk", CompressedChunk({{"a", 1, 4098}}), kErrInvalidData, 0, ""},
      {"chunk size past the input", Bytes{0x63, 0xB0, 0x00, 'a', 'b'}, kErrInvalidData, 0, ""},
      {"token cut off", Bytes{0x02, 0xB0, 0x02, 'a', 0x01}, kErrInvalidData, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(16 * 4096, 0xCC);
    ASSERT_EQ(DecompressLznt1(ByteView(c.in.data(), c.in.size()), out), c.result);
    if (c.result != kOk) continue;
    EXPECT_EQ(Text(out, c.at, c.expected.size()), c.expected);
  }
}

TEST(Lznt1, NothingIsWrittenPastTheOutput) {
  // Two full chunks into room for one and a half.
  const Bytes in = Concat({StoredChunk(std::string(4096, 'a')), StoredChunk(std::string(4096, 'b'))});
  Bytes out(6144 + 16, 0xCC);
  ASSERT_EQ(DecompressLznt1(ByteView(in.data(), in.size()), std::span<uint8_t>(out.data(), 6144)), kOk);
  EXPECT_EQ(out[4095], 'a');
  EXPECT_EQ(out[6143], 'b');
  EXPECT_EQ(out[6144], 0xCC);
}

// Files ntfs-3g compressed: text whose units compress, a file with a unit of
// random bytes stored as is and a unit of zeros left as a hole, and a deleted
// compressed file.
TEST(Lznt1, FilesNtfs3gCompressedReadBack) {
  const auto& fx = test::LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  for (const char* path : {"packed/text.txt", "packed/mixed.bin", "packed/gone-packed.txt"}) {
    SCOPED_TRACE(path);
    const auto* row = [&]() -> const test::ManifestRow* {
      for (const auto& r : fx.rows) {
        if (r.path == path) return &r;
      }
      return nullptr;
    }();
    ASSERT_NE(row, nullptr);
    DataStream stream;
    ASSERT_EQ(v->volume.LoadDataStream(*v->volume.MapRecordToSector(row->record), stream), 0);
    EXPECT_TRUE(stream.IsCompressed());
    EXPECT_EQ(stream.compressionUnit, 4);
    // Some unit is really compressed: its stored clusters are followed by a hole.
    bool hole = false;
    for (const auto& r : stream.runs) hole = hole || r.sparse;
    EXPECT_TRUE(hole);
    Bytes data;
    ASSERT_EQ(test::ReadWholeStream(v->volume, row->record, data), 0);
    EXPECT_EQ(data.size(), row->size);
    EXPECT_EQ(test::Sha256Hex(data), row->sha256);
  }
}

// One compressed unit's stored bytes damaged: the unit does not decode and
// the read says so instead of handing out garbage.
TEST(Lznt1, DamagedCompressedUnitIsReported) {
  const auto& fx = test::LoadFixture("ntfs-basic");
  const uint64_t record = test::RecordOf(fx, "packed/text.txt");
  const auto runs = fx.runs.at(record);
  ASSERT_TRUE(runs[0].first);
  const uint64_t firstCluster = *runs[0].first;
  const auto copy = test::CopyImage("ntfs-basic", "lznt1");
  // The first chunk now starts with a back-reference to nothing.
  test::PatchFile(copy, firstCluster * 4096, {0x02, 0xB0, 0x01});
  auto v = test::OpenImageVolume(copy);
  ASSERT_EQ(v->openResult, 0);
  Bytes data;
  const int rc = test::ReadWholeStream(v->volume, record, data);
  EXPECT_EQ(rc, kErrInvalidData);
  EXPECT_TRUE(data.empty());
}

}  // namespace
}  // namespace aq
