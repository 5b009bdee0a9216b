/*
 * Tests the stored layout of one scan record and one DirInfo entry. EncodeRecord, DecodeRecord,
 * EncodeDirInfo and DecodeDirInfo are checked at their byte offsets, with boundary and distinct
 * values. A fixture copies a stored log from the fixture directory and checks three things: that
 * VisitRecordsFile reads its records back field by field, that the store lists it and builds a
 * path, and that writing the same records and relations again gives its three files byte for byte.
 */
#include "engine/scan_record_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/scan_log_reader.h"
#include "engine/scan_log_store.h"
#include "platform/errors.h"
#include "support/test_support.h"

namespace aq {
namespace {

namespace fs = std::filesystem;

// The little-endian value of width bytes at off.
uint64_t LeAt(const uint8_t* b, size_t off, size_t width) {
  // No bounds check: every caller passes offsets inside a buffer of known size.
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[off + i]} << (8 * i);
  return v;
}

// One record to encode with the name to set on it. The name is set on a copy inside the test loop.
struct RecordCase {
  const char* label;
  ScanRecord record;
  std::string name;
};

// Puts one value into every 32-bit field and one into every 64-bit field, so extremes and sign
// handling show at every offset.
ScanRecord Filled(uint16_t letter, int32_t i32, uint64_t u64) {
  ScanRecord r{};
  r.driveLetter = letter;
  r.source = r.isFolder = r.deleted = r.contentOk = r.recordIndex = r.id = r.clusterBytes = i32;
  r.created = r.accessed = r.modified = r.size = r.dataStartSector = r.entrySector = r.volumeStartSector = u64;
  return r;
}

// Each field distinct, so that a field written to a neighbour's offset shows.
ScanRecord Distinct() {
  ScanRecord r{};
  r.driveLetter = 0x1234;
  r.source = 0x01020304;
  r.isFolder = 0x05060708;
  r.deleted = 0x090A0B0C;
  r.contentOk = -0x0D0E0F10;
  r.recordIndex = 0x11121314;
  r.id = -2;
  r.clusterBytes = 4096;
  r.created = 0x2122232425262728ull;
  r.accessed = 0x3132333435363738ull;
  r.modified = 0x4142434445464748ull;
  r.size = 0x5152535455565758ull;
  r.dataStartSector = 0x6162636465666768ull;
  r.entrySector = 0x7172737475767778ull;
  r.volumeStartSector = 0x8182838485868788ull;
  return r;
}

TEST(ScanRecordLayout, EncodesEveryFieldAtItsStoredOffsetAndDecodesItBack) {
  // The cases cover all zero, every field at its top, signed fields at their bottom, a multi-byte
  // UTF-8 name, and a 259-byte name that fills the 260-byte field with its terminator.
  const std::vector<RecordCase> cases = {
      {"all zero", Filled(0, 0, 0), ""},
      {"all at their top", Filled(0xFFFF, INT32_MAX, UINT64_MAX), "IMG_0001.JPG"},
      {"signed at their bottom", Filled(1, INT32_MIN, 0x8000000000000000ull), "a"},
      {"minus one everywhere", Filled(0x8000, -1, UINT64_MAX - 1), "Report final.docx"},
      {"each field distinct", Distinct(), "Ma\xC3\xABl \xE5\x86\x99\xE7\x9C\x9F.jpg"},
      {"longest name", Distinct(), std::string(259, 'n')},
  };
  // Offset and width of each number, in field order, read back from the bytes.
  struct Field {
    size_t offset, width;
    // Widens each field to uint64. 32-bit fields go through uint32, so id -2 compares as
    // 0xFFFFFFFE, the value the four stored bytes read as.
    uint64_t (*get)(const ScanRecord&);
  };
  const Field fields[] = {
      {0, 2, [](const ScanRecord& r) -> uint64_t { return r.driveLetter; }},
      {2, 4, [](const ScanRecord& r) -> uint64_t { return static_cast<uint32_t>(r.source); }},
      {6, 4, [](const ScanRecord& r) -> uint64_t { return static_cast<uint32_t>(r.isFolder); }},
      {10, 4, [](const ScanRecord& r) -> uint64_t { return static_cast<uint32_t>(r.deleted); }},
      {14, 4, [](const ScanRecord& r) -> uint64_t { return static_cast<uint32_t>(r.contentOk); }},
      {18, 4, [](const ScanRecord& r) -> uint64_t { return static_cast<uint32_t>(r.recordIndex); }},
      {22, 4, [](const ScanRecord& r) -> uint64_t { return static_cast<uint32_t>(r.id); }},
      {26, 4, [](const ScanRecord& r) -> uint64_t { return static_cast<uint32_t>(r.clusterBytes); }},
      {30, 8, [](const ScanRecord& r) { return r.created; }},
      {38, 8, [](const ScanRecord& r) { return r.accessed; }},
      {46, 8, [](const ScanRecord& r) { return r.modified; }},
      {54, 8, [](const ScanRecord& r) { return r.size; }},
      {62, 8, [](const ScanRecord& r) { return r.dataStartSector; }},
      {70, 8, [](const ScanRecord& r) { return r.entrySector; }},
      {78, 8, [](const ScanRecord& r) { return r.volumeStartSector; }},
  };
  // Taken by value because SetName changes the record.
  for (RecordCase c : cases) {
    SCOPED_TRACE(c.label);
    c.record.SetName(c.name);
    // One guard byte past the record catches an encoder that writes beyond kStoredRecordBytes.
    uint8_t bytes[kStoredRecordBytes + 1];
    bytes[kStoredRecordBytes] = 0xA5;  // one past the record: must stay untouched
    EncodeRecord(c.record, bytes);
    EXPECT_EQ(bytes[kStoredRecordBytes], 0xA5);
    for (const Field& f : fields) EXPECT_EQ(LeAt(bytes, f.offset, f.width), f.get(c.record)) << "at " << f.offset;
    // All 260 bytes are compared, so the bytes after the terminator are stored as the record holds
    // them too.
    EXPECT_EQ(std::memcmp(bytes + 86, c.record.name, 260), 0);

    ScanRecord back;
    // Filled with 0xEE first, so any field that DecodeRecord failed to set would show.
    std::memset(&back, 0xEE, sizeof back);
    DecodeRecord(bytes, back);
    for (const Field& f : fields) EXPECT_EQ(f.get(back), f.get(c.record)) << "at " << f.offset;
    EXPECT_EQ(back.Name(), c.name);
  }
}

TEST(ScanRecordLayout, DecodeCutsAnUnterminatedNameToItsField) {
  uint8_t bytes[kStoredRecordBytes];
  // Every byte is 'z', with no terminator anywhere.
  std::memset(bytes, 'z', sizeof bytes);
  ScanRecord r;
  DecodeRecord(bytes, r);
  // Decoding cuts the name to 259 characters.
  EXPECT_EQ(r.Name(), std::string(259, 'z'));
  // Four 'z' bytes (0x7A) read little-endian give 0x7A7A7A7A.
  EXPECT_EQ(r.recordIndex, 0x7A7A7A7A);

  uint8_t dirBytes[kStoredDirInfoBytes];
  std::memset(dirBytes, 'y', sizeof dirBytes);
  DirInfoRecord d;
  DecodeDirInfo(dirBytes, d);
  // The DirInfo name is cut to its field the same way.
  EXPECT_EQ(strnlen(d.name, sizeof d.name), sizeof d.name - 1);
  EXPECT_EQ(d.id, 0x79797979);
}

TEST(ScanRecordLayout, FolderNamesRoundTripAtTheirStoredOffsets) {
  // The pairs cover zero, both int32 extremes, a sign change and distinct bytes.
  for (const auto& [id, index] : {std::pair{0, 0}, {INT32_MAX, INT32_MIN}, {-1, 1}, {0x01020304, 0x05060708}}) {
    DirInfoRecord d{};
    d.id = id;
    d.recordIndex = index;
    // d was zero-initialized, so the bytes after "DCIM" are zero and the 260-byte comparison is
    // exact.
    std::strcpy(d.name, "DCIM");
    uint8_t bytes[kStoredDirInfoBytes];
    EncodeDirInfo(d, bytes);
    EXPECT_EQ(LeAt(bytes, 0, 4), static_cast<uint32_t>(id));
    EXPECT_EQ(LeAt(bytes, 4, 4), static_cast<uint32_t>(index));
    EXPECT_EQ(std::memcmp(bytes + 8, d.name, 260), 0);
    DirInfoRecord back;
    DecodeDirInfo(bytes, back);
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(back.recordIndex, index);
    EXPECT_STREQ(back.name, "DCIM");
  }
}

// A log written by the earlier store, whose in-memory record was the stored
// layout itself (tests/fixtures/scanlog/): it must read back the same, and a
// record appended to it must land in the same bytes.
class OldScanLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the records, relation and DirInfo files into the temporary directory, so the tests
    // never touch the fixture itself.
    for (const char* suffix : {"", "_Relation", "_DirInfo"}) {
      const std::string file = std::string(kBase) + suffix;
      fs::copy_file(fs::path(AQ_FIXTURE_DIR) / "scanlog" / file, dir_.path() / file);
    }
  }
  static constexpr const char* kBase = "Pro_Fat_2048_20241151030";
  test::TempDir dir_;
};

