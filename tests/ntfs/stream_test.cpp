#include <gtest/gtest.h>

#include <set>

#include "ntfs/stream_reader.h"
#include "ntfs_fixture.h"
#include "platform/errors.h"

namespace aq {
namespace {

using test::LoadFixture;

// Every file the tools made, read through the model: resident and
// non-resident, fragmented, sparse, compressed, split over extension records,
// on 512- and 4096-byte sectors; live, and deleted where The Sleuth Kit could
// still read it.
TEST(StreamReader, EveryFileReadsBackItsBytes) {
  size_t checked = 0;
  for (const char* image : {"ntfs-basic", "ntfs-attrlist", "ntfs-4k"}) {
    const auto& fx = LoadFixture(image);
    auto v = test::OpenImageVolume(fx.image);
    ASSERT_EQ(v->openResult, 0);
    std::set<uint64_t> live;
    for (const auto& r : fx.rows) {
      if (!r.deleted) live.insert(r.record);
    }
    for (const auto& r : fx.rows) {
      if (r.kind != 'f' || (r.deleted && (r.icat != "1" || live.count(r.record)))) continue;
      SCOPED_TRACE(std::string(image) + " " + r.path);
      std::vector<uint8_t> data;
      ASSERT_EQ(test::ReadWholeStream(v->volume, r.record, data), 0);
      EXPECT_EQ(data.size(), r.size);
      EXPECT_EQ(test::Sha256Hex(data), r.sha256);
      ++checked;
    }
  }
  EXPECT_GT(checked, 40u);
}

// Reads at odd offsets and lengths give the same bytes as one whole read.
TEST(StreamReader, PiecesAgreeWithTheWhole) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  for (const char* path : {"frag/fragA.bin", "sparse/holey.bin", "packed/mixed.bin", "docs/readme.txt"}) {
    SCOPED_TRACE(path);
    const uint64_t record = test::RecordOf(fx, path);
    std::vector<uint8_t> whole;
    ASSERT_EQ(test::ReadWholeStream(v->volume, record, whole), 0);
    DataStream stream;
    ASSERT_EQ(v->volume.LoadDataStream(*v->volume.MapRecordToSector(record), stream), 0);
    StreamReader reader(v->volume, stream);
    for (const auto& [offset, length] : std::vector<std::pair<uint64_t, size_t>>{
             {1, 511}, {4095, 2}, {8191, 70000}, {whole.size() - 7, 100}, {whole.size(), 10}}) {
      std::vector<uint8_t> piece(length, 0xCC);
      size_t got = 0;
      ASSERT_EQ(reader.Read(offset, piece, got), 0);
      const size_t expected = offset < whole.size() ? std::min<size_t>(length, whole.size() - offset) : 0;
      ASSERT_EQ(got, expected) << offset;
      EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got),
                             whole.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, whole.size()))))
          << offset;
    }
  }
}

// The hole of the sparse file reads as zeros, not as the clusters before it.
TEST(StreamReader, HolesReadAsZeros) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(test::ReadWholeStream(v->volume, test::RecordOf(fx, "sparse/holey.bin"), data), 0);
  ASSERT_EQ(data.size(), 52u * 4096 + 8192);
  EXPECT_NE(data[0], 0);
  EXPECT_TRUE(std::all_of(data.begin() + 8192, data.begin() + 52 * 4096, [](uint8_t b) { return b == 0; }));
  EXPECT_NE(data[52 * 4096], 0);
}

