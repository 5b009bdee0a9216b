#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "ntfs/file_record.h"
#include "ntfs_fixture.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace aq {
namespace {

using test::LoadFixture;
using test::ManifestRow;

std::vector<FileNameInfo> FileNames(const std::vector<uint8_t>& rec) {
  std::vector<FileNameInfo> out;
  const ByteView r(rec.data(), rec.size());
  AttributeWalker walk(r, ReadRecordHeader(r).bytesInUse);
  Attribute a;
  while (walk.Next(a)) {
    if (a.type != kAttrFileName) continue;
    if (auto fn = ReadFileName(a)) out.push_back(*fn);
  }
  return out;
}

TEST(FileRecord, SystemRecordsCarryTheirNames) {
  const char* names[] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",
                         "$Bitmap", "$Boot",    "$BadClus", "$Secure", "$UpCase",  "$Extend"};
  for (const char* image : {"ntfs-basic", "ntfs-4k"}) {
    SCOPED_TRACE(image);
    auto v = test::OpenImageVolume(LoadFixture(image).image);
    ASSERT_EQ(v->openResult, 0);
    for (uint32_t n = 0; n < 12; ++n) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> rec;
      bool torn = true;
      ASSERT_EQ(v->volume.ReadRecordByNumber(n, rec, &torn), 0);
      EXPECT_FALSE(torn);
      const FileRecordHeader h = ReadRecordHeader(ByteView(rec.data(), rec.size()));
      EXPECT_EQ(h.recordNumber, n);
      EXPECT_TRUE(h.flags & kRecordInUse);
      EXPECT_EQ((h.flags & kRecordIsDirectory) != 0, n == 5 || n == 11);
      const auto fns = FileNames(rec);
      ASSERT_EQ(fns.size(), 1u);
      EXPECT_EQ(Utf16ToUtf8(fns[0].name), names[n]);
      EXPECT_EQ(fns[0].parent(), 5u);
      // The sector found by number is the sector the record is read at.
      const auto sector = v->volume.MapRecordToSector(n);
      ASSERT_TRUE(sector);
      std::vector<uint8_t> again;
      ASSERT_EQ(v->volume.ReadFileRecord(*sector, again), 0);
      EXPECT_EQ(again, rec);
    }
  }
}

// Every file and folder the tools made, live or deleted: its record number,
// flags, long name, parent folder and data size. Its parent reference
// matches the parent's record by sequence number, unless that record was
// given to another file since.
TEST(FileRecord, UserRecordsMatchTheManifest) {
  for (const char* image : {"ntfs-basic", "ntfs-attrlist", "ntfs-4k", "ntfs-stale"}) {
    SCOPED_TRACE(image);
    const auto& fx = LoadFixture(image);
    auto v = test::OpenImageVolume(fx.image);
    ASSERT_EQ(v->openResult, 0);
    std::map<std::string, uint64_t> recordOf;
    std::set<uint64_t> live;
    for (const ManifestRow& r : fx.rows) {
      recordOf[r.path] = r.record;
      if (!r.deleted) live.insert(r.record);
    }
    for (const ManifestRow& r : fx.rows) {
      SCOPED_TRACE(r.path);
      if (r.deleted && live.count(r.record)) continue;  // the record was reused since
      std::vector<uint8_t> rec;
      ASSERT_EQ(v->volume.ReadRecordByNumber(r.record, rec), 0);
      const ByteView view(rec.data(), rec.size());
      const FileRecordHeader h = ReadRecordHeader(view);
      EXPECT_EQ(h.recordNumber, r.record);
      EXPECT_EQ((h.flags & kRecordInUse) != 0, !r.deleted);
      EXPECT_EQ((h.flags & kRecordIsDirectory) != 0, r.kind == 'd');

      const size_t slash = r.path.rfind('/');
      const std::string base = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
      const uint64_t parent = slash == std::string::npos ? 5 : recordOf.at(r.path.substr(0, slash));
      // The folder's record holds another file now (ntfs-basic: a file,
      // ntfs-stale: a new folder).
      const bool parentReused = slash != std::string::npos && live.count(parent) != 0 &&
                                std::any_of(fx.rows.begin(), fx.rows.end(), [&](const ManifestRow& p) {
                                  return p.path == r.path.substr(0, slash) && p.deleted;
                                });
      std::vector<uint8_t> parentRec;
      ASSERT_EQ(v->volume.ReadRecordByNumber(parent, parentRec), 0);
      const FileRecordHeader ph = ReadRecordHeader(ByteView(parentRec.data(), parentRec.size()));
      bool named = false;
      for (const FileNameInfo& fn : FileNames(rec)) {
        if (fn.nameSpace != kNamespaceDos && Utf16ToUtf8(fn.name) == base) {
          named = true;
          EXPECT_EQ(fn.parent(), parent);
          EXPECT_EQ(ReferenceRecord(fn.parentReference), parent);
          EXPECT_NE(fn.parentSequence(), 0);
          EXPECT_EQ(ReferenceMatches(fn.parentSequence(), ph.sequenceNumber, (ph.flags & kRecordInUse) != 0),
                    !parentReused);
          EXPECT_NE(fn.created, 0u);
        }
      }
      // ntfs-3g moves the names of a file with an attribute list into its
      // extension records.
      if (!FindAttribute(view, h.bytesInUse, kAttrAttributeList)) { EXPECT_TRUE(named); }

      if (r.kind != 'f') continue;
      const auto size = DataSizeOfRecord(view, h.bytesInUse);
      ASSERT_TRUE(size);
      EXPECT_EQ(*size, r.size);
    }
  }
}

