// Language files, the texts filled in from them, and the row markup: data
// a person edits or a medium supplies, handled safely.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include "shell/extension_selection.h"
#include "shell/language_table.h"
#include "shell/row_markup.h"
#include "shell/text_format.h"
#include "shell/type_map.h"
#include "shell_test_support.h"

namespace aq::shell::test {
namespace {

// Writes bytes to name under the work folder, creating its parent folders, and returns the path as
// std::filesystem::path.
std::filesystem::path WriteFile(const QString& name, const QByteArray& bytes) {
  const QString path = QDir(WorkFolder()).filePath(name);
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
  return path.toStdString();
}

// Collects %s, %d, %c, %% and a literal backslash-n in order of appearance; for example, "%d of
// %s\n" gives %d, %s, \n. Other conversions such as %u are not collected.
QStringList Placeholders(const QString& text) {
  QStringList out;
  static const QRegularExpression re(QStringLiteral(R"(%[sdc%]|\\n)"));
  for (auto it = re.globalMatch(text); it.hasNext();) out << it.next().captured();
  return out;
}

}  // namespace

class TextsTest : public QObject {
  Q_OBJECT
 private slots:
  void languageFileRules() {
    const auto config = WriteFile("lang1/config.ini",
                                  "[Languages]\nEnglish=English\nTestish\nGerman=Deutsch=mit Gleich\n");
    WriteFile("lang1/Languages/English.ini",
              "\xEF\xBB\xBF[Messages]\nMSG0505=first\nMSG0505=second\n ; comment\nMSG0101 = padded  \n"
              "MSG0102=" + QByteArray(2000, 'x') + "\nMSG0103=line\\nbreak\n[MainWnd]\nBtnScan=Scan\n");
    LanguageTable table(config, config.parent_path() / "Languages", config.parent_path() / "user" / "config.ini");
    // No "DefaultLanguage" section: English.
    QCOMPARE(QString::fromStdString(table.currentLanguage()), QStringLiteral("English"));
    // Of two lines with the same key, the first wins; the lookup also shows the byte order mark
    // did not spoil the section name.
    QCOMPARE(QString::fromStdString(table.Message("MSG0505")), QStringLiteral("first"));
    QCOMPARE(QString::fromStdString(table.Message("MSG0101")), QStringLiteral("padded"));
    QCOMPARE(QString::fromStdString(table.Message("MSG0102")), QString());  // past the line limit: left out
    QCOMPARE(QString::fromStdString(table.Message("MSG0103")), QStringLiteral("line\nbreak"));
    // A "Languages" line without "=" is both name and caption; the first "=" splits.
    const auto& list = table.languageList();
    // Three entries, in file order: English, Testish and German.
    QCOMPARE(list.size(), size_t{3});
    QCOMPARE(QString::fromStdString(list[1].first), QStringLiteral("Testish"));
    QCOMPARE(QString::fromStdString(list[1].second), QStringLiteral("Testish"));
    QCOMPARE(QString::fromStdString(list[2].second), QStringLiteral("Deutsch=mit Gleich"));
  }

  void setLanguageKeepsTheUsersChoice() {
    // The program's default is English; SetLanguage then has to write German into the user file
    // for the second table to start in German.
    const auto config = WriteFile("lang2/config.ini", "[DefaultLanguage]\nDefault=English\n");
    WriteFile("lang2/Languages/English.ini", "[Messages]\nMSG0401=Error\n");
    WriteFile("lang2/Languages/German.ini", "[Messages]\nMSG0401=Fehler\n");
    const auto user = config.parent_path() / "user" / "config.ini";
    {
      LanguageTable table(config, config.parent_path() / "Languages", user);
      QVERIFY(table.SetLanguage("German"));
      QCOMPARE(QString::fromStdString(table.Message("MSG0401")), QStringLiteral("Fehler"));
    }
    // A new start reads the user's choice, not the program's default.
    LanguageTable again(config, config.parent_path() / "Languages", user);
    QCOMPARE(QString::fromStdString(again.currentLanguage()), QStringLiteral("German"));
    // A language name that would leave the languages folder is not followed.
    WriteFile("lang2/user/config.ini", "[DefaultLanguage]\nDefault=../../secret\n");
    LanguageTable hostile(config, config.parent_path() / "Languages", user);
    QCOMPARE(QString::fromStdString(hostile.currentLanguage()), QStringLiteral("English"));
  }

