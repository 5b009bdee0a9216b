// quarrendel-gui: the desktop program. One copy runs at a time; it shows the
// main window until it is closed, then ends the helper programs it started
// and removes the preview video it left.
#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "platform/user_folders.h"
#include "shell/child_processes.h"
#include "shell/main_wnd.h"
#include "shell/pop_up_wnd.h"
#include "shell/preview_pane.h"
#include "shell/progress_window.h"
#include "shell/single_instance.h"
#include "shell/texts.h"
#include "shell/ui_form.h"

using namespace aq::shell;

int main(int argc, char** argv) {
  // Runs before the QApplication is constructed, so its choice is in place when the application
  // starts.
  aq::shell::PreviewPane::ChooseMediaBackend();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quarrendel-gui"));
  QApplication::setApplicationVersion(QStringLiteral(AQ_VERSION));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/skin/images/quarrendel.svg")));

  ApplySkinStyle();

  QCommandLineParser args;
  args.addHelpOption();
  args.addVersionOption();
  // For benchmarks and demonstrations: open an image, scan it, and end.
  QCommandLineOption scanImage(QStringLiteral("scan-image"), QStringLiteral("Scan this image file at start."),
                               QStringLiteral("FILE"));
  QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("With --scan-image: the deleted-file scan."));
  QCommandLineOption quitAfter(QStringLiteral("quit-after-scan"),
                               QStringLiteral("With --scan-image: end when the results are shown, and print the "
                                              "longest pause of the window in milliseconds."));
  args.addOptions({scanImage, quick, quitAfter});
  args.process(app);

  // Only kFirst goes on to build the window. The other two outcomes end the process with 0;
  // kOtherRunning first tells the person.
  SingleInstance one(QString::fromStdString(aq::UserRuntimeFolder().string()));
  switch (one.Claim()) {
    case SingleInstance::kShownOther: return 0;
    case SingleInstance::kOtherRunning:
      CMessageBox::Show(CMessageBox::kInformation, nullptr, Msg("MSG1211"));
      return 0;
    case SingleInstance::kFirst: break;
  }

  int rc = 0;
  {
    CMainWnd window;
    // A second copy asking to be shown brings this window back to the front and gives it focus.
    QObject::connect(&one, &SingleInstance::showRequested, &window, [&window] {
      window.showNormal();
      window.raise();
      window.activateWindow();
    });
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      window.move(screen->availableGeometry().center() - window.rect().center());
    }
    window.show();
    if (args.isSet(scanImage)) {
      // Queued with a zero delay, so it runs once the event loop has started and the window is on
      // screen.
      QTimer::singleShot(0, &window, [&] {
        // The mode button is pressed through its click slot, as a person would press it; --quick
        // chooses the deleted-file mode instead of the deep one.
        QMetaObject::invokeMethod(Find<QWidget>(&window, args.isSet(quick) ? "BtnDeletedRecovery" : "BtnStart"),
                                  "click");
        window.AddImageFile(args.value(scanImage));
        // The scan and then the search run in modal windows inside this click, so the results
        // already exist when it returns and the figures can be printed.
        QMetaObject::invokeMethod(Find<QWidget>(&window, "BtnScan"), "click");
        if (args.isSet(quitAfter)) {
          std::printf("files found: %zu\nlongest pause of the window: %lld ms\nprogress window first drawn after: %lld ms\n",
                      window.searchResults().size(), static_cast<long long>(CProgressWnd::LongestStallMs()),
                      static_cast<long long>(CProgressWnd::LongestFirstShowMs()));
          std::fflush(stdout);
          QApplication::quit();
        }
      });
    }
    rc = QApplication::exec();
  }
  ChildProcesses::Instance().EndAll();
  std::error_code ec;
  // The preview video left in the scan log folder. A failure to remove it is ignored.
  std::filesystem::remove(aq::ScanLogRoot() / "tmp.avi", ec);
  return rc == 0 ? 0 : rc;
}
