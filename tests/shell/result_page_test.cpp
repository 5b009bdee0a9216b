// The result page over a deleted-file scan of a FAT image holding one file
// of each kind, made by real tools: the type tree and its counts, the
// columns, the preview of each kind in the pane, a stopped preview, the
// photo thumbnails, and a recovery of exactly the checked rows.
#include <QAbstractButton>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QHeaderView>
#include <QListView>
#include <QMediaPlayer>
#include <QProcess>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTextTable>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include "platform/user_folders.h"
#include "shell/found_files_model.h"
#include "shell/language_table.h"
#include "shell/main_wnd.h"
#include "shell/preview_pane.h"
#include "shell/texts.h"
#include "shell/thumbnail_loader.h"
#include "shell/ui_form.h"
#include "shell_test_support.h"

namespace aq::shell::test {
namespace {

QString Text(const char* id) { return QString::fromStdString(LanguageTable::Instance().Message(id)); }

QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class ResultPageTest : public QObject {
  Q_OBJECT

  QString made_;   // the files as the tools made them
  QString image_;
  std::unique_ptr<CMainWnd> w_;

  QTreeView* List() { return Find<QTreeView>(w_.get(), "FileList"); }
  QTreeWidget* Tree() { return Find<QTreeWidget>(w_.get(), "TypeTree"); }
  PreviewPane* Pane() { return w_->previewPane(); }

  // The extension node whose caption starts with caption, under category.
  QTreeWidgetItem* Node(const char* category, const QString& caption) {
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* c = Tree()->topLevelItem(i);
      if (c->data(0, Qt::UserRole).toString() != QLatin1String(category)) continue;
      for (int j = 0; j < c->childCount(); ++j) {
        if (c->child(j)->text(0).startsWith(caption)) return c->child(j);
      }
    }
    return nullptr;
  }

  // Shows the node holding the file and returns its row, or -1.
  int ShowFile(const QString& name) {
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* c = Tree()->topLevelItem(i);
      for (int j = 0; j < c->childCount(); ++j) {
        Tree()->setCurrentItem(c->child(j));
        for (int r = 0; r < List()->model()->rowCount(); ++r) {
          if (List()->model()->index(r, FoundFilesModel::kName).data().toString() == name) return r;
        }
      }
    }
    return -1;
  }

  // Selects the file's row as a click would and waits for its preview.
  bool Preview(const QString& name) {
    const int row = ShowFile(name);
    if (row < 0) return false;
    QSignalSpy settled(w_.get(), &CMainWnd::settled);
    List()->setCurrentIndex(List()->model()->index(row, FoundFilesModel::kName));
    return settled.wait(20000);
  }

  bool ShowsPicture() { return Pane()->edit()->toHtml().contains(QLatin1String("picture://")); }

 private slots:
  void initTestCase() {
    const QString root = QDir(WorkFolder()).filePath(QStringLiteral("result-page"));
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    made_ = root + "/made";
    image_ = root + "/preview.img";
    const QString script = QStringLiteral(AQ_SOURCE_DIR "/tests/fixtures/make_preview_volume.sh");
    QCOMPARE(QProcess::execute(QStringLiteral("bash"), {script, image_, made_}), 0);

    CMainWnd::SetDialogHooks({[this] { return image_; }, nullptr, nullptr});
    w_ = std::make_unique<CMainWnd>(QDir(root).filePath(QStringLiteral("no-disks")).toStdString());
    w_->resize(1100, 700);
    w_->show();
    Find<QAbstractButton>(w_.get(), "BtnDeletedRecovery")->click();
    Find<QAbstractButton>(w_.get(), "BtnLoadImage")->click();
    ModalDriver driver({});
    Find<QAbstractButton>(w_.get(), "BtnScan")->click();
    QCOMPARE(w_->page(), int(CMainWnd::kResultPage));
  }

  void cleanupTestCase() { w_.reset(); }