  // Every language the program offers has every text of English, with the
  // same placeholders in the same order: a missing or swapped %s shows a
  // wrong number to a person, or nothing at all.
  void everyLanguageIsComplete() {
    const QString dir = QStringLiteral(AQ_SOURCE_DIR "/Languages");
    // ReadIniFile yields (section, lines) pairs in which a section can occur more than once, which
    // is why the lines of every matching section are merged below.
    const auto english = ReadIniFile((dir + "/English.ini").toStdString());
    const auto offered = ReadIniFile((dir + "/config.ini").toStdString());
    int languages = 0;
    for (const auto& [section, lines] : offered) {
      if (section != "Languages") continue;
      for (const auto& [name, caption] : lines) {
        ++languages;
        // The language name from config.ini is used as the file name; a missing or empty file
        // fails here.
        const auto other = ReadIniFile((dir + "/" + QString::fromStdString(name) + ".ini").toStdString());
        QVERIFY2(!other.empty(), name.c_str());
        for (const auto& [sec, entries] : english) {
          std::map<std::string, std::string> theirs;
          for (const auto& [s, l] : other) {
            if (s == sec) theirs.insert(l.begin(), l.end());
          }
          for (const auto& [key, text] : entries) {
            const std::string where = name + ": [" + sec + "] " + key;
            QVERIFY2(theirs.count(key), where.c_str());
            // An empty translation counts as missing.
            QVERIFY2(!theirs[key].empty(), where.c_str());
            // The placeholder lists are compared in order, so a swapped %s and %d fails as well as
            // a missing one.
            QVERIFY2(Placeholders(QString::fromStdString(theirs[key])) == Placeholders(QString::fromStdString(text)),
                     where.c_str());
          }
        }
      }
    }
    // At least three offered languages, so a config.ini that lists none cannot pass by checking
    // nothing.
    QVERIFY(languages >= 3);
  }

  void formatsAreFilledSafely_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");
    // Each row is filled with the same two arguments: the string "1.5 KB" and the integer 3.
    QTest::newRow("in order") << "%s in %d files" << "1.5 KB in 3 files";
    // Widths and length prefixes are dropped: %-10s gives "1.5 KB", %I64u gives 3, and %lld finds
    // no arguments left, so it gives nothing.
    QTest::newRow("widths and sizes ignored") << "%-10s|%I64u|%lld" << "1.5 KB|3|";
    // The second %s finds no argument and gives nothing; %n and %x are not filled and stay as
    // text.
    QTest::newRow("more conversions than arguments") << "%s %d %s %n %x" << "1.5 KB 3  %n %x";
    // Arguments are taken in order whatever the letter, so the first %d receives the string.
    QTest::newRow("percent signs") << "100%% %d%%" << "100% 1.5 KB%";
    // A lone % at the end stays as it is.
    QTest::newRow("trailing percent") << "50%" << "50%";
  }
  void formatsAreFilledSafely() {
    QFETCH(QString, format);
    QFETCH(QString, expected);
    const QString got = QString::fromStdString(FormatText(format.toStdString(), {std::string("1.5 KB"), int64_t{3}}));
    QCOMPARE(got, expected);
  }

