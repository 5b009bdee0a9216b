// Directory entries as mtools wrote them: names (8.3, long, non-ASCII, the
// longest), long-name checksums, first clusters, sizes and times of every
// file and folder of the three images, live and deleted; then the decoders'
// rules on single entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "device/sector_source.h"
#include "engine/fat_dir_entry.h"
#include "fat/fat_volume.h"
#include "fat_fixture.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace aq {
namespace {

// What ShortName shows for an 8.3 name mtools stored without a long name.
std::string ExpectedShortName(std::string name, bool deleted) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return deleted ? "!" + name.substr(1) : name;
}

class FatEntriesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FatEntriesTest, EveryEntryDecodesAsWritten) {
  const std::string name = GetParam();
  FileSectorSource source;
  ASSERT_EQ(OpenImageSource(fattest::FixturePath(name), source), kOk);
  FatVolume volume;
  ASSERT_EQ(volume.Open(source, 0, source.totalSectors), kOk);
  const bool fat32 = volume.geometry().isFat32;
  const auto walk = fattest::WalkTree(volume);
  const auto rows = fattest::ReadManifest(name);
  EXPECT_EQ(walk.entries.size(), rows.size());

  std::map<std::string, std::string> walkedPath{{"", ""}};  // manifest path -> decoded path
  int longest = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto it = std::find_if(walk.entries.begin(), walk.entries.end(), [&](const fattest::WalkedEntry& w) {
      // Overwritten files share their first cluster with a later file.
      return w.entry.FirstCluster(fat32) == row.firstCluster && w.entry.IsFolder() == row.isFolder &&
             (row.isFolder || w.entry.size == row.size);
    });
    ASSERT_NE(it, walk.entries.end());
    const fattest::WalkedEntry& w = *it;
    const FatDirEntry& e = w.entry;

    EXPECT_EQ(e.IsDeleted() || w.insideDeleted, row.deleted);
    if (w.hasLongName) {
      EXPECT_EQ(w.name, row.Name());
      if (!e.IsDeleted()) {
        EXPECT_EQ(w.longNameChecksum, ShortNameChecksum(w.raw));
      }
    } else {
      EXPECT_EQ(w.name, ExpectedShortName(row.Name(), e.IsDeleted()));
    }
    ASSERT_TRUE(walkedPath.count(row.Parent()));
    EXPECT_EQ(w.path, walkedPath[row.Parent()] + "/" + w.name);
    walkedPath[row.path] = w.path;
    longest = std::max(longest, w.longNameEntries);

    EXPECT_EQ(e.size, row.isFolder ? 0 : row.size);
    // mcopy -m stamps creation, write and access with the file's time; mmd
    // stamps folders with the build time.
    EXPECT_EQ(DecodeWriteTime(w.raw), fattest::ParseIsoTime(row.mtime));
    EXPECT_EQ(DecodeCreationTime(w.raw), fattest::ParseIsoTime(row.mtime));
    EXPECT_EQ(DecodeAccessDate(w.raw), fattest::ParseIsoDate(row.mtime));
  }
  // The 255-character name takes the longest run of long-name entries.
  EXPECT_EQ(longest, kMaxLongNameEntries);
}

INSTANTIATE_TEST_SUITE_P(Images, FatEntriesTest, ::testing::ValuesIn(fattest::kImageNames));