  void treeGroupsTheFoundFiles() {
    // Captions: the option's caption before its "(", and the count.
    const struct {
      const char* category;
      const char* caption;
      int count;
    } nodes[] = {{"NodePhoto", "JPEG (", 2},  {"NodePhoto", "PNG (", 1},   {"NodePhoto", "GIF (", 1},
                 {"NodeAudio", "MP3 (", 1},   {"NodeOffice", "PDF (", 1},  {"NodeZip", "ZIP (", 1},
                 // .docx is listed with .doc, .xlsx with .xls.
                 {"NodeOffice", "Word (", 2}, {"NodeOffice", "Excel (", 1}};
    for (const auto& n : nodes) {
      QTreeWidgetItem* node = Node(n.category, QString::fromLatin1(n.caption));
      QVERIFY2(node, n.caption);
      QVERIFY2(node->text(0).endsWith(QStringLiteral("(%1)").arg(n.count)), qPrintable(node->text(0)));
    }
    // The category counts add up their extension nodes.
    QTreeWidgetItem* photos = Tree()->topLevelItem(0);
    QVERIFY2(photos->text(0).endsWith(QStringLiteral("(4)")), qPrintable(photos->text(0)));
    // A type no option names comes last under Other, in upper case.
    QTreeWidgetItem* other = nullptr;
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i) {
      if (Tree()->topLevelItem(i)->data(0, Qt::UserRole).toString() == QLatin1String("NodeOther")) {
        other = Tree()->topLevelItem(i);
      }
    }
    QVERIFY(other && other->childCount() > 0);
    QVERIFY2(other->child(other->childCount() - 1)->text(0).startsWith(QStringLiteral("QQQ")),
             qPrintable(other->child(other->childCount() - 1)->text(0)));
  }

  void columnsShowNameSizeTimesFolderAndType() {
    const int row = ShowFile(QStringLiteral("Budget Sheet.xlsx"));
    QVERIFY(row >= 0);
    auto cell = [&](int column) { return List()->model()->index(row, column).data().toString(); };
    QCOMPARE(cell(FoundFilesModel::kSize), SizeText(QFileInfo(made_ + "/Budget Sheet.xlsx").size()));
    QVERIFY(cell(FoundFilesModel::kModified).startsWith(QString::number(QDate::currentDate().year())));
    QCOMPARE(cell(FoundFilesModel::kPath), QStringLiteral("/Old Documents"));
    QCOMPARE(cell(FoundFilesModel::kType), QStringLiteral("xlsx"));
    QCOMPARE(List()->model()->headerData(FoundFilesModel::kCreated, Qt::Horizontal).toString(),
             QString::fromStdString(LanguageTable::Instance().Section("MainWnd")["FileList.3"]));
  }

  void previewShowsEachKind() {
    // Pictures, and the first page of a PDF, as pictures.
    QVERIFY(Preview(QStringLiteral("Holiday Beach.jpg")));
    QVERIFY(ShowsPicture());
    Shot(w_.get(), QStringLiteral("13-preview-of-a-photo"));
    QVERIFY(Preview(QStringLiteral("Printed Page.pdf")));
    QVERIFY(ShowsPicture());
    // A picture that does not decode says so.
    QVERIFY(Preview(QStringLiteral("Broken Photo.jpg")));
    QCOMPARE(Pane()->edit()->toPlainText(), Text("MSG0905"));
    // Documents as text: the opening of a letter, the first 10 x 10 cells of
    // a sheet of 30 x 15, a Word 97 file through catdoc.
    QVERIFY(Preview(QStringLiteral("Letter to Anna.docx")));
    QVERIFY(Pane()->edit()->toPlainText().startsWith(QStringLiteral("Ashlock preview first line")));
    QVERIFY(Preview(QStringLiteral("Budget Sheet.xlsx")));
    {
      // Shown as a table of the first 10 x 10 cells.
      QTextCursor cursor(Pane()->edit()->document());
      cursor.movePosition(QTextCursor::NextBlock);
      QTextTable* table = cursor.currentTable();
      QVERIFY(table);
      QCOMPARE(table->rows(), 10);
      QCOMPARE(table->columns(), 10);
      const auto cell = [table](int r, int c) {
        QTextTableCell cell = table->cellAt(r, c);
        QTextCursor from = cell.firstCursorPosition();
        from.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
        return from.selectedText();
      };
      QCOMPARE(cell(0, 0), QStringLiteral("r1c1"));
      QCOMPARE(cell(9, 9), QStringLiteral("r10c10"));
      QCOMPARE(cell(4, 7), QStringLiteral("r5c8"));
    }
    Shot(w_.get(), QStringLiteral("14-preview-of-a-spreadsheet"));
    QVERIFY(Preview(QStringLiteral("Old Report.doc")));
    QVERIFY2(Pane()->edit()->toPlainText().contains(QStringLiteral("Ashlock preview first line")),
             qPrintable(Pane()->edit()->toPlainText().left(200)));
    // An archive's listing.
    QVERIFY(Preview(QStringLiteral("Three Files.zip")));
    for (const char* name : {"alpha.txt", "beta/gamma.txt", "delta.bin"}) {
      QVERIFY2(Pane()->edit()->toPlainText().contains(QLatin1String(name)), name);
    }
    // A song plays in the pane, from the scan-log folder's "tmp.avi".
    QVERIFY(Preview(QStringLiteral("Evening Song.mp3")));
    // Started: the player loaded the song and plays it (a machine without
    // a sound device plays it to nobody).
    QVERIFY(Pane()->player());
    QCOMPARE(Pane()->player()->playbackState(), QMediaPlayer::PlayingState);
    // Where there is no sound device (as on a build machine), the pane says
    // that it cannot be played here instead of playing it to nobody.
    QTRY_VERIFY_WITH_TIMEOUT(Pane()->player()->error() != QMediaPlayer::NoError ||
                                 Pane()->player()->mediaStatus() == QMediaPlayer::BufferedMedia,
                             10000);
    if (Pane()->player()->error() != QMediaPlayer::NoError) {
      QVERIFY(Pane()->edit()->toPlainText().startsWith(Text("MSG0908")));
    }
    QCOMPARE(Pane()->player()->source().toLocalFile(),
             QString::fromStdString((ScanLogRoot() / "tmp.avi").string()));
    QVERIFY(!Find<QWidget>(w_.get(), "PreviewMedia")->isHidden());
    // The next preview stops it and hides the player.
    QVERIFY(Preview(QStringLiteral("Machine Dump.qqq")));
    QCOMPARE(Pane()->player()->playbackState(), QMediaPlayer::StoppedState);
    QVERIFY(Pane()->player()->source().isEmpty());
    QVERIFY(Find<QWidget>(w_.get(), "PreviewMedia")->isHidden());
    // A large file of no known type: its first 8192 bytes as characters,
    // zero bytes as dots, a line break after every 1024 characters.
    const QString shown = Pane()->edit()->toPlainText();
    QVERIFY(shown.startsWith(QStringLiteral("sensor reading 0042.value.")));
    const QStringList rows = shown.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 8);
    for (const QString& r : rows) QCOMPARE(r.size(), 1024);
  }

  void stoppedPreviewShowsNothingAndLeavesNoFile() {
    BoxAnswers boxes;
    boxes.answers = {1};  // "yes, stop"
    AnswerBoxes(boxes);
    ModalDriver driver({{QStringLiteral("PreviewProcessWnd"), nullptr, [](QWidget* m) {
                           Shot(m, QStringLiteral("16-preview-window"));
                           Find<QAbstractButton>(m, "cancelbtn")->click();
                         }}});
    QVERIFY(Preview(QStringLiteral("Letter to Anna.docx")));
    StopAnsweringBoxes();
    QVERIFY(driver.done());
    // The question comes while the copy still runs (a copy already done is
    // stopped without one); either way nothing is shown and nothing is left.
    QVERIFY(boxes.asked.size() <= 1);
    if (!boxes.asked.empty()) QCOMPARE(boxes.asked[0].second, Text("MSG0903"));
    QVERIFY(Pane()->edit()->toPlainText().isEmpty());
    QVERIFY(!QFile::exists(QString::fromStdString((ScanLogRoot() / "Letter to Anna.docx").string())));
  }

  void thumbnailsShowThePhotos() {
    QVERIFY(ShowFile(QStringLiteral("Holiday Beach.jpg")) >= 0);
    auto* thumbButton = Find<QAbstractButton>(w_.get(), "BtnThumbView");
    QVERIFY(thumbButton->isEnabled());
    thumbButton->click();
    QCOMPARE(Find<QStackedWidget>(w_.get(), "FileViews")->currentIndex(), 1);
    auto* view = Find<QListView>(w_.get(), "ThumbList");
    const auto picture = [&](int row) {
      return view->model()->index(row, FoundFilesModel::kName).data(Qt::DecorationRole).value<QImage>();
    };
    QMap<QString, QImage> pictures;
    for (int r = 0; r < view->model()->rowCount(); ++r) (void)picture(r);  // asks for them
    QVERIFY(w_->thumbnails()->WaitIdle(20000));
    QCoreApplication::processEvents();
    Shot(w_.get(), QStringLiteral("15-photo-thumbnails"));
    for (int r = 0; r < view->model()->rowCount(); ++r) {
      pictures.insert(view->model()->index(r, FoundFilesModel::kName).data().toString(), picture(r));
    }
    const QImage beach = pictures.value(QStringLiteral("Holiday Beach.jpg"));
    QCOMPARE(beach.width(), ThumbnailLoader::kSide);
    QCOMPARE(beach.height(), ThumbnailLoader::kSide);
    // The 4:3 photo fills the square's width: red at the top of its
    // gradient, blue at the bottom, nothing above or below it.
    const int top = (ThumbnailLoader::kSide - ThumbnailLoader::kSide * 480 / 640) / 2;
    QVERIFY(QColor(beach.pixel(beach.width() / 2, top + 2)).red() > 150);
    QVERIFY(QColor(beach.pixel(beach.width() / 2, ThumbnailLoader::kSide - top - 3)).blue() > 150);
    QCOMPARE(qAlpha(beach.pixel(beach.width() / 2, top / 2)), 0);
    // The damaged photo keeps its type's icon, not a picture.
    QVERIFY(pictures.value(QStringLiteral("Broken Photo.jpg")).isNull());
    // Another type goes back to the list.
    QVERIFY(ShowFile(QStringLiteral("Three Files.zip")) >= 0);
    QVERIFY(!thumbButton->isEnabled());
    QCOMPARE(Find<QStackedWidget>(w_.get(), "FileViews")->currentIndex(), 0);
  }

  void sortingKeepsChecksAndOrdersByValue() {
    QVERIFY(ShowFile(QStringLiteral("Holiday Beach.jpg")) >= 0);
    QTreeWidgetItem* jpg = Tree()->currentItem();
    auto* model = List()->model();
    const int rows = model->rowCount();
    QCOMPARE(rows, 2);
    model->setData(model->index(0, FoundFilesModel::kName), Qt::Checked, Qt::CheckStateRole);
    const QString checkedName = model->index(0, FoundFilesModel::kName).data().toString();
    QCOMPARE(jpg->checkState(0), Qt::PartiallyChecked);
    emit List()->header()->sectionClicked(FoundFilesModel::kSize);  // largest first
    const auto name = [&](int r) { return model->index(r, FoundFilesModel::kName).data().toString(); };
    // The good photo is the larger one.
    QCOMPARE(name(0), QStringLiteral("Holiday Beach.jpg"));
    emit List()->header()->sectionClicked(FoundFilesModel::kSize);  // smallest first
    QCOMPARE(name(rows - 1), QStringLiteral("Holiday Beach.jpg"));
    for (int r = 0; r < rows; ++r) {
      const bool checked = model->index(r, 0).data(Qt::CheckStateRole).toInt() == Qt::Checked;
      QCOMPARE(checked, model->index(r, 0).data().toString() == checkedName);
    }
    model->setData(model->index(0, FoundFilesModel::kName), Qt::Unchecked, Qt::CheckStateRole);
    model->setData(model->index(1, FoundFilesModel::kName), Qt::Unchecked, Qt::CheckStateRole);
    QCOMPARE(jpg->checkState(0), Qt::Unchecked);
    QVERIFY(w_->selectedFiles().empty());
  }

  void recoversExactlyTheCheckedRows() {
    const QString out = QDir(WorkFolder()).filePath(QStringLiteral("result-page/recovered"));
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    CMainWnd::SetDialogHooks({nullptr, nullptr, [out] { return out; }});
    const QStringList chosen = {QStringLiteral("Holiday Beach.jpg"), QStringLiteral("Letter to Anna.docx"),
                                QStringLiteral("Machine Dump.qqq")};
    for (const QString& name : chosen) {
      const int row = ShowFile(name);
      QVERIFY(row >= 0);
      QVERIFY(List()->model()->setData(List()->model()->index(row, 0), Qt::Checked, Qt::CheckStateRole));
    }
    QCOMPARE(w_->selectedFiles().size(), size_t(chosen.size()));
    ModalDriver finish({{QStringLiteral("RecoverProcessWnd"),
                         [](QWidget* m) { return !Find<QWidget>(m, "FinishBtn")->isHidden(); },
                         [](QWidget* m) { Find<QAbstractButton>(m, "FinishBtn")->click(); }}});
    Find<QAbstractButton>(w_.get(), "BtnRecover")->click();
    QTRY_VERIFY_WITH_TIMEOUT(finish.done(), 20000);
    QStringList written;
    QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      written << QFileInfo(path).fileName();
      QCOMPARE(FileBytes(path), FileBytes(made_ + "/" + QFileInfo(path).fileName()));
    }
    written.sort();
    QStringList expected = chosen;
    expected.sort();
    QCOMPARE(written, expected);
  }
};

QObject* NewResultPageTest() { return new ResultPageTest; }

}  // namespace aq::shell::test

#include "result_page_test.moc"