  void sizesAndDurations() {
    QCOMPARE(QString::fromStdString(FormatSize(1023)), QStringLiteral("1023 Bytes"));
    // 1536 / 1024 = 1.5, shown with two decimals; values below 1024 stay whole bytes, negative
    // ones included.
    QCOMPARE(QString::fromStdString(FormatSize(1536)), QStringLiteral("1.50 KB"));
    QCOMPARE(QString::fromStdString(FormatSize(int64_t{3} << 30)), QStringLiteral("3.00 GB"));
    QCOMPARE(QString::fromStdString(FormatSize(-5)), QStringLiteral("-5 Bytes"));
    QCOMPARE(QString::fromStdString(FormatDuration(59)), QStringLiteral("59 Sec"));
    // 125 s = 2 × 60 + 5; 3725 s = 3600 + 2 × 60 + 5, and once hours show, the seconds are
    // dropped.
    QCOMPARE(QString::fromStdString(FormatDuration(125)), QStringLiteral("2 Min 5 Sec"));
    QCOMPARE(QString::fromStdString(FormatDuration(3725)), QStringLiteral("1 Hour 2 Min"));
  }

  void rowMarkup() {
    // The five runs are a gap, the image, a gap, "Disk 1" and "red"; {f 5} makes no run of its
    // own, and the image's .png name becomes the .svg skin resource.
    auto runs = ParseMarkup(QStringLiteral("{f 5}{x 5}{i physical_drive.png 1 0}{x 2}Disk 1{/5}{c #FF0000}red"));
    QCOMPARE(runs.size(), size_t{5});
    QCOMPARE(runs[0].kind, MarkupRun::kGap);
    QCOMPARE(runs[1].text, QStringLiteral(":/skin/images/physical_drive.svg"));
    QCOMPARE(runs[3].text, QStringLiteral("Disk 1"));
    QCOMPARE(runs[3].font, 5);
    QCOMPARE(runs[4].font, 4);  // back to the plain font after {/5}
    QCOMPARE(runs[4].colour, QColor(Qt::red));
    // A label from a medium cannot draw: its braces stay text.
    runs = ParseMarkup(QStringLiteral("{f 4}") + EscapeMarkup(QStringLiteral("{x 9999}{i /etc/passwd}")));
    QCOMPARE(runs.size(), size_t{1});
    QCOMPARE(runs[0].text, QStringLiteral("{x 9999}{i /etc/passwd}"));
    // Gaps are bounded, unknown tags dropped, an open brace is text.
    runs = ParseMarkup(QStringLiteral("{x 100000}{zz 1}a{b"));
    // The 100000 gap is clamped to 64, {zz 1} is dropped, and the unclosed "{b" stays in the text
    // "a{b".
    QCOMPARE(runs[0].gap, 64);
    QCOMPARE(runs[1].text, QStringLiteral("a{b"));
  }

  void typeMapMergesExtensions() {
    // Keys are lower-cased and merged: .JPEG and .jpg both go to "jpg", a name without an
    // extension to "unknow", and .Docx to "doc"; the values are indices into results.
    std::vector<ScanRecord> results(4);
    results[0].SetName("a.JPEG");
    results[1].SetName("b.jpg");
    results[2].SetName("c");
    results[3].SetName("d.Docx");
    const TypeMap map = BuildTypeMap(results);
    QCOMPARE(map.size(), size_t{3});
    QCOMPARE(map.at("jpg"), (std::vector<int>{0, 1}));
    QCOMPARE(map.at("unknow"), (std::vector<int>{2}));
    QCOMPARE(map.at("doc"), (std::vector<int>{3}));
  }

  void patternListConversion() {
    // Each * becomes "." and each literal dot becomes "\.", so "*.jpg" comes out as ".\.jpg".
    QCOMPARE(QString::fromStdString(ConvertPatternList("*.jpg|*.png")), QStringLiteral(".\\.jpg|.\\.png"));
    // The input a\*b^$+?{}[] comes out as a\b followed by each of ^ $ + ? { } [ ] preceded by a
    // backslash.
    QCOMPARE(QString::fromStdString(ConvertPatternList("a\\*b^$+?{}[]")),
             QStringLiteral("a\\b\\^\\$\\+\\?\\{\\}\\[\\]"));
  }
};

// Factory that shell_test_main.cpp calls when TextsTest is selected.
QObject* NewTextsTest() { return new TextsTest; }

}  // namespace aq::shell::test

#include "texts_test.moc"