// The hand-made entries the engines' tests start from decode as made: a long
// name holding path separators, a first cluster beyond the volume, a size
// beyond it, a FAT32 entry whose high cluster word was cleared.
TEST(FatDirEntry, HandMadeEntries) {
  auto image = fattest::LoadImage("fat32");
  const auto rows = fattest::ReadManifest("fat32");
  auto row = [&](const std::string& path) {
    return *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.path == path; });
  };
  const auto sunset = row("/Fotos_Großmutter/Urlaub 2019/Tag 1/sunset.jpg");
  const auto deletedRoot = row("/deleted_root.txt");
  const auto report = row("/Documents/report.pdf");
  const size_t sunsetAt = fattest::FindShortEntry(image, sunset.firstCluster, static_cast<uint32_t>(sunset.size));
  const size_t rootAt = fattest::FindShortEntry(image, deletedRoot.firstCluster, static_cast<uint32_t>(deletedRoot.size));
  const size_t reportAt = fattest::FindShortEntry(image, report.firstCluster, static_cast<uint32_t>(report.size));
  ASSERT_NE(sunsetAt, std::string::npos);
  ASSERT_NE(rootAt, std::string::npos);
  ASSERT_NE(reportAt, std::string::npos);
  ASSERT_GT(sunset.firstCluster, 0xFFFFu);

  fattest::ClearHighClusterWord(image, sunsetAt);
  ASSERT_TRUE(fattest::SetLongName(image, rootAt, u"../../etc/passwd"));
  ASSERT_FALSE(fattest::SetLongName(image, rootAt, std::u16string(27, u'x')));  // two entries hold 26
  fattest::SetEntryFirstCluster(image, reportAt, 0x0FFFFF00);
  fattest::SetEntrySize(image, reportAt, 0xFFFFFFF0);

  FileSectorSource source;
  ASSERT_EQ(OpenImageSource(fattest::WriteScratchImage("fat32-handmade.img", image), source), kOk);
  FatVolume volume;
  ASSERT_EQ(volume.Open(source, 0, source.totalSectors), kOk);
  const auto walk = fattest::WalkTree(volume);
  auto entry = [&](const std::string& path) -> const fattest::WalkedEntry* {
    for (const auto& w : walk.entries) {
      if (w.path == path) return &w;
    }
    return nullptr;
  };
  const auto* cleared = entry("/Fotos_Großmutter/Urlaub 2019/Tag 1/!unset.jpg");  // 8.3 only
  ASSERT_NE(cleared, nullptr);
  EXPECT_EQ(cleared->entry.FirstCluster(true), sunset.firstCluster & 0xFFFF);
  const auto* hostile = entry("/../../etc/passwd");
  ASSERT_NE(hostile, nullptr);
  EXPECT_EQ(hostile->name, "../../etc/passwd");  // made safe where it becomes a path, not here
  const auto* far = entry("/Documents/report.pdf");
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->entry.FirstCluster(true), 0x0FFFFF00u);
  EXPECT_EQ(far->entry.size, 0xFFFFFFF0u);
  EXPECT_FALSE(volume.IsDataCluster(0x0FFFFF00));
  EXPECT_EQ(volume.ClusterToSector(0x0FFFFF00), kNoSector);
  EXPECT_EQ(volume.FollowChain(0x0FFFFF00, 100).end, FatChainEnd::kNotACluster);
}

std::vector<uint8_t> ShortEntry(const char (&name11)[12], uint8_t attributes = kFatAttrArchive) {
  std::vector<uint8_t> e(32, 0);
  std::copy(name11, name11 + 11, e.begin());
  e[11] = attributes;
  return e;
}

TEST(FatDirEntry, ShortNames) {
  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
    bool folder;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"file", ShortEntry("README  TXT"), false, "readme.txt"},
      {"folder ignores its extension", ShortEntry("FOLDER  EXT", kFatAttrFolder), true, "folder"},
      {"no extension", ShortEntry("NOEXT      "), false, "noext"},
      {"short extension", ShortEntry("A       C  "), false, "a.c"},
      {"deleted", ShortEntry("\xE5" "EADME  TXT"), false, "!eadme.txt"},
      {"code page 437 capital", ShortEntry("CAF\x90    TXT"), false, "caf\xC3\xA9.txt"},
      {"code page 437 symbol", ShortEntry("\xE1" "ETA    TXT"), false, "\xC3\x9F" "eta.txt"},
      {"0x05 stands for 0xE5", ShortEntry("\x05" "BC     TXT"), false, "\xCF\x83" "bc.txt"},
      {"digits and marks", ShortEntry("PHOTO~1 JPG"), false, "photo~1.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortName(c.entry, c.folder), c.expected) << c.what;
  }
  EXPECT_EQ(ShortName(std::vector<uint8_t>(10, 'A'), false), "");
}

