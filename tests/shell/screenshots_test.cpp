// Pictures of every page and window, as a person sees them: written to
// $AQ_SCREENSHOT_DIR when it is set (scripts/gui_screenshots.sh), into the
// work folder otherwise, so that every run at least draws each of them.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QTreeWidget>
#include <QtTest>

#include "shell/language_table.h"
#include "shell/main_wnd.h"
#include "shell/pop_up_wnd.h"
#include "shell/ui_form.h"
#include "shell_test_support.h"

namespace aq::shell::test {
namespace {

// Looks up a button under w by object name through the shared Find helper; every call below
// dereferences the result straight away, so a renamed button fails the test right there.
QAbstractButton* Btn(QWidget* w, const char* name) { return Find<QAbstractButton>(w, name); }

}  // namespace

class ScreenshotsTest : public QObject {
  Q_OBJECT
 private slots:
  // Each test starts from a fresh English table with no saved user choice, so the German and
  // French switches at the end of this test do not reach later tests.
  void init() { UseLanguages(); }
  // Clears the message-box hook and the dialog hooks, so later tests see the real boxes and file
  // dialogs again.
  void cleanup() {
    StopAnsweringBoxes();
    CMainWnd::SetDialogHooks({});
  }

  void everyPageAndWindow() {
    const QString image = Fixture(QStringLiteral("fat/fat16.img"));
    // The FAT32 fixture is copied and grown to 512 MiB (512 << 20 bytes), giving the deep scan
    // below a larger medium than the small image.
    const QString big = QDir(WorkFolder()).filePath(QStringLiteral("shots.img"));
    {
      // QFile::copy does not overwrite an existing file, so the copy left by an earlier run is
      // removed first.
      QFile::remove(big);
      QFile::copy(Fixture(QStringLiteral("fat/fat32.img")), big);
      QFile f(big);
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.resize(qint64(512) << 20));
    }
    const QString out = QDir(WorkFolder()).filePath(QStringLiteral("shot-recovered"));
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    QString next = image;
    // The first hook returns whatever next holds when the dialog would open, so each load-image
    // click below picks up the latest value; the third hook sends recovered files to the out
    // folder.
    CMainWnd::SetDialogHooks({[&] { return next; }, nullptr, [&] { return out; }});
    CMainWnd w(QDir(WorkFolder()).filePath(QStringLiteral("no-disks")).toStdString());
    w.show();
    Shot(&w, QStringLiteral("1-start"));

    // The first load-image click adds the FAT16 image; next is then switched, so the second click
    // adds the large copy.
    Btn(&w, "BtnStart")->click();
    Btn(&w, "BtnLoadImage")->click();
    next = big;
    Btn(&w, "BtnLoadImage")->click();
    Shot(&w, QStringLiteral("2-choose-a-drive"));
    Btn(&w, "TabFileType")->click();
    Shot(&w, QStringLiteral("3-file-types"));
    Btn(&w, "TabScan")->click();

    // A message box, as the program asks its questions.
    CMessageBox::SetHook(nullptr);
    {
      // With the hook cleared, the real box runs modally, and the driver's timer keeps firing
      // inside the box's own event loop; that is how the picture is taken and OK is clicked before
      // Show returns.
      ModalDriver box({{QStringLiteral("MessageBox"), nullptr, [](QWidget* m) {
                          Shot(m, QStringLiteral("9-message-box"));
                          Btn(m, "okbtn")->click();
                        }}});
      w.diskList()->clearSelection();
      w.diskList()->setCurrentItem(nullptr);
      CMessageBox::Show(CMessageBox::kQuestion, &w, QString::fromStdString(LanguageTable::Instance().Message("MSG1206")));
      // done() is true only if a modal window named MessageBox appeared and its step ran.
      QVERIFY(box.done());
    }

    // The scan window while the deep scan runs (stopped after the picture),
    // then the search window.
    BoxAnswers boxes;
    // From here on boxes never show: boxes.answers is empty, so every box is recorded and answered
    // with 1.
    AnswerBoxes(boxes);
    w.AddImageFile(big);
    // The step waits until the sectors label is visible, so the picture shows a running scan;
    // cancel then ends the scan, and the click at 87 returns.
    ModalDriver scan({{QStringLiteral("ScanProcessWnd"),
                       [](QWidget* m) { return Find<QLabel>(m, "sectors")->isVisible(); },
                       [](QWidget* m) {
                         Shot(m, QStringLiteral("4-scan-window"));
                         Btn(m, "cancelbtn")->click();
                       }}});
    Btn(&w, "BtnScan")->click();
    QVERIFY(scan.done());

    // The deleted files of the small image, listed, then recovered.
    Btn(&w, "BtnDeletedRecovery")->click();
    w.AddImageFile(image);
    // This step has no ready check and does not close the window, and its done() is not checked.
    ModalDriver search({{QStringLiteral("SearchProcessWnd"), nullptr,
                         [](QWidget* m) { Shot(m, QStringLiteral("5-search-window")); }}});
    Btn(&w, "BtnScan")->click();
    // Checking the select-all box marks every listed file, so the recover click acts on all of
    // them.
    Find<QCheckBox>(&w, "ChkAllListSel")->setChecked(true);
    Shot(&w, QStringLiteral("6-found-files"));
    // The step waits until FinishBtn is shown, so the picture shows a finished recovery.
    ModalDriver recover({{QStringLiteral("RecoverProcessWnd"),
                          [](QWidget* m) { return !Find<QWidget>(m, "FinishBtn")->isHidden(); },
                          [](QWidget* m) {
                            Shot(m, QStringLiteral("7-recovery-window"));
                            Btn(m, "FinishBtn")->click();
                          }}});
    Btn(&w, "BtnRecover")->click();
    QVERIFY(recover.done());

    // The assist menu, and the start page in another language.
    w.assistMenu()->popup(w.mapToGlobal(QPoint(800, 60)));
    // Lets the popup lay itself out and paint before it is grabbed.
    QApplication::processEvents();
    Shot(w.assistMenu(), QStringLiteral("8-menu"));
    w.assistMenu()->hide();
    // German is switched through the assist menu's language action, the path a person takes.
    w.assistMenu()->findChild<QMenu*>(QStringLiteral("item_language"))->findChild<QAction*>(QStringLiteral("German"))->trigger();
    QApplication::processEvents();
    // Two clicks on BtnPrev lead back to the start page for the German picture.
    Btn(&w, "BtnPrev")->click();
    Btn(&w, "BtnPrev")->click();
    Shot(&w, QStringLiteral("10-start-german"));
    // French is set on the table directly, past the menu, and the window is then told with
    // Relocalise.
    LanguageTable::Instance().SetLanguage("French");
    w.Relocalise();
    Btn(&w, "BtnStart")->click();
    Shot(&w, QStringLiteral("11-choose-a-drive-french"));
  }
};

// Factory that shell_test_main.cpp calls when ScreenshotsTest is selected.
QObject* NewScreenshotsTest() { return new ScreenshotsTest; }

}  // namespace aq::shell::test

#include "screenshots_test.moc"