// The extension records named by a non-resident attribute list are checked:
// one that no longer belongs to the file, or holds no record, ends the runs
// there, and reading past them is refused rather than filled from elsewhere.
TEST(StreamReader, ExtensionRecordsAreChecked) {
  const auto& fx = LoadFixture("ntfs-attrlist");
  const uint64_t record = test::RecordOf(fx, "streams.bin");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  DataStream whole;
  ASSERT_EQ(v->volume.LoadDataStream(*v->volume.MapRecordToSector(record), whole), 0);

  // The extension record holding the last extent: found by scanning the
  // records after the base for one whose base reference is this file.
  uint64_t last = 0;
  for (uint64_t n = record + 1; n < record + 200; ++n) {
    std::vector<uint8_t> rec;
    if (v->volume.ReadRecordByNumber(n, rec) != 0) continue;
    const ByteView view(rec.data(), rec.size());
    if (ReadRecordHeader(view).baseRecord != record) continue;
    const auto data = FindAttribute(view, rec.size(), kAttrData);
    if (data && data->nonResident && data->nameLength == 0 && data->firstVcn > 0) last = std::max(last, n);
  }
  ASSERT_NE(last, 0u);
  const uint64_t sector = *v->volume.MapRecordToSector(last);

  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    bool complete;
  };
  const Case cases[] = {
      {"torn, repaired", 510, {0x34, 0x12}, true},
      {"belongs to another file", 0x20, {0x05, 0x00}, false},
      {"no FILE signature", 0, {'B', 'A', 'A', 'D'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto copy = test::CopyImage("ntfs-attrlist", "extension");
    test::PatchFile(copy, sector * 512 + c.offset, c.bytes);
    auto h = test::OpenImageVolume(copy);
    ASSERT_EQ(h->openResult, 0);
    DataStream stream;
    ASSERT_EQ(h->volume.LoadDataStream(*h->volume.MapRecordToSector(record), stream), 0);
    std::vector<uint8_t> data;
    const int rc = test::ReadWholeStream(h->volume, record, data);
    if (c.complete) {
      EXPECT_EQ(stream.runs, whole.runs);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(test::Sha256Hex(data), fx.rows[2].sha256);
    } else {
      EXPECT_LT(stream.runs.size(), whole.runs.size());
      EXPECT_EQ(rc, kErrInvalidParameter);
      EXPECT_LT(data.size(), whole.realSize);
    }
  }
}

// ntfs-3g dropped the list entry of this deleted file's second extent: its
// runs end early. The bytes they map are delivered, and the rest is refused
// rather than made up.
TEST(StreamReader, DeletedFileWithLostExtentStopsWhereItsRunsEnd) {
  const auto& fx = LoadFixture("ntfs-attrlist");
  const uint64_t record = test::RecordOf(fx, "manyruns-deleted.bin");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  DataStream stream;
  ASSERT_EQ(v->volume.LoadDataStream(*v->volume.MapRecordToSector(record), stream), 0);
  uint64_t clusters = 0;
  for (const auto& r : stream.runs) clusters += r.lengthClusters;
  ASSERT_GT(clusters, 0u);
  ASSERT_LT(clusters * 512, stream.realSize);
  std::vector<uint8_t> data;
  EXPECT_EQ(test::ReadWholeStream(v->volume, record, data), kErrInvalidParameter);
  EXPECT_EQ(data.size(), clusters * 512);
  // The same layout as its live twin, whose first clusters hold the same kind
  // of numbered lines.
  EXPECT_EQ(std::string(data.begin(), data.begin() + 20), "manyruns-deleted.bin");
}

// ntfs-3g writes attribute lists non-resident; Windows keeps short ones in
// the record. Built from a real 4096-byte record: its $DATA moves to a free
// record and a resident list in its place names it.
TEST(StreamReader, ResidentAttributeList) {
  const auto& fx = LoadFixture("ntfs-4k");
  const uint64_t base = test::RecordOf(fx, "dir/big.bin");
  const uint64_t spare = test::RecordOf(fx, "gone.txt");  // deleted, free to take
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  const NtfsGeometry g = v->volume.geometry();
  const uint64_t baseSector = *v->volume.MapRecordToSector(base);
  const uint64_t spareSector = *v->volume.MapRecordToSector(spare);
  std::vector<uint8_t> rec;
  ASSERT_EQ(v->volume.ReadFileRecord(baseSector, rec), 0);
  const auto data = FindAttribute(ByteView(rec.data(), rec.size()), rec.size(), kAttrData);
  ASSERT_TRUE(data);
  const std::vector<uint8_t> dataAttr(rec.begin() + static_cast<std::ptrdiff_t>(data->offset),
                                      rec.begin() + static_cast<std::ptrdiff_t>(data->offset + data->length));

  // The extension record: the base's header, in use, base reference set,
  // holding only the $DATA attribute.
  // The header with its update-sequence array (9 entries end at 0x44).
  const size_t first = 0x48;
  std::vector<uint8_t> ext(rec.begin(), rec.begin() + first);
  ext.resize(rec.size(), 0);
  PutLe64(ext.data() + 0x20, base);
  PutLe32(ext.data() + 0x2C, static_cast<uint32_t>(spare));
  PutLe16(ext.data() + 0x16, kRecordInUse);
  PutLe16(ext.data() + 0x14, first);
  std::copy(dataAttr.begin(), dataAttr.end(), ext.begin() + first);
  PutLe32(ext.data() + first + dataAttr.size(), kAttrEnd);
  PutLe32(ext.data() + 0x18, static_cast<uint32_t>(first + dataAttr.size() + 8));

  // The base: a resident list with one entry for $DATA where $DATA was.
  std::vector<uint8_t> list(0x18 + 0x20, 0);
  PutLe32(list.data(), kAttrAttributeList);
  PutLe32(list.data() + 4, static_cast<uint32_t>(list.size()));
  PutLe32(list.data() + 0x10, 0x20);  // value length
  PutLe16(list.data() + 0x14, 0x18);  // value offset
  uint8_t* entry = list.data() + 0x18;
  PutLe32(entry, kAttrData);
  PutLe16(entry + 4, 0x20);
  entry[7] = 0x1A;
  PutLe64(entry + 0x10, spare);
  std::copy(list.begin(), list.end(), rec.begin() + static_cast<std::ptrdiff_t>(data->offset));
  PutLe32(rec.data() + data->offset + list.size(), kAttrEnd);
  PutLe32(rec.data() + 0x18, static_cast<uint32_t>(data->offset + list.size() + 8));

  test::ProtectRecord(rec, g);
  test::ProtectRecord(ext, g);
  const auto copy = test::CopyImage("ntfs-4k", "reslist");
  test::PatchFile(copy, baseSector * 4096, rec);
  test::PatchFile(copy, spareSector * 4096, ext);

  auto h = test::OpenImageVolume(copy);
  ASSERT_EQ(h->openResult, 0);
  std::vector<DataRun> runs;
  EXPECT_EQ(h->volume.CollectAttributeRuns(baseSector, kAttrData, runs, false), kErrAttributeNotFound);
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(h->volume.CollectAttributeRuns(baseSector, kAttrData, runs), 0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].lengthClusters, fx.runs.at(base)[0].second);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(test::ReadWholeStream(h->volume, base, bytes), 0);
  EXPECT_EQ(test::Sha256Hex(bytes), fx.rows[1].sha256);
}

}  // namespace
}  // namespace aq