TEST(FatDirEntry, ShortNameChecksum) {
  // 0x20 is what mtools stored in the long-name entries of "Fotos_Großmutter".
  EXPECT_EQ(ShortNameChecksum(ShortEntry("FOTOS_~1   ")), 0x20);
  EXPECT_EQ(ShortNameChecksum(ShortEntry("README  TXT")), 0x73);
  EXPECT_EQ(ShortNameChecksum(std::vector<uint8_t>(10, 'A')), 0);
}

// A long-name entry holding 13 characters of text from position first.
std::vector<uint8_t> LongEntry(uint8_t sequence, const std::u16string& text, size_t first, uint8_t checksum) {
  static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::vector<uint8_t> e(32, 0);
  e[0] = sequence;
  e[11] = kFatAttrLongName;
  e[13] = checksum;
  for (size_t i = 0; i < 13; ++i) {
    const size_t at = first + i;
    const char16_t c = at < text.size() ? text[at] : (at == text.size() ? u'\0' : u'\xFFFF');
    e[kOffsets[i]] = static_cast<uint8_t>(c);
    e[kOffsets[i] + 1] = static_cast<uint8_t>(c >> 8);
  }
  return e;
}

// Disk order (last part first) of a name's long-name entries.
std::vector<uint8_t> LongRun(const std::u16string& text, size_t parts) {
  std::vector<uint8_t> run;
  for (size_t k = parts; k >= 1; --k) {
    const auto e = LongEntry(static_cast<uint8_t>(k | (k == parts ? 0x40 : 0)), text, (k - 1) * 13, 0x5A);
    run.insert(run.end(), e.begin(), e.end());
  }
  return run;
}

TEST(FatDirEntry, LongNames) {
  const std::u16string cjk = u"日本語のファイル名.txt";
  EXPECT_EQ(AssembleLongName(LongRun(cjk, 2)), "日本語のファイル名.txt");
  // Exactly 13 characters: no terminator, no padding.
  EXPECT_EQ(AssembleLongName(LongRun(u"exactly13.txt", 1)), "exactly13.txt");
  // An unpaired surrogate still gives valid UTF-8.
  EXPECT_EQ(AssembleLongName(LongRun(u"a\xD800z", 1)), "a\xEF\xBF\xBDz");

  // Twenty entries hold the longest name; a twenty-first cannot belong to a name.
  std::u16string longest(255, u'x');
  longest[0] = u'A';
  longest[254] = u'Z';
  const auto run20 = LongRun(longest, 20);
  EXPECT_EQ(AssembleLongName(run20), "A" + std::string(253, 'x') + "Z");
  LongNameAssembler names;
  for (size_t off = 0; off < run20.size(); off += 32) {
    ASSERT_TRUE(names.Add(std::span<const uint8_t>(run20).subspan(off, 32)));
  }
  EXPECT_EQ(names.entryCount(), 20);
  EXPECT_EQ(names.checksum(), 0x5A);
  EXPECT_FALSE(names.Add(std::span<const uint8_t>(run20).subspan(0, 32)));
  EXPECT_EQ(AssembleLongName(LongRun(std::u16string(260, u'y'), 21)), "");

  // Take starts over.
  EXPECT_EQ(names.Take().size(), 255u);
  EXPECT_EQ(names.entryCount(), 0);
  EXPECT_EQ(names.Take(), "");
}