// A parent reference names a record and the sequence number that record had:
// in use it must carry that number, freed since it may carry the next one
// (NTFS raises it on freeing, 0xFFFF wrapping to 1); a reference with
// sequence 0 is taken as it is.
TEST(FileRecord, ReferenceMatchesByTheSequenceNumber) {
  struct Case {
    uint16_t referenced;
    uint16_t record;
    bool inUse;
    bool matches;
  } cases[] = {
      {3, 3, true, true},          // the same folder, in use
      {3, 3, false, true},         // freed without raising the number
      {3, 4, false, true},         // deleted since: raised once on freeing
      {3, 4, true, false},         // freed and taken again: another file
      {3, 5, false, false},        // taken and freed again
      {3, 2, false, false},        // older than the reference
      {0xFFFF, 1, false, true},    // raised past 0xFFFF wraps to 1
      {0xFFFF, 0, false, false},   // never to 0
      {0xFFFF, 1, true, false},    // wrapped and taken again
      {0xFFFE, 0xFFFF, false, true},
      {0, 7, true, true},          // no sequence in the reference: not checked
      {0, 0, false, true},
      {1, 0, false, false},        // a record without a number is no match for one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.referenced << " vs " << c.record << (c.inUse ? " in use" : " free"));
    EXPECT_EQ(ReferenceMatches(c.referenced, c.record, c.inUse), c.matches);
  }
}

// The whole parent reference is kept: the record part and the sequence
// number. A record part no volume has comes out as the highest folder number,
// below the ids the engines keep for folders that are no record.
TEST(FileRecord, FileNameKeepsTheWholeParentReference) {
  struct Case {
    uint64_t reference;
    uint32_t parent;
    uint16_t sequence;
  } cases[] = {
      {0x0002000000000040ull, 64, 2},
      {0xFFFF000000000005ull, 5, 0xFFFF},
      {0x0000000000000040ull, 64, 0},
      {0x000100007FFFFFFFull, kMaxFolderRecord, 1},
      {0x0003000080000040ull, kMaxFolderRecord, 3},
      {0x00040000FFFFFFFFull, kMaxFolderRecord, 4},
      {0x0005FFFFFFFFFFFFull, kMaxFolderRecord, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    std::vector<uint8_t> attr(0x18 + 0x42 + 2, 0);
    PutLe32(attr.data(), kAttrFileName);
    PutLe32(attr.data() + 4, static_cast<uint32_t>(attr.size()));
    PutLe32(attr.data() + 0x10, 0x44);
    PutLe16(attr.data() + 0x14, 0x18);
    PutLe64(attr.data() + 0x18, c.reference);
    attr[0x18 + 0x40] = 1;  // one UTF-16 unit of name
    attr[0x18 + 0x42] = 'x';
    Attribute a;
    a.type = kAttrFileName;
    a.length = static_cast<uint32_t>(attr.size());
    a.bytes = ByteView(attr.data(), attr.size());
    const auto fn = ReadFileName(a);
    ASSERT_TRUE(fn);
    EXPECT_EQ(fn->parentReference, c.reference);
    EXPECT_EQ(fn->parent(), c.parent);
    EXPECT_EQ(fn->parentSequence(), c.sequence);
    EXPECT_EQ(fn->parent() & kSyntheticFolderId, 0u);
    EXPECT_EQ(Utf16ToUtf8(fn->name), "x");
  }
}

// A long name with a DOS short name: both names are there, told apart by
// their namespaces.
TEST(FileRecord, DosNameBesideLongName) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  const uint64_t record = test::RecordOf(fx, "names/A rather long file name for testing short names.document.txt");
  std::vector<uint8_t> rec;
  ASSERT_EQ(v->volume.ReadRecordByNumber(record, rec), 0);
  std::map<uint8_t, std::string> byNamespace;
  for (const auto& fn : FileNames(rec)) byNamespace[fn.nameSpace] = Utf16ToUtf8(fn.name);
  EXPECT_EQ(byNamespace[kNamespaceDos], "ARATHE~1.DOC");
  EXPECT_EQ(byNamespace[kNamespaceWin32], "A rather long file name for testing short names.document.txt");
}

