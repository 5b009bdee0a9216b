/*
 * Keeps one temporary work folder for the whole process, unpacks gzipped fixtures into it once
 * each, hashes files, saves pictures of widgets, and points the language table at the source
 * tree's Languages folder with a fresh user file. ModalDriver polls the active modal widget on a
 * 20 ms timer. Because the timer keeps firing inside a modal window's own event loop, it can act
 * on windows whose exec() call would otherwise block the test. Its steps run strictly in order.
 * AnswerBoxes installs a message-box hook that records each question and replays queued answers.
 */
#include "shell_test_support.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QtTest>
#include <zlib.h>

#include "shell/language_table.h"
#include "shell/pop_up_wnd.h"

namespace aq::shell::test {

QString WorkFolder() {
  // A function-local static: it is created on the first call, and the folder is removed at program
  // exit; every caller in the process gets the same path.
  static QTemporaryDir dir;
  return dir.path();
}

void Shot(QWidget* w, const QString& name) {
  const QByteArray env = qgetenv("AQ_SCREENSHOT_DIR");
  const QString dir = env.isEmpty() ? QDir(WorkFolder()).filePath(QStringLiteral("shots")) : QString::fromLocal8Bit(env);
  QDir().mkpath(dir);
  // Pending layout and paint events are handled first, so the grab shows the widget's current
  // state.
  QApplication::processEvents();
  const QPixmap p = w->grab();
  QVERIFY2(!p.isNull(), qPrintable(name));
  QVERIFY(p.save(QDir(dir).filePath(name + QStringLiteral(".png"))));
}

QString Fixture(const QString& relative) {
  const QString source = QStringLiteral(AQ_SOURCE_DIR "/tests/fixtures/") + relative + QStringLiteral(".gz");
  const QString target = QDir(WorkFolder()).filePath(QFileInfo(relative).fileName());
  // Only the file name is kept, so a fixture is unpacked once per run and later calls return the
  // same file.
  if (QFile::exists(target)) return target;
  gzFile in = gzopen(source.toLocal8Bit().constData(), "rb");
  if (!in) qFatal("cannot open the fixture %s", qPrintable(source));
  QFile out(target);
  if (!out.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(target));
  // gzread returns the number of bytes read, 0 at the end and a negative value on error; either of
  // the last two ends the loop.
  char buf[1 << 16];
  int got;
  while ((got = gzread(in, buf, sizeof buf)) > 0) out.write(buf, got);
  gzclose(in);
  return target;
}

QString Sha256(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return QString::fromLatin1(h.result().toHex());
}

void UseLanguages() {
  const std::filesystem::path languages = AQ_SOURCE_DIR "/Languages";
  const std::filesystem::path user = (WorkFolder() + QStringLiteral("/config/quarrendel/config.ini")).toStdString();
  std::error_code ec;
  // Removes the saved user choice left by an earlier test; the error_code overload makes a missing
  // file a silent no-op.
  std::filesystem::remove(user, ec);
  LanguageTable::Install(std::make_unique<LanguageTable>(languages / "config.ini", languages, user));
}

ModalDriver::ModalDriver(std::vector<Step> steps) : steps_(std::move(steps)) {
  // A 20 ms interval; the lambda keeps Look on this object's thread.
  timer_.setInterval(20);
  connect(&timer_, &QTimer::timeout, this, [this] { Look(); });
  timer_.start();
}

void ModalDriver::Look() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return;
  const QString name = modal->objectName();
  // A name is added only when it differs from the last one, so one window seen on many ticks is
  // recorded once.
  if (seen_.isEmpty() || seen_.back() != name) seen_.push_back(name);
  if (steps_.empty() || steps_.front().window != name) return;
  if (steps_.front().ready && !steps_.front().ready(modal)) return;
  // The step is copied out and erased before act runs, so a window act opens is matched against
  // the next step, and act outlives its erased step.
  const auto act = steps_.front().act;
  steps_.erase(steps_.begin());
  act(modal);
}

void AnswerBoxes(BoxAnswers& into) {
  CMessageBox::SetHook([&into](int kind, const QString& text) {
    into.asked.emplace_back(kind, text);
    // With the queue empty, every box gets 1 (OK).
    if (into.answers.empty()) return 1;
    const int answer = into.answers.front();
    into.answers.erase(into.answers.begin());
    return answer;
  });
}

void StopAnsweringBoxes() { CMessageBox::SetHook(nullptr); }

}  // namespace aq::shell::test