// The long name a run of long-name entries gives the short entry after it:
// the name whole, cut (its end lies before the run), or none (the entries
// belong to another name, or the start is lost). Deleted runs are read with
// what deletion leaves: the checksum in the entries, the 8.3 name's first
// character and extension.
TEST(FatDirEntry, ReadLongName) {
  using Kind = LongNameOfEntry::Kind;
  const auto shortEntry = [](const char* name11, bool deleted) {
    std::vector<uint8_t> e(32, 0);
    std::copy(name11, name11 + 11, e.begin());
    e[11] = kFatAttrArchive;
    if (deleted) e[0] = kFatDeletedMark;
    return e;
  };
  const auto sumOf = [](const char* name11) {
    return ShortNameChecksum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name11), 11));
  };
  // The run of text for name11, parts [from, to) of it in disk order.
  const auto run = [&](const std::u16string& text, const char* name11, size_t from, size_t to, bool deleted) {
    const size_t parts = (text.size() + 12) / 13;
    std::vector<uint8_t> out;
    for (size_t i = from; i < to; ++i) {
      const size_t k = parts - i;
      auto e = LongEntry(static_cast<uint8_t>(k | (k == parts ? 0x40 : 0)), text, (k - 1) * 13, sumOf(name11));
      if (deleted) e[0] = kFatDeletedMark;
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  };
  const auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::u16string name14 = u"file_8_110.png", name13 = u"file_4_30.png", name26 = u"holiday_photos_2019_01.png";
  const char* alias = "FILE_~14PNG";
  const char* alias26 = "HOLIDA~1PNG";
  struct Case {
    const char* what;
    std::vector<uint8_t> entries;
    std::vector<uint8_t> shortEntry;
    bool startKnown;
    Kind kind;
    std::string name;
    int used;
  };
  const std::vector<Case> cases = {
      {"live, whole", run(name14, alias, 0, 2, false), shortEntry(alias, false), false, Kind::kWhole,
       "file_8_110.png", 2},
      {"live, the end part missing", run(name14, alias, 1, 2, false), shortEntry(alias, false), false, Kind::kCut,
       "", 0},
      {"live, the end part missing, start known", run(name14, alias, 1, 2, false), shortEntry(alias, false), true,
       Kind::kNone, "", 0},
      {"live, another name's checksum", run(name14, "OTHER~1 PNG", 0, 2, false), shortEntry(alias, false), false,
       Kind::kNone, "", 0},
      {"live, a stray part before the name", cat(run(name26, alias26, 1, 2, false), run(name14, alias, 0, 2, false)),
       shortEntry(alias, false), false, Kind::kWhole, "file_8_110.png", 2},
      {"deleted, whole, its end terminated", run(name14, alias, 0, 2, true), shortEntry(alias, true), false,
       Kind::kWhole, "file_8_110.png", 2},
      {"deleted, the end part missing", run(name14, alias, 1, 2, true), shortEntry(alias, true), false, Kind::kCut,
       "", 0},
      {"deleted, one full part whose extension is the alias's", run(name13, alias, 0, 1, true),
       shortEntry(alias, true), false, Kind::kWhole, "file_4_30.png", 1},
      {"deleted, two full parts", run(name26, alias26, 0, 2, true), shortEntry(alias26, true), false, Kind::kWhole,
       "holiday_photos_2019_01.png", 2},
      {"deleted, the first of two full parts missing", run(name26, alias26, 1, 2, true), shortEntry(alias26, true),
       false, Kind::kCut, "", 0},
      {"deleted, the first of two full parts missing, start known", run(name26, alias26, 1, 2, true),
       shortEntry(alias26, true), true, Kind::kNone, "", 0},
      {"deleted, a name whose first letter is not the alias's", run(u"x" + name13.substr(1), alias, 0, 1, true),
       shortEntry(alias, true), false, Kind::kNone, "", 0},
      // The end part of another name of the same 8.3 name, or another whole
      // name of it: never part of this one, which ends at its extension.
      {"deleted, an end part of the same checksum before a whole part",
       cat(run(name14, alias, 0, 1, true), run(name13, alias, 0, 1, true)), shortEntry(alias, true), false,
       Kind::kWhole, "file_4_30.png", 1},
      {"deleted, two whole names of one checksum", cat(run(u"file_9_39.png", alias, 0, 1, true),
                                                     run(name13, alias, 0, 1, true)),
       shortEntry(alias, true), false, Kind::kWhole, "file_4_30.png", 1},
      {"deleted, one full part whose long extension starts with the alias's",
       run(u"photo_01.jpeg", "PHOTO_~1JPE", 0, 1, true), shortEntry("PHOTO_~1JPE", true), true, Kind::kWhole,
       "photo_01.jpeg", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LongNameOfEntry got = ReadLongName(c.entries, c.shortEntry, c.startKnown);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.name, c.name);
    if (c.kind == Kind::kWhole) {
      EXPECT_EQ(got.entries, c.used);
    }
  }
}

