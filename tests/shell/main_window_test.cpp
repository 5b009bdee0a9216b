// The desktop program driven by its control names, as a person would: a
// deleted-file scan of a FAT image, the search, a recovery checked byte for
// byte; a deep scan stopped through the cancel question; the image window;
// a language switch; a second start.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTextEdit>
#include <QHeaderView>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include "session/image_session.h"
#include "shell/create_image_process_wnd.h"
#include "shell/language_table.h"
#include "shell/main_wnd.h"
#include "shell/picture_pane.h"
#include "shell/pop_up_wnd.h"
#include "shell/recover_process_wnd.h"
#include "shell/single_instance.h"
#include "shell/ui_form.h"
#include "shell_test_support.h"
#include "support/faulty_medium.h"

namespace aq::shell::test {
namespace {

QAbstractButton* Btn(QWidget* w, const char* name) { return Find<QAbstractButton>(w, name); }

// The sha256 of every file of a fixture's manifest, with whether it was deleted and overwritten.
struct ManifestFile {
  QString path;
  qint64 size = 0;
  bool deleted = false, overwritten = false;
};
QMap<QString, ManifestFile> Manifest(const QString& relative) {
  QFile f(QStringLiteral(AQ_SOURCE_DIR "/tests/fixtures/") + relative);
  f.open(QIODevice::ReadOnly);
  QMap<QString, ManifestFile> out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> c = line.split('\t');
    if (c.size() < 6 || c[0] != "file") continue;
    out.insert(QString::fromLatin1(c[3]), {QString::fromUtf8(c[1]), c[2].toLongLong(), c[4] == "yes", c[5] == "yes"});
  }
  return out;
}

// A fresh empty folder under the work folder.
QString NewFolder(const QString& name) {
  const QString path = QDir(WorkFolder()).filePath(name);
  QDir(path).removeRecursively();
  QDir().mkpath(path);
  return path;
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    UseLanguages();
    CMainWnd::SetDialogHooks({});
  }
  void cleanup() {
    StopAnsweringBoxes();
    CMainWnd::SetDialogHooks({});
  }

  void startPageCategoriesDecideTheStart() {
    CMainWnd w(NewFolder("no-disks").toStdString());
    w.show();
    QCOMPARE(w.page(), int(CMainWnd::kStartPage));
    for (const char* box : {"ChkPhoto", "ChkMusic", "ChkVideo", "ChkOffice", "ChkArchive", "ChkOther"}) {
      Find<QCheckBox>(&w, box)->setChecked(false);
    }
    QVERIFY(!Btn(&w, "BtnStart")->isEnabled());
    QCOMPARE(Find<QCheckBox>(&w, "ChkRecoverAll")->checkState(), Qt::Unchecked);
    Find<QCheckBox>(&w, "ChkPhoto")->setChecked(true);
    QVERIFY(Btn(&w, "BtnStart")->isEnabled());
    QCOMPARE(Find<QCheckBox>(&w, "ChkRecoverAll")->checkState(), Qt::PartiallyChecked);
    Btn(&w, "BtnStart")->click();
    QCOMPARE(w.page(), int(CMainWnd::kDiskPage));
  }

