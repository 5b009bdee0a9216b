// Runs a helper program (catdoc, xls2csv, catppt) on a file and takes its
// standard output, bounded in time and size. The program is started
// directly, without a shell, with the file as its last argument; a program
// that outruns its time or is stopped is ended by the process we started,
// never by its name.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "preview/stop_flag.h"

namespace aq::preview {

// The helper did not end within its time (Win32 ERROR_TIMEOUT).
inline constexpr int kErrToolTimedOut = 1460;

struct ToolLimits {
  // Ended after this long: the Word viewer's watchdog of 61 steps of 100 ms.
  int timeoutMs = 6100;
  // Output beyond this is not read; the program is ended once it has written it.
  qsizetype outputCapBytes = 4 * 1024 * 1024;
};

class ToolRunner {
 public:
  // Programs are looked up in toolFolder first (when not empty), then on PATH.
  explicit ToolRunner(QString toolFolder = {}, ToolLimits limits = {});

  // Runs `program arguments... file`. 0 with the output (cut at the cap);
  // kErrFileNotFound when the program is not there; kErrToolTimedOut;
  // kCancelCode when stopped; kErrInvalidParameter when it could not start,
  // crashed or exited with a non-zero status.
  int run(const QString& program, const QStringList& arguments, const QString& file, QByteArray& output,
          const StopFlag* stop) const;

  // The process id of the last program started by run() on this thread, so
  // that tests can see it is gone; 0 before any.
  static qint64 lastProcessId();

  // Where `program` would be started from; empty when it is nowhere.
  QString locate(const QString& program) const;

 private:
  QString toolFolder_;
  ToolLimits limits_;
};

// The folder ToolRunner looks in before PATH for the document viewers. The
// shell passes the program's own folder; tests a folder of stand-ins.
void SetToolFolder(const QString& folder);
QString ToolFolder();
void SetToolLimits(const ToolLimits& limits);
ToolLimits CurrentToolLimits();

}  // namespace aq::preview