TEST(FatDirEntry, Times) {
  auto date = [](int y, int m, int d) { return static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d); };
  auto time = [](int h, int m, int s) { return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2)); };
  struct Case {
    const char* what;
    uint16_t date, time;
    uint32_t ms;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"minute 31", date(2021, 6, 15), time(10, 31, 10), 0, CalendarToFileTime(2021, 6, 15, 10, 31, 10)},
      {"first day of FAT", date(1980, 1, 1), 0, 0, CalendarToFileTime(1980, 1, 1, 0, 0, 0)},
      {"last second", date(2107, 12, 31), time(23, 59, 58), 0, CalendarToFileTime(2107, 12, 31, 23, 59, 58)},
      {"leap day", date(2020, 2, 29), 0, 0, CalendarToFileTime(2020, 2, 29, 0, 0, 0)},
      {"no leap day", date(2021, 2, 29), 0, 0, 0},
      {"month 0", date(2021, 0, 1), 0, 0, 0},
      {"month 13", date(2021, 13, 1), 0, 0, 0},
      {"day 0", date(2021, 1, 0), 0, 0, 0},
      {"April 31", date(2021, 4, 31), 0, 0, 0},
      {"hour 24", date(2021, 1, 1), time(24, 0, 0), 0, 0},
      {"minute 60", date(2021, 1, 1), time(1, 60, 0), 0, 0},
      {"second 60", date(2021, 1, 1), static_cast<uint16_t>(30), 0, 0},
      {"all zero", 0, 0, 0, 0},
      {"hundredths 199", date(2021, 6, 15), time(10, 31, 10), 1990,
       CalendarToFileTime(2021, 6, 15, 10, 31, 11) + 990 * 10000},
      {"hundredths 100", date(2021, 6, 15), time(10, 31, 10), 1000, CalendarToFileTime(2021, 6, 15, 10, 31, 11)},
      {"hundredths 200 push past 59", date(2021, 6, 15), time(10, 31, 58), 2000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FatTimeToFileTime(c.date, c.time, c.ms), c.expected) << c.what;
  }

  // The three decoders read their own fields.
  std::vector<uint8_t> e(32, 0);
  e[13] = 155;                                                  // 1.55 s
  PutLe16(e.data() + 14, time(8, 15, 20));
  PutLe16(e.data() + 16, date(2019, 3, 4));
  PutLe16(e.data() + 18, date(2020, 5, 6));
  PutLe16(e.data() + 22, time(23, 59, 58));
  PutLe16(e.data() + 24, date(2021, 7, 8));
  EXPECT_EQ(DecodeCreationTime(e), CalendarToFileTime(2019, 3, 4, 8, 15, 21) + 550 * 10000);
  EXPECT_EQ(DecodeAccessDate(e), CalendarToFileTime(2020, 5, 6, 0, 0, 0));
  EXPECT_EQ(DecodeWriteTime(e), CalendarToFileTime(2021, 7, 8, 23, 59, 58));
  const auto cal = FileTimeToCalendar(DecodeWriteTime(e));
  EXPECT_EQ(cal.minute, 59);
  EXPECT_EQ(DecodeWriteTime(std::vector<uint8_t>(31, 0x11)), 0u);
}

}  // namespace
}  // namespace aq
