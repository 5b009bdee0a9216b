// One program for the desktop program's tests: each test class runs when
// its name is given (ctest runs them one by one), all of them without one.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QtTest>
#include <cstdlib>

#include "shell/preview_pane.h"
#include "shell/ui_form.h"
#include "shell_test_support.h"

namespace aq::shell::test {
QObject* NewTextsTest();
QObject* NewMainWindowTest();
QObject* NewScreenshotsTest();
QObject* NewResultPageTest();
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
  aq::shell::PreviewPane::ChooseMediaBackend();
  QApplication app(argc, argv);
  // Pictures on a dark desktop: the program follows the palette it is given.
  if (qEnvironmentVariableIsSet("AQ_SCREENSHOT_DARK")) {
    QApplication::setStyle(QStringLiteral("Fusion"));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2B, 0x2E, 0x31));
    dark.setColor(QPalette::WindowText, QColor(0xE8, 0xE8, 0xE8));
    dark.setColor(QPalette::Base, QColor(0x1F, 0x21, 0x23));
    dark.setColor(QPalette::AlternateBase, QColor(0x26, 0x29, 0x2B));
    dark.setColor(QPalette::Text, QColor(0xE8, 0xE8, 0xE8));
    dark.setColor(QPalette::Button, QColor(0x35, 0x39, 0x3C));
    dark.setColor(QPalette::ButtonText, QColor(0xE8, 0xE8, 0xE8));
    dark.setColor(QPalette::Mid, QColor(0x55, 0x5A, 0x5E));
    dark.setColor(QPalette::Midlight, QColor(0x45, 0x49, 0x4C));
    dark.setColor(QPalette::Highlight, QColor(0x00, 0x89, 0xBE));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    QApplication::setPalette(dark);
  }
  aq::shell::ApplySkinStyle();
  aq::shell::test::UseLanguages();

  const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  QStringList rest;
  rest << QString::fromLocal8Bit(argv[0]);
  for (int i = 2; i < argc; ++i) rest << QString::fromLocal8Bit(argv[i]);
  int failed = 0;
  const std::pair<const char*, QObject* (*)()> tests[] = {{"TextsTest", aq::shell::test::NewTextsTest},
                                                          {"MainWindowTest", aq::shell::test::NewMainWindowTest},
                                                          {"ResultPageTest", aq::shell::test::NewResultPageTest},
                                                          {"ScreenshotsTest", aq::shell::test::NewScreenshotsTest}};
  for (const auto& [name, make] : tests) {
    if (!only.isEmpty() && only != QLatin1String(name)) continue;
    QObject* t = make();
    failed += QTest::qExec(t, rest);
    delete t;
  }
  return failed == 0 ? 0 : 1;
}