// A record whose second sector was written by another update than its first:
// the sector-end word no longer holds the update sequence number. It is
// repaired all the same and reported as torn.
TEST(FileRecord, TornRecordIsRepairedAndReported) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  const auto sector = v->volume.MapRecordToSector(test::RecordOf(fx, "docs/reports/2023/summary.txt"));
  ASSERT_TRUE(sector);
  std::vector<uint8_t> good;
  bool torn = true;
  ASSERT_EQ(v->volume.ReadFileRecord(*sector, good, &torn), 0);
  EXPECT_FALSE(torn);

  const auto copy = test::CopyImage("ntfs-basic", "torn");
  test::PatchFile(copy, *sector * 512 + 1022, {0xEF, 0xBE});
  auto t = test::OpenImageVolume(copy);
  ASSERT_EQ(t->openResult, 0);
  std::vector<uint8_t> rec;
  ASSERT_EQ(t->volume.ReadFileRecord(*sector, rec, &torn), 0);
  EXPECT_TRUE(torn);
  EXPECT_EQ(rec, good);
}

TEST(FileRecord, SectorsWithoutFileSignature) {
  auto v = test::OpenImageVolume(LoadFixture("ntfs-basic").image);
  ASSERT_EQ(v->openResult, 0);
  std::vector<uint8_t> rec;
  EXPECT_EQ(v->volume.ReadFileRecord(0, rec), kErrNoFileSignature);  // the boot sector
  std::vector<uint8_t> data;
  EXPECT_EQ(v->volume.ReadResidentData(0, data), kErrNotResident);
  // Beyond the volume nothing is read.
  EXPECT_EQ(v->volume.ReadFileRecord(v->volume.volumeSectors(), rec), kErrInvalidParameter);
  EXPECT_EQ(v->volume.ReadFileRecord(UINT64_MAX - 1, rec), kErrInvalidParameter);
}

