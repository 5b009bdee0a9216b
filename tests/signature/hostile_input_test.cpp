// Hostile sectors: random bytes, all-FF, zeros, and real headers cut short or
// with random bytes after their magic, through every recogniser, the table
// walk, the boundary test and the metadata test. Under AddressSanitizer any
// read outside the bytes given shows here.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hand_built_headers.h"
#include "signature/signature_catalogue.h"
#include "signature/signature_table.h"
#include "signature_test_support.h"

namespace aq {
namespace {

using test::ScratchMedium;

// Headers to start from: every committed media head and the hand-built ones.
std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (const char* name : {"ffmpeg.mp4.head", "ffmpeg.mov.head", "ffmpeg.3gp.head", "ffmpeg.mkv.head",
                           "ffmpeg.flv.head", "ffmpeg.avi.head", "ffmpeg.wav.head", "ffmpeg.wmv.head", "ffmpeg.rm.head",
                           "ffmpeg.mpg.head", "ffmpeg.m2v.head", "ffmpeg.ts.head", "ffmpeg.mp3.head",
                           "ffmpeg.mxf.head", "ffmpeg.mmf.head", "ffmpeg.swf.head"}) {
    seeds.push_back(test::ReadFileBytes(test::SignatureFixture(name)));
  }
  test::CompoundDocument doc;
  doc.Name(1, "WordDocument");
  for (auto v : {test::ExifJpegHeader(), test::MidiHeader(), test::ApeHeader(), test::Mp2Header(), test::MtsHeader(0),
                 test::RarHeader(), test::GhostHeader(), test::DbxHeader(), test::PstHeader(), test::PeHeader(0x2102),
                 test::PeHeader(0x0102, 488), test::TrueTypeHeader(), test::TrueTypeHeader(1), doc.header,
                 doc.directory}) {
    seeds.push_back(std::move(v));
  }
  // Magic of the formats whose tests go deeper than their first bytes.
  std::vector<uint8_t> icon(64, 0);
  test::PutBytes(icon, 0, {0, 0, 1, 0, 2, 0});
  seeds.push_back(icon);
  std::vector<uint8_t> zip(512, 0);
  test::PutBytes(zip, 0, {'P', 'K', 3, 4});
  test::PutText(zip, 30, "word/document.xml");
  seeds.push_back(zip);
  return seeds;
}

// Every recogniser once (the rows repeat some).
std::vector<Recogniser> Recognisers() {
  std::vector<Recogniser> all;
  for (const SignatureRow& row : SignatureRows()) {
    if (std::find(all.begin(), all.end(), row.recogniser) == all.end()) all.push_back(row.recogniser);
  }
  return all;
}

bool ValidCode(FileTypeCode t) { return t >= 0 && t < kTypeCodeEnd; }

// Runs every test on an exact-size heap copy of bytes[0, n).
void RunAll(CarveContext& ctx, const std::vector<Recogniser>& recognisers, const uint8_t* bytes, size_t n) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n == 0 ? 1 : n]);
  if (n) std::memcpy(copy.get(), bytes, n);
  for (Recogniser r : recognisers) ASSERT_TRUE(ValidCode(r(ctx, copy.get(), n)));
  ASSERT_TRUE(ValidCode(RecogniseSector(ctx, copy.get(), n)));
  IsVolumeMetadataSector(copy.get(), n);
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A medium of random bytes for the recognisers that read further, with
    // the seeds laid out on it.
    medium_ = std::make_unique<ScratchMedium>(400);
    std::mt19937 rng(20240611);
    for (auto& b : medium_->bytes()) b = static_cast<uint8_t>(rng());
    uint64_t at = 0;
    for (const auto& s : Seeds()) {
      medium_->Put(at, s);
      at += (s.size() + 511) / 512 + 1;
    }
    medium_->Open(ctx_);
    ScratchMedium::Examine(ctx_, 0);
    ctx_.tsContinuation = true;
  }
  CarveContext ctx_;
  std::unique_ptr<ScratchMedium> medium_;
};

TEST_F(HostileInput, HeadersCutToEveryLength) {
  const auto recognisers = Recognisers();
  for (const auto& seed : Seeds()) {
    ASSERT_FALSE(seed.empty());
    const size_t longest = std::min<size_t>(seed.size(), 1100);
    for (size_t n = 0; n <= longest; ++n) RunAll(ctx_, recognisers, seed.data(), n);
  }
}

TEST_F(HostileInput, RandomBytesAfterRealMagic) {
  const auto recognisers = Recognisers();
  std::mt19937 rng(7);
  const auto seeds = Seeds();
  std::vector<uint8_t> sector(512);
  for (int round = 0; round < 300; ++round) {
    for (const auto& seed : seeds) {
      const size_t keep = std::min<size_t>(seed.size(), 1 + rng() % 64);
      std::memcpy(sector.data(), seed.data(), keep);
      for (size_t i = keep; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(rng());
      // Plausible small counts in the fields the icon and font tests trust.
      if (rng() % 2) sector[4] = static_cast<uint8_t>(rng() % 40), sector[5] = 0;
      ScratchMedium::Examine(ctx_, rng() % 400);
      RunAll(ctx_, recognisers, sector.data(), sector.size());
    }
  }
}

TEST_F(HostileInput, RandomAllOnesAndZeroSectors) {
  const auto recognisers = Recognisers();
  std::mt19937 rng(99);
  std::vector<uint8_t> sector(512);
  for (int round = 0; round < 20000; ++round) {
    for (auto& b : sector) b = static_cast<uint8_t>(rng());
    ScratchMedium::Examine(ctx_, rng() % 400);
    RunAll(ctx_, recognisers, sector.data(), 1 + rng() % sector.size());
  }
  for (uint8_t fill : {0x00, 0xFF, 0x47, 0x20}) {
    const std::vector<uint8_t> same(4096, fill);
    for (size_t n : {0, 1, 4, 16, 31, 32, 188, 511, 512, 4096}) RunAll(ctx_, recognisers, same.data(), n);
  }
}

TEST_F(HostileInput, BoundaryTestOverHostileChunks) {
  std::mt19937 rng(5);
  std::vector<uint8_t> chunk(65536);
  for (int round = 0; round < 20; ++round) {
    for (auto& b : chunk) b = static_cast<uint8_t>(rng());
    // A few sectors start with real magic.
    const auto seeds = Seeds();
    for (int k = 0; k < 8; ++k) {
      const auto& seed = seeds[rng() % seeds.size()];
      const size_t at = (rng() % 128) * 512;
      std::memcpy(chunk.data() + at, seed.data(), std::min<size_t>(seed.size(), 512));
    }
    const size_t bytes = rng() % (chunk.size() + 1);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes == 0 ? 1 : bytes]);
    std::memcpy(copy.get(), chunk.data(), bytes);
    ScratchMedium::Examine(ctx_, rng() % 300);
    const uint64_t before = ctx_.currentSector;
    uint64_t length = 512;
    const bool hit = IsBoundarySector(ctx_, bytes, copy.get(), length,
                                      round % 2 ? BoundaryForm::kMpegStream : BoundaryForm::kAnyFile);
    const uint64_t examined = ctx_.currentSector - before;
    EXPECT_LE(examined, bytes / 512);
    EXPECT_EQ(length, hit ? 512 + (examined - 1) * 512 : 512);
  }
  const std::vector<uint8_t> ones(65536, 0xFF);
  uint64_t length = 0;
  EXPECT_FALSE(IsBoundarySector(ctx_, ones.size(), ones.data(), length));
  EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace aq