TEST_F(OldScanLog, ReadsBackTheRecordsItWasWrittenWith) {
  std::vector<ScanRecord> all;
  ASSERT_EQ(VisitRecordsFile(dir_.path() / kBase,
                             [&](const ScanRecord& r) {
                               all.push_back(r);
                               return 0;
                             }),
            kOk);
  // The fixture holds three records: a folder, one with values at their top, and one with values
  // at their bottom.
  ASSERT_EQ(all.size(), 3u);

  const ScanRecord& folder = all[0];
  EXPECT_EQ(folder.driveLetter, 'E');
  EXPECT_EQ(folder.source, kSourceProFat);
  EXPECT_EQ(folder.isFolder, 1);
  EXPECT_EQ(folder.deleted, 1);
  EXPECT_EQ(folder.contentOk, 1);
  EXPECT_EQ(folder.recordIndex, 1);
  EXPECT_EQ(folder.id, 7);
  EXPECT_EQ(folder.clusterBytes, 4096);
  // The high and low 32-bit halves differ from case to case, to check that all 8 bytes of each
  // value are read in the right order.
  EXPECT_EQ(folder.created, 0x01DA0B1C2D3E4F50ull);
  EXPECT_EQ(folder.accessed, 0x01DA0B1C00000000ull);
  EXPECT_EQ(folder.modified, 0x01DA0B1CFFFFFFFFull);
  EXPECT_EQ(folder.size, 0u);
  EXPECT_EQ(folder.dataStartSector, 32u);
  EXPECT_EQ(folder.entrySector, 2080u);
  EXPECT_EQ(folder.volumeStartSector, 2048u);
  EXPECT_EQ(folder.Name(), "Photos 2024");

  const ScanRecord& top = all[1];
  EXPECT_EQ(top.driveLetter, 0xFFFF);
  EXPECT_EQ(top.source, kSourceFileType);
  EXPECT_EQ(top.isFolder, 0);
  EXPECT_EQ(top.deleted, INT32_MAX);
  EXPECT_EQ(top.contentOk, INT32_MAX);
  EXPECT_EQ(top.recordIndex, 2);
  EXPECT_EQ(top.id, INT32_MAX);
  EXPECT_EQ(top.clusterBytes, INT32_MAX);
  EXPECT_EQ(top.created, UINT64_MAX);
  EXPECT_EQ(top.accessed, UINT64_MAX - 1);
  EXPECT_EQ(top.modified, 0x8000000000000000ull);
  EXPECT_EQ(top.size, UINT64_MAX);
  EXPECT_EQ(top.dataStartSector, UINT64_MAX);
  EXPECT_EQ(top.entrySector, 0xFEDCBA9876543210ull);
  EXPECT_EQ(top.volumeStartSector, 0x0123456789ABCDEFull);
  EXPECT_EQ(top.Name(), std::string(259, 'x'));

  const ScanRecord& low = all[2];
  EXPECT_EQ(low.driveLetter, 0);
  EXPECT_EQ(low.source, kSourceFastNtfs);
  EXPECT_EQ(low.deleted, INT32_MIN);
  EXPECT_EQ(low.contentOk, -1);
  EXPECT_EQ(low.recordIndex, 3);
  EXPECT_EQ(low.id, INT32_MIN);
  EXPECT_EQ(low.clusterBytes, -512);
  EXPECT_EQ(low.created, 0u);
  EXPECT_EQ(low.accessed, 1u);
  EXPECT_EQ(low.modified, 2u);
  EXPECT_EQ(low.size, 1u);
  EXPECT_EQ(low.Name(), "Ma\xC3\xABl \xE5\x86\x99\xE7\x9C\x9F.JPG");
}