// A record changed in one field, walked in memory.
TEST(FileRecord, HostileAttributeFieldsEndTheWalk) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  std::vector<uint8_t> real;
  ASSERT_EQ(v->volume.ReadRecordByNumber(test::RecordOf(fx, "docs/readme.txt"), real), 0);
  const ByteView rv(real.data(), real.size());
  const size_t first = ReadRecordHeader(rv).firstAttributeOffset;
  const size_t second = first + rv.le32(first + 4);  // the $FILE_NAME

  size_t attributes = 0;
  {
    AttributeWalker walk(rv, real.size());
    Attribute a;
    while (walk.Next(a)) ++attributes;
    ASSERT_EQ(walk.end(), WalkEnd::kEndMarker);
    ASSERT_EQ(attributes, 4u);  // standard information, file name, security, data
  }

  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    int width;
    size_t walked;
    WalkEnd end;
  };
  const Case cases[] = {
      {"first attribute of length 0", first + 4, 0, 4, 0, WalkEnd::kZeroLength},
      {"first attribute past the record", first + 4, 0x1000, 4, 0, WalkEnd::kOverrun},
      {"second attribute past the record", second + 4, static_cast<uint32_t>(real.size() - second + 8), 4, 1,
       WalkEnd::kOverrun},
      {"length shorter than a header", second + 4, 8, 4, 1, WalkEnd::kOverrun},
      {"length of 2^32 - 8", second + 4, 0xFFFFFFF8u, 4, 1, WalkEnd::kOverrun},
      {"type 0", second, 0, 4, 1, WalkEnd::kZeroType},
      {"fill pattern", second, 0xFDFDFDFD, 4, 1, WalkEnd::kFillPattern},
      {"first attribute offset past the record", 0x14, 0x0800, 2, 0, WalkEnd::kLimit},
      {"first attribute offset in the last bytes", 0x14, static_cast<uint32_t>(real.size() - 4), 2, 0,
       WalkEnd::kOverrun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> rec = real;
    if (c.width == 4) PutLe32(rec.data() + c.offset, c.value);
    else PutLe16(rec.data() + c.offset, static_cast<uint16_t>(c.value));
    const ByteView view(rec.data(), rec.size());
    AttributeWalker walk(view, rec.size());
    Attribute a;
    size_t n = 0;
    while (walk.Next(a)) {
      ++n;
      ASSERT_LE(a.offset + a.length, rec.size());
    }
    EXPECT_EQ(n, c.walked);
    EXPECT_EQ(walk.end(), c.end);
    EXPECT_FALSE(DataSizeOfRecord(view, rec.size()));
  }

  // A name longer than its attribute.
  std::vector<uint8_t> rec = real;
  rec[second + 0x58] = 0xFF;
  const auto fn = FindAttribute(ByteView(rec.data(), rec.size()), rec.size(), kAttrFileName);
  ASSERT_TRUE(fn);
  EXPECT_FALSE(ReadFileName(*fn));
}

// The value of a resident $DATA attribute is handed out with its alignment
// bytes; a non-resident one is refused.
TEST(FileRecord, ResidentData) {
  const auto& fx = LoadFixture("ntfs-basic");
  auto v = test::OpenImageVolume(fx.image);
  ASSERT_EQ(v->openResult, 0);
  for (const auto& r : fx.rows) {
    if (r.kind != 'f' || r.deleted || r.path.rfind("filler/", 0) == 0) continue;
    SCOPED_TRACE(r.path);
    const auto sector = v->volume.MapRecordToSector(r.record);
    ASSERT_TRUE(sector);
    std::vector<uint8_t> data;
    const int rc = v->volume.ReadResidentData(*sector, data);
    if (rc == kErrNotResident) {
      EXPECT_GT(r.size, 600u);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(data.size(), (r.size + 7) / 8 * 8);
    data.resize(r.size);
    EXPECT_EQ(test::Sha256Hex(data), r.sha256);
  }
}

TEST(FileRecord, InferSectorsPerCluster) {
  struct Case {
    const char* image;
    const char* path;  // empty: $MFT
    std::optional<int> spc;
  };
  const Case cases[] = {
      {"ntfs-basic", "", 8},
      {"ntfs-basic", "big/large2.bin", 8},
      {"ntfs-basic", "docs/readme.txt", {}},  // resident data
      {"ntfs-4k", "dir/big.bin", 1},
      {"ntfs-attrlist", "", 1},               // 512-byte clusters
      {"ntfs-attrlist", "streams.bin", {}},   // an attribute list comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.path);
    const auto& fx = LoadFixture(c.image);
    auto v = test::OpenImageVolume(fx.image);
    ASSERT_EQ(v->openResult, 0);
    const auto sector = v->volume.MapRecordToSector(*c.path ? test::RecordOf(fx, c.path) : 0);
    ASSERT_TRUE(sector);
    const NtfsGeometry& g = v->volume.geometry();
    std::vector<uint8_t> raw(static_cast<size_t>(g.recordSize));
    ASSERT_EQ(v->volume.ReadVolumeSectors(*sector, static_cast<uint32_t>(g.sectorsPerRecord), raw.data()), 0);
    EXPECT_EQ(InferSectorsPerCluster(raw, g), c.spc);
  }
}

}  // namespace
}  // namespace aq
