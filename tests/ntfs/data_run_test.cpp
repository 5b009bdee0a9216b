/*
 * Tests the NTFS run-list path from raw bytes to volume clusters. DecodeRunList turns header,
 * length and signed offset bytes into DataRun values of {length, offset relative to the previous
 * run, sparse}. AppendExtentRuns adds an extension record's runs to a list, and ResolveRuns turns
 * the relative offsets into absolute extents checked against the volume's cluster count. The
 * helpers Placed, Upto and Merged reduce any run list to (cluster or hole, length) pairs, so lists
 * from the engine and from istat fixtures can be compared. The later tests open fixture images,
 * replace the cached MFT runs or patch a copied image, and check record mapping and reads.
 */
#include <gtest/gtest.h>

#include "ntfs/data_run.h"
#include "ntfs/file_record.h"
#include "ntfs/stream_reader.h"
#include "ntfs_fixture.h"
#include "platform/errors.h"

namespace aq {
namespace {

using test::LoadFixture;
using RunList = std::vector<std::pair<std::optional<uint64_t>, uint64_t>>;

// Adjacent pieces that continue each other become one, as different tools
// split runs at different places (extent boundaries, for one).
RunList Merged(const RunList& in) {
  // Two neighbouring pieces merge when both are holes, or when the earlier one ends where the
  // later one starts. For example, {100,10},{110,5} becomes {100,15}, but a hole next to a placed
  // run stays separate.
  RunList out;
  for (const auto& [lcn, length] : in) {
    if (!out.empty()) {
      auto& [plcn, plength] = out.back();
      if ((!plcn && !lcn) || (plcn && lcn && *plcn + plength == *lcn)) {
        plength += length;
        continue;
      }
    }
    out.emplace_back(lcn, length);
  }
  return out;
}

// Keeps only the first `clusters` clusters and shortens the last run it keeps. Runs {10,4},{20,6}
// with clusters 7 give {10,4},{20,3}; clusters 0 gives an empty list.
RunList Upto(RunList runs, uint64_t clusters) {
  RunList out;
  for (auto [lcn, length] : runs) {
    if (clusters == 0) break;
    length = std::min(length, clusters);
    clusters -= length;
    out.emplace_back(lcn, length);
  }
  return out;
}

// A failing ResolveRuns is recorded as a test failure, but the extents placed before the failure
// are still returned.
RunList Placed(const std::vector<DataRun>& runs, uint64_t volumeClusters) {
  std::vector<RunExtent> extents;
  EXPECT_EQ(ResolveRuns(runs, volumeClusters, extents), 0);
  RunList out;
  for (const auto& e : extents) out.emplace_back(e.sparse ? std::nullopt : std::optional<uint64_t>(e.lcn), e.length);
  return out;
}

TEST(DataRun, DecodeRunListCases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    std::vector<DataRun> runs;
    bool clean;
  };
  // The header's low nibble is the size of the length field and its high nibble the size of the
  // offset field. For example, 0x31 gives a 1-byte length of 5 and a 3-byte offset FF FF FF, which
  // is -1. `clean` is the returned bool; on malformed input the runs decoded before the fault are
  // kept.
  const Case cases[] = {
      {"3-byte offset FF FF FF is -1", {0x31, 0x05, 0xFF, 0xFF, 0xFF, 0x00}, {{5, -1, false}}, true},
      {"5-byte offset 00 00 00 80 FF", {0x51, 0x01, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x00}, {{1, -2147483648LL, false}},
       true},
      {"5-byte offset 00 00 00 80 00", {0x51, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00}, {{1, 2147483648LL, false}},
       true},
      {"chained offsets", {0x21, 0x10, 0x00, 0x01, 0x11, 0x08, 0xF0, 0x00}, {{16, 256, false}, {8, -16, false}}, true},
      {"no offset field is a hole", {0x01, 0x07, 0x11, 0x02, 0x10, 0x00}, {{7, 0, true}, {2, 16, false}}, true},
      {"offset field of 8 bytes", {0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, {}, false},
      {"length field of 8 bytes", {0x18, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00}, {}, false},
      {"length field of 0 bytes", {0x10, 0x05, 0x00}, {}, false},
      {"length 0", {0x11, 0x00, 0x10, 0x00}, {}, false},
      {"pair cut off by the end", {0x11, 0x02, 0x10, 0x32, 0x01}, {{2, 16, false}}, false},
      {"no terminator", {0x11, 0x02, 0x10}, {{2, 16, false}}, false},
      {"empty", {0x00}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DataRun> runs;
    // The second argument is where the run list starts within the view.
    EXPECT_EQ(DecodeRunList(ByteView(c.pairs.data(), c.pairs.size()), 0, runs), c.clean);
    EXPECT_EQ(runs, c.runs);
  }
  // A run-list offset past the attribute yields nothing.
  std::vector<DataRun> runs;
  const uint8_t pairs[] = {0x11, 0x02, 0x10, 0x00};
  // Offset 9 lies past the 4-byte buffer, so nothing is decoded and false is returned.
  EXPECT_FALSE(DecodeRunList(ByteView(pairs, sizeof pairs), 9, runs));
  EXPECT_TRUE(runs.empty());
}

// A fragmented file's run list can fill most of a 1 KiB record; it decodes
// whole, however long the attribute is.
TEST(DataRun, LongRunListDecodesWhole) {
  // 0x40 bytes of padding stand in front of the list, matching the offset passed below. Each pair
  // 0x21 has a 1-byte length of 1 and a 2-byte offset of i+2, giving 800 bytes of pairs.
  std::vector<uint8_t> attr(0x40, 0);
  std::vector<DataRun> expected;
  for (int i = 0; i < 200; ++i) {
    attr.insert(attr.end(), {0x21, 0x01, static_cast<uint8_t>(i + 2), 0x00});
    expected.push_back({1, i + 2, false});
  }
  attr.push_back(0x00);
  while (attr.size() % 8) attr.push_back(0);
  std::vector<DataRun> runs;
  EXPECT_TRUE(DecodeRunList(ByteView(attr.data(), attr.size()), 0x40, runs));
  EXPECT_EQ(runs, expected);
}

TEST(DataRun, ExtentsAreRebasedWhenAppended) {
  std::vector<DataRun> list = {{10, 100, false}, {5, 20, false}};
  // The extent's first run is at cluster 200 counted from 0; the list stands at 120.
  ASSERT_TRUE(AppendExtentRuns(list, {{4, 0, true}, {3, 200, false}, {2, -50, false}}));
  const std::vector<DataRun> expected = {{10, 100, false}, {5, 20, false}, {4, 0, true}, {3, 80, false},
                                         {2, -50, false}};
  EXPECT_EQ(list, expected);
  // Placement trace: 100, then 100+20=120, then the hole, which moves nothing, then 120+80=200,
  // then 200-50=150.
  EXPECT_EQ(Placed(list, 1000),
            (RunList{{100, 10}, {120, 5}, {std::nullopt, 4}, {200, 3}, {150, 2}}));
}

TEST(DataRun, RunsOutsideTheVolumeAreRefused) {
  struct Case {
    const char* what;
    std::vector<DataRun> runs;
    int result;
    size_t placed;
  };
  // The volume has 1000 clusters, so 999 is the last valid cluster. `placed` is how many extents
  // ResolveRuns produced before it refused. "inside" ends exactly at 990+10=1000. "reaching past
  // the end" starts at 995 and would end at 1005. "before cluster 0" reaches 100-101=-1. The hole
  // case shows that a hole's position is not checked.
  const Case cases[] = {
      {"inside", {{10, 990, false}, {5, 0, true}}, kOk, 2},
      {"reaching past the end", {{10, 100, false}, {10, 895, false}}, kErrInvalidParameter, 1},
      {"starting past the end", {{1, 1000, false}}, kErrInvalidParameter, 0},
      {"before cluster 0", {{10, 100, false}, {1, -101, false}}, kErrInvalidParameter, 1},
      {"overflowing", {{1, INT64_MAX, false}, {1, INT64_MAX, false}}, kErrInvalidParameter, 0},
      {"a hole may lie anywhere", {{UINT64_MAX / 2, 0, true}}, kOk, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RunExtent> extents;
    EXPECT_EQ(ResolveRuns(c.runs, 1000, extents), c.result);
    EXPECT_EQ(extents.size(), c.placed);
  }
}

// The runs the model collects for real files, through attribute lists and
// holes, against The Sleuth Kit's istat -r on the same image.
TEST(DataRun, RealRunsMatchIstat) {
  for (const char* image : {"ntfs-basic", "ntfs-attrlist", "ntfs-4k"}) {
    const auto& fx = LoadFixture(image);
    auto v = test::OpenImageVolume(fx.image);
    ASSERT_EQ(v->openResult, 0);
    ASSERT_FALSE(fx.runs.empty());
    for (const auto& [record, istat] : fx.runs) {
      SCOPED_TRACE(std::string(image) + " record " + std::to_string(record));
      const auto sector = v->volume.MapRecordToSector(record);
      ASSERT_TRUE(sector);
      DataStream stream;
      ASSERT_EQ(v->volume.LoadDataStream(*sector, stream), 0);
      // istat lists the clusters up to the data size; the $MFT has more allocated.
      const uint64_t cb = v->volume.geometry().ClusterBytes();
      // Rounds up. A realSize of 5000 with 4096-byte clusters gives 2 clusters.
      const uint64_t clusters = (stream.realSize + cb - 1) / cb;
      // Merging both sides ignores where each tool splits runs, and Upto drops the allocated
      // clusters past the data size.
      EXPECT_EQ(Merged(Upto(Placed(stream.runs, v->volume.volumeClusters()), clusters)), Merged(istat));
      if (record == 0) {
        // The volume's cached MFT runs must agree with what the $MFT record itself decodes to.
        EXPECT_EQ(Merged(Upto(Placed(v->volume.mftRuns(), v->volume.volumeClusters()), clusters)), Merged(istat));
      }
    }
  }
}

TEST(DataRun, FragmentedFileHasManyRuns) {
  const auto& fx = LoadFixture("ntfs-basic");
  for (const char* path : {"frag/fragA.bin", "frag/fragB.bin"}) {
    // The file counts as fragmented only if it still has at least 8 pieces after adjacent pieces
    // are joined.
    EXPECT_GE(Merged(fx.runs.at(test::RecordOf(fx, path))).size(), 8u) << path;
  }
}

TEST(DataRun, RecordNumbersMapThroughTheMftRuns) {
  auto v = test::OpenImageVolume(LoadFixture("ntfs-basic").image);
  ASSERT_EQ(v->openResult, 0);
  // 4 KiB clusters hold 4 records; the first run has 10 clusters.
  v->volume.SetMftRuns({{10, 4, false}, {20, 100, false}});
  EXPECT_EQ(v->volume.MapRecordToSector(0), 32u);
  EXPECT_EQ(v->volume.MapRecordToSector(39), 32u + 39 * 2);
  // The first record of the second run maps to that run's first sector.
  EXPECT_EQ(v->volume.MapRecordToSector(40), 104u * 8);
  EXPECT_EQ(v->volume.MapRecordToSector(41), 104u * 8 + 2);
  EXPECT_EQ(v->volume.MapRecordToSector(119), 104u * 8 + 79 * 2);
  // Beyond the runs: refused, nothing read.
  EXPECT_FALSE(v->volume.MapRecordToSector(120));
  EXPECT_FALSE(v->volume.MapRecordToSector(UINT64_MAX));
  std::vector<uint8_t> rec;
  // A number past the runs fails without any read.
  EXPECT_EQ(v->volume.ReadRecordByNumber(120, rec), kErrNoFileSignature);
  EXPECT_EQ(v->volume.ReadRecordByNumber(UINT64_MAX / 512, rec), kErrNoFileSignature);
  // A run outside the volume ends the usable part of the MFT.
  v->volume.SetMftRuns({{10, 4, false}, {20, 5000, false}});
  EXPECT_TRUE(v->volume.MapRecordToSector(39));
  EXPECT_FALSE(v->volume.MapRecordToSector(40));
}

TEST(DataRun, RecordBeyondTheRealMftIsRefused) {
  auto v = test::OpenImageVolume(LoadFixture("ntfs-basic").image);
  ASSERT_EQ(v->openResult, 0);
  uint64_t clusters = 0;
  for (const auto& r : v->volume.mftRuns()) clusters += r.lengthClusters;
  // Assumes 1 KiB records, so `records` is the first number past the MFT's allocation. The last
  // record inside may fail for other reasons, but it must not be refused as out of range.
  const uint64_t records = clusters * v->volume.geometry().ClusterBytes() / 1024;
  std::vector<uint8_t> rec;
  EXPECT_NE(v->volume.ReadRecordByNumber(records - 1, rec), kErrInvalidParameter);
  EXPECT_EQ(v->volume.ReadRecordByNumber(records, rec), kErrNoFileSignature);
  EXPECT_FALSE(v->volume.MapRecordToSector(records));
}

// A real record whose run is moved, by one field, outside the volume: the
// stream is refused where it leaves the volume and nothing there is read.
TEST(DataRun, RunListReachingOutsideTheVolume) {
  const auto& fx = LoadFixture("ntfs-basic");
  const uint64_t record = test::RecordOf(fx, "big/large2.bin");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  const uint64_t sector = *v->volume.MapRecordToSector(record);
  std::vector<uint8_t> rec;
  ASSERT_EQ(v->volume.ReadFileRecord(sector, rec), 0);
  const auto data = FindAttribute(ByteView(rec.data(), rec.size()), rec.size(), kAttrData);
  ASSERT_TRUE(data && data->nonResident);
  // The pairs start at the attribute's offset in the record plus the run-list offset inside the
  // attribute.
  const size_t pairs = data->offset + data->runListOffset;
  const uint8_t header = rec[pairs];
  ASSERT_EQ(header >> 4, 2) << "expected a 2-byte offset field";
  // Skips the header byte and the length field to reach the first run's offset. That offset counts
  // from cluster 0.
  const size_t offsetField = pairs + 1 + (header & 0x0F);
  ASSERT_LT(offsetField % 512, 510u);

  struct Case {
    const char* what;
    uint16_t lcn;
  };
  // 4000 moves the run forward past the volume's end. 0x8000 read as a signed 2-byte field is
  // -32768, which puts the run before cluster 0.
  for (const Case c : {Case{"past the end", 4000}, Case{"before cluster 0", 0x8000}}) {
    SCOPED_TRACE(c.what);
    const auto copy = test::CopyImage("ntfs-basic", "outside");
    uint8_t field[2];
    PutLe16(field, c.lcn);
    // The field is written straight to a fresh copy's bytes, at the record's sector times 512 plus
    // the field's place in the record.
    test::PatchFile(copy, sector * 512 + offsetField, {field[0], field[1]});
    auto h = test::OpenImageVolume(copy);
    ASSERT_EQ(h->openResult, 0);
    DataStream stream;
    // Loading the stream still succeeds; the refusal comes only when the runs are resolved or
    // read.
    ASSERT_EQ(h->volume.LoadDataStream(sector, stream), 0);
    std::vector<RunExtent> extents;
    EXPECT_EQ(ResolveRuns(stream.runs, h->volume.volumeClusters(), extents), kErrInvalidParameter);
    StreamReader reader(h->volume, stream);
    std::vector<uint8_t> buf(4096);
    // `got` starts at 1 so the check shows that Read resets it to 0.
    size_t got = 1;
    EXPECT_EQ(reader.Read(0, buf, got), kErrInvalidParameter);
    EXPECT_EQ(got, 0u);
  }
}

}  // namespace
}  // namespace aq