TEST_F(OldScanLog, ListsItsFolderAndPathsThroughTheStore) {
  ScanLogStore store;
  // Opening over existing files loads their relations and folder names.
  ASSERT_EQ(store.OpenIn(dir_.path(), kBase), kOk);
  std::vector<ScanRecord> root;
  // At the root key there is only the folder, and its id 7 keys the two records inside it.
  ASSERT_EQ(store.ListChildren(MakeRelationKey(0, 0), root), kOk);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].Name(), "Photos 2024");
  std::vector<ScanRecord> inside;
  ASSERT_EQ(store.ListChildren(MakeRelationKey(1, 7), inside), kOk);
  ASSERT_EQ(inside.size(), 2u);
  std::string path;
  // The path text gives the folder names, each followed by '/'.
  ASSERT_EQ(store.PathText(&inside[0], path), kOk);
  EXPECT_EQ(path, "Photos 2024/");
}

// Rewriting the fixture's records through the store gives its bytes again.
TEST_F(OldScanLog, RecordsWrittenAgainAreTheSameBytes) {
  std::vector<ScanRecord> all;
  ASSERT_EQ(VisitRecordsFile(dir_.path() / kBase,
                             [&](const ScanRecord& r) {
                               all.push_back(r);
                               return 0;
                             }),
            kOk);
  test::TempDir again;
  {
    ScanLogStore store;
    ASSERT_EQ(store.OpenIn(again.path(), kBase), kOk);
    for (const ScanRecord& r : all) {
      ScanRecord* slot = store.AppendRecord();
      // Each new slot's index matches the fixture record it will take, so the indices rewritten
      // into the file agree.
      ASSERT_EQ(slot->recordIndex, r.recordIndex);
      *slot = r;
    }
    // The relations are rebuilt as the fixture holds them: folder 7 named at the root, and records
    // 2 and 3 under it.
    store.AddRelation(MakeRelationKey(0, 0), 1, 7, "Photos 2024");
    store.AddRelation(MakeRelationKey(1, 7), 2, 0, nullptr);
    store.AddRelation(MakeRelationKey(1, 7), 3, 0, nullptr);
    ASSERT_EQ(store.Flush(), kOk);
  }
  for (const char* suffix : {"", "_Relation", "_DirInfo"}) {
    SCOPED_TRACE(suffix);
    const std::string file = std::string(kBase) + suffix;
    // All three files must match the fixture byte for byte.
    EXPECT_EQ(test::ReadFileBytes(again.path() / file), test::ReadFileBytes(fs::path(AQ_FIXTURE_DIR) / "scanlog" / file));
  }
}

}  // namespace
}  // namespace aq
