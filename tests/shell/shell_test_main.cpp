// One program for the desktop program's tests: each test class runs when
// its name is given (ctest runs them one by one), all of them without one.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtTest>
#include <cstdlib>

#include "shell/ui_form.h"
#include "shell_test_support.h"

namespace aq::shell::test {
QObject* NewTextsTest();
QObject* NewMainWindowTest();
QObject* NewScreenshotsTest();
}  // namespace aq::shell::test

int main(int argc, char** argv) {
  // No display is needed, and nothing of the person running the tests is touched.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const QString work = aq::shell::test::WorkFolder();
  qputenv("XDG_DATA_HOME", (work + "/data").toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", (work + "/config").toLocal8Bit());
  qputenv("XDG_RUNTIME_DIR", (work + "/runtime").toLocal8Bit());
  QDir().mkpath(work + "/runtime");
  QFile::setPermissions(work + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QApplication app(argc, argv);
  aq::shell::ApplySkinStyle();
  aq::shell::test::UseLanguages();

  const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  QStringList rest;
  rest << QString::fromLocal8Bit(argv[0]);
  for (int i = 2; i < argc; ++i) rest << QString::fromLocal8Bit(argv[i]);
  int failed = 0;
  const std::pair<const char*, QObject* (*)()> tests[] = {{"TextsTest", aq::shell::test::NewTextsTest},
                                                          {"MainWindowTest", aq::shell::test::NewMainWindowTest},
                                                          {"ScreenshotsTest", aq::shell::test::NewScreenshotsTest}};
  for (const auto& [name, make] : tests) {
    if (!only.isEmpty() && only != QLatin1String(name)) continue;
    QObject* t = make();
    failed += QTest::qExec(t, rest);
    delete t;
  }
  return failed == 0 ? 0 : 1;
}