  void deletedScanSearchAndRecoveryOfAFatImage() {
    const QString image = Fixture(QStringLiteral("fat/fat16.img"));
    const QString out = NewFolder(QStringLiteral("recovered"));
    BoxAnswers boxes;
    AnswerBoxes(boxes);
    CMainWnd::SetDialogHooks({[&] { return image; }, nullptr, [&] { return out; }});
    CMainWnd w(NewFolder("no-disks").toStdString());
    w.show();

    Btn(&w, "BtnScan")->click();  // nothing chosen yet
    QCOMPARE(boxes.asked.size(), size_t{1});
    QCOMPARE(boxes.asked[0].second, QString::fromStdString(LanguageTable::Instance().Message("MSG0505")));

    Btn(&w, "BtnDeletedRecovery")->click();
    QCOMPARE(w.page(), int(CMainWnd::kDiskPage));
    Btn(&w, "BtnLoadImage")->click();
    QVERIFY(Find<QLabel>(&w, "Label1")->text().contains(image));

    ModalDriver driver({});
    Btn(&w, "BtnScan")->click();  // the scan window, then the search window, each closing itself
    QVERIFY(driver.seen().contains(QStringLiteral("ScanProcessWnd")));
    QVERIFY(driver.seen().contains(QStringLiteral("SearchProcessWnd")));
    QCOMPARE(w.page(), int(CMainWnd::kResultPage));
    QVERIFY(w.searchResults().size() >= 10);
    for (const ScanRecord& r : w.searchResults()) QCOMPARE(r.driveLetter, uint16_t{1001});

    QVERIFY(!Btn(&w, "BtnRecover")->isEnabled());
    // The type tree: photos first, the list shows the first extension.
    auto* tree = Find<QTreeWidget>(&w, "TypeTree");
    QTreeWidgetItem* photos = tree->topLevelItem(0);
    QCOMPARE(photos->data(0, Qt::UserRole).toString(), QStringLiteral("NodePhoto"));
    QVERIFY(!photos->isHidden());
    QVERIFY(photos->text(0).startsWith(QString::fromStdString(LanguageTable::Instance().Message("MSG0807"))));
    QCOMPARE(tree->currentItem(), photos->child(0));
    // A row checked alone makes its node and category half checked; the
    // list's box checks the rest.
    auto* list = Find<QTreeView>(&w, "FileList");
    QVERIFY(list->model()->rowCount() >= 2);
    list->model()->setData(list->model()->index(0, 0), Qt::Checked, Qt::CheckStateRole);
    QCOMPARE(w.selectedFiles().size(), size_t{1});
    QCOMPARE(photos->child(0)->checkState(0), Qt::PartiallyChecked);
    QCOMPARE(photos->checkState(0), Qt::PartiallyChecked);
    Find<QCheckBox>(&w, "ChkAllListSel")->setChecked(true);
    QCOMPARE(photos->child(0)->checkState(0), Qt::Checked);
    // Sizes sort largest first at the first click, smallest first at the second.
    auto sizeAt = [&](int row) { return list->model()->index(row, 0).data(Qt::ToolTipRole).toString(); };
    emit list->header()->sectionClicked(1);
    const int rows = list->model()->rowCount();
    const QString largestFirst = sizeAt(0);
    emit list->header()->sectionClicked(1);
    QCOMPARE(sizeAt(rows - 1), largestFirst);
    QCOMPARE(w.selectedFiles().size(), size_t(rows));  // sorting moves rows, not checks
    // Checking every category checks every found file, and the checks stay
    // while another extension is shown.
    w.CheckAllFound(true);
    QCOMPARE(w.selectedFiles().size(), w.searchResults().size());
    tree->setCurrentItem(tree->topLevelItem(3)->child(0));
    QCOMPARE(w.selectedFiles().size(), w.searchResults().size());
    QVERIFY(Btn(&w, "BtnRecover")->isEnabled());

    ModalDriver finish({{QStringLiteral("RecoverProcessWnd"),
                         [](QWidget* m) { return !Find<QWidget>(m, "FinishBtn")->isHidden(); },
                         [](QWidget* m) {
                           // Failures lead the detail list; successes follow.
                           auto* list = Find<QTreeWidget>(m, "DetailList");
                           bool successSeen = false;
                           for (int i = 0; i < list->topLevelItemCount(); ++i) {
                             const bool ok = list->topLevelItem(i)->foreground(1).color() != QColor(0xFF, 0, 0);
                             if (ok) successSeen = true;
                             else QVERIFY2(!successSeen, "a failure below a success");
                           }
                           Btn(m, "FinishBtn")->click();
                         }}});
    Btn(&w, "BtnRecover")->click();
    QVERIFY(finish.done());

    // Every whole file written is a deleted file of the fixture, byte for byte,
    // in its category folder (or one whose clusters were written over since,
    // which no tool can tell from the medium); every deleted file not
    // overwritten came back.
    const auto manifest = Manifest(QStringLiteral("fat/fat16.manifest.tsv"));
    QSet<qint64> overwrittenSizes;
    for (const ManifestFile& m : manifest) {
      if (m.deleted && m.overwritten) overwrittenSizes.insert(m.size);
    }
    QSet<QString> back;
    QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.endsWith(QStringLiteral(".partial"))) continue;
      const QString sha = Sha256(path);
      QVERIFY2(manifest.contains(sha) ? manifest[sha].deleted : overwrittenSizes.contains(QFileInfo(path).size()),
               qPrintable(path));
      const QString category = QFileInfo(path).dir().dirName();
      QVERIFY2(QStringList({"photo", "document", "archive", "audio", "video", "others"}).contains(category),
               qPrintable(path));
      back.insert(sha);
    }
    for (auto m = manifest.begin(); m != manifest.end(); ++m) {
      if (m->deleted && !m->overwritten) QVERIFY2(back.contains(m.key()), qPrintable(m->path));
    }
  }

  void deepScanStoppedThroughTheQuestionStillLists() {
    // A volume large enough that its deep scan is still running when Stop is pressed.
    const QString image = QDir(WorkFolder()).filePath(QStringLiteral("deep.img"));
    {
      QFile::remove(image);
      QFile f(image);
      QVERIFY(f.open(QIODevice::WriteOnly));
      QFile small(Fixture(QStringLiteral("fat/fat32.img")));
      QVERIFY(small.open(QIODevice::ReadOnly));
      f.write(small.readAll());
      QVERIFY(f.resize(qint64(512) << 20));
    }
    BoxAnswers boxes;
    boxes.answers = {2, 1};  // the first Stop is taken back, the second confirmed
    AnswerBoxes(boxes);
    CMainWnd::SetDialogHooks({[&] { return image; }, nullptr, nullptr});
    CMainWnd w(NewFolder("no-disks").toStdString());
    w.show();
    Btn(&w, "BtnStart")->click();
    Btn(&w, "BtnLoadImage")->click();
    // Stopped while it reads the free space, past the deleted-file pass: a
    // stop there is what a later scan continues from.
    auto stopWhenRunning = [](QWidget* m) { return Find<QLabel>(m, "sectors")->isVisible(); };
    ModalDriver driver({{QStringLiteral("ScanProcessWnd"), stopWhenRunning, [](QWidget* m) { Btn(m, "cancelbtn")->click(); }},
                        {QStringLiteral("ScanProcessWnd"), stopWhenRunning, [](QWidget* m) { Btn(m, "cancelbtn")->click(); }}});
    Btn(&w, "BtnScan")->click();
    QVERIFY(driver.done());
    QCOMPARE(boxes.asked.size(), size_t{2});
    QCOMPARE(boxes.asked[0].second, QString::fromStdString(LanguageTable::Instance().Message("MSG0709")));
    // Stopped, and what was found is still listed.
    QVERIFY(driver.seen().contains(QStringLiteral("SearchProcessWnd")));
    QCOMPARE(w.page(), int(CMainWnd::kResultPage));

    // Scanned again, the stopped scan is offered to be continued, and is.
    boxes.asked.clear();
    boxes.answers = {1};
    w.diskList()->setCurrentItem(w.diskList()->topLevelItem(0)->child(0));
    Btn(&w, "BtnScan")->click();
    QCOMPARE(boxes.asked.size(), size_t{1});
    QCOMPARE(boxes.asked[0].first, int(CMessageBox::kQuestion));
    QCOMPARE(boxes.asked[0].second, QString::fromStdString(LanguageTable::Instance().Message("MSG1206")));
    QCOMPARE(w.page(), int(CMainWnd::kResultPage));
  }

  void recoveryListsFailuresFirst() {
    // One file of a real scan, and one whose source is gone from the list.
    ScanTarget target;
    target.imagePath = Fixture(QStringLiteral("fat/fat16.img")).toStdString();
    target.key = 1001;
    target.session = std::make_unique<RecoverySession>();
    QVERIFY(!target.session->SetSource(target.Address(), target.key));
    QVERIFY(!target.session->Prepare(ScanMode::kDeleted));
    QVERIFY(!target.session->Scan());
    std::vector<ScanRecord> found;
    QCOMPARE(target.session->Search("*.pdf", found, nullptr), 1);
    QVERIFY(!found.empty());
    ScanRecord orphan = found.front();
    orphan.driveLetter = 1002;
    SelectedFiles files{{KeyOf(found.front()), found.front()}, {KeyOf(orphan), orphan}};
    QWidget owner;
    CRecoverProcessWnd wnd(&owner, files, {&target}, NewFolder(QStringLiteral("failures")).toStdString());
    ModalDriver finish({{QStringLiteral("RecoverProcessWnd"),
                         [](QWidget* m) { return !Find<QWidget>(m, "FinishBtn")->isHidden(); },
                         [](QWidget* m) { Btn(m, "FinishBtn")->click(); }}});
    QCOMPARE(wnd.ShowModal(), int(CPopUpWnd::kFinished));
    QCOMPARE(wnd.processed(), 2);
    QCOMPARE(wnd.failed(), 1);
    auto* list = Find<QTreeWidget>(&wnd, "DetailList");
    QVERIFY(!list->isHidden());  // a failure is shown without asking
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(0)->foreground(1).color(), QColor(0xFF, 0, 0));
    QVERIFY(!list->topLevelItem(0)->text(1).isEmpty());
    QCOMPARE(list->topLevelItem(1)->text(1), QString::fromStdString(LanguageTable::Instance().Message("MSG1104")));
  }

  void imageWindowCopiesASource() {
    const QString source = Fixture(QStringLiteral("fat/fat12.img"));
    const QString target = QDir(NewFolder(QStringLiteral("images"))).filePath(QStringLiteral("copy.img"));
    UseLanguages();
    SourceAddress address;
    std::string reason;
    QVERIFY(ResolveSourceAddress(source.toStdString(), address, reason));
    ImagePlan plan;
    const SessionError err = PlanImageCopy(address, target.toStdString(), plan);
    if (err && plan.verdict == DestinationVerdict::kOnSource) QSKIP("the work folder shares the fixture's file");
    QVERIFY2(!err, err.reason.c_str());
    QWidget owner;
    CCreateImageProcessWnd wnd(&owner, plan);
    QCOMPARE(wnd.ShowModal(), int(CPopUpWnd::kFinished));
    QCOMPARE(Sha256(target), Sha256(source));
    QVERIFY(Find<QLabel>(&wnd, "percent")->text().contains(QStringLiteral("100%")));
  }

  // A medium with an unreadable area: the window shows it, and the end is
  // not a plain success but a warning that names the map.
  void imageWindowTellsOfUnreadableAreas() {
    if (!::aq::test::CanUseFuse()) QSKIP("needs root, /dev/fuse, fusermount and python3-fusepy");
    const QString folder = NewFolder(QStringLiteral("failing"));
    const std::filesystem::path dir = folder.toStdString();
    ::aq::test::WriteFileBytes(dir / "src.img", std::vector<uint8_t>(2048 * 512, 0x5A));
    ::aq::test::FaultyMedium medium(dir / "src.img", dir / "mnt", {{100, 8, 1}});
    QVERIFY(medium.ok());
    SourceAddress address;
    std::string reason;
    QVERIFY(ResolveSourceAddress(medium.medium().string(), address, reason));
    ImagePlan plan;
    const SessionError err = PlanImageCopy(address, (dir / "copy.img").string(), plan);
    QVERIFY2(!err, err.reason.c_str());
    BoxAnswers boxes;
    AnswerBoxes(boxes);
    QWidget owner;
    CCreateImageProcessWnd wnd(&owner, plan);
    QCOMPARE(wnd.ShowModal(), int(CPopUpWnd::kFinished));
    QCOMPARE(boxes.asked.size(), size_t{1});
    QCOMPARE(boxes.asked[0].first, int(CMessageBox::kWarning));
    QVERIFY2(boxes.asked[0].second.contains(QStringLiteral("unreadable areas: 1, 4.00 KB")),
             qPrintable(boxes.asked[0].second));
    QVERIFY(boxes.asked[0].second.contains(QStringLiteral("copy.img.map")));
    QVERIFY2(Find<QLabel>(&wnd, "unreadable")->text().contains(QStringLiteral("4.00 KB (areas: 1)")),
             qPrintable(Find<QLabel>(&wnd, "unreadable")->text()));
    QVERIFY(Find<QLabel>(&wnd, "rescued")->text().startsWith(QStringLiteral("Rescued:")));
    Shot(&wnd, QStringLiteral("17-image-window-failing-drive"));
  }

  void languageSwitchChangesTheOpenWindow() {
    CMainWnd w(NewFolder("no-disks").toStdString());
    w.show();
    Btn(&w, "BtnStart")->click();
    const QString english = Btn(&w, "BtnScan")->text();
    const QString englishTxt1 = Find<QLabel>(&w, "Txt1")->text();
    QMenu* languages = w.assistMenu()->findChild<QMenu*>(QStringLiteral("item_language"));
    QVERIFY(languages);
    QAction* german = languages->findChild<QAction*>(QStringLiteral("German"));
    QVERIFY(german);
    german->trigger();
    QTRY_VERIFY(Btn(&w, "BtnScan")->text() != english);
    const auto german_texts = ReadIniFile(AQ_SOURCE_DIR "/Languages/German.ini");
    QCOMPARE(QString::fromStdString(LanguageTable::Instance().Section("MainWnd")["BtnScan"]), Btn(&w, "BtnScan")->text());
    QVERIFY(Find<QLabel>(&w, "Txt1")->text() != englishTxt1);  // the page's own texts too
    QCOMPARE(QString::fromStdString(LanguageTable::Instance().currentLanguage()), QStringLiteral("German"));
  }

  void secondStartShowsTheFirst() {
    const QString folder = NewFolder(QStringLiteral("runtime"));
    SingleInstance first(folder);
    QCOMPARE(first.Claim(), SingleInstance::kFirst);
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    SingleInstance second(folder);
    QCOMPARE(second.Claim(), SingleInstance::kShownOther);
    QVERIFY(shown.wait(3000));
  }

  void picturesInThePane() {
    QTextEdit pane;
    const QString good = QDir(WorkFolder()).filePath(QStringLiteral("dot.png"));
    QImage img(40, 30, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QVERIFY(img.save(good));
    QVERIFY(InsertPicture(&pane, good));
    const QString bad = QDir(WorkFolder()).filePath(QStringLiteral("broken.jpg"));
    QFile f(bad);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("\xFF\xD8\xFF\xE0 not really a picture", 26));
    f.close();
    QVERIFY(!InsertPicture(&pane, bad));
    QVERIFY(!InsertPicture(&pane, QStringLiteral("/nonexistent/x.png")));
  }
};

QObject* NewMainWindowTest() { return new MainWindowTest; }

}  // namespace aq::shell::test

#include "main_window_test.moc"
