#include "preview/tool_runner.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>

namespace aq::preview {
namespace {

// How often a wait for output looks at the stop flag and the clock.
constexpr int kPollMs = 50;

thread_local qint64 g_lastProcessId = 0;

QMutex g_settingsLock;
QString g_toolFolder;
ToolLimits g_limits;

}  // namespace

ToolRunner::ToolRunner(QString toolFolder, ToolLimits limits)
    : toolFolder_(std::move(toolFolder)), limits_(limits) {}

qint64 ToolRunner::lastProcessId() { return g_lastProcessId; }

QString ToolRunner::locate(const QString& program) const {
  if (!toolFolder_.isEmpty()) {
    const QFileInfo inFolder(QDir(toolFolder_).filePath(program));
    if (inFolder.isFile() && inFolder.isExecutable()) return inFolder.absoluteFilePath();
  }
  return QStandardPaths::findExecutable(program);
}

int ToolRunner::run(const QString& program, const QStringList& arguments, const QString& file, QByteArray& output,
                    const StopFlag* stop) const {
  output.clear();
  const QString executable = locate(program);
  if (executable.isEmpty()) return kErrFileNotFound;

  QProcess process;
  process.setProgram(executable);
  process.setArguments(QStringList(arguments) << file);
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  // What the helper says about the file's faults is not shown.
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start(QIODevice::ReadOnly);
  if (!process.waitForStarted(limits_.timeoutMs)) return kErrInvalidParameter;
  g_lastProcessId = process.processId();

  // Ends our own child by its process id and reaps it.
  const auto end = [&process](int result) {
    process.kill();
    process.waitForFinished(-1);
    return result;
  };

  QDeadlineTimer deadline(limits_.timeoutMs);
  bool capped = false;
  for (;;) {
    if (Stopped(stop)) return end(kCancelCode);
    if (deadline.hasExpired()) return end(kErrToolTimedOut);
    const int wait = static_cast<int>(std::min<qint64>(kPollMs, deadline.remainingTime()));
    process.waitForReadyRead(std::max(wait, 1));
    const qsizetype room = limits_.outputCapBytes - output.size();
    if (room > 0) output.append(process.read(room));
    if (output.size() >= limits_.outputCapBytes) {
      // Enough to show: the rest of what it would write is not needed.
      capped = true;
      break;
    }
    if (process.state() == QProcess::NotRunning) break;
  }
  if (capped) return end(kOk);
  // What it wrote between the last read and its end.
  const qsizetype room = limits_.outputCapBytes - output.size();
  if (room > 0) output.append(process.read(room));
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return kErrInvalidParameter;
  return kOk;
}

void SetToolFolder(const QString& folder) {
  QMutexLocker lock(&g_settingsLock);
  g_toolFolder = folder;
}

QString ToolFolder() {
  QMutexLocker lock(&g_settingsLock);
  return g_toolFolder;
}

void SetToolLimits(const ToolLimits& limits) {
  QMutexLocker lock(&g_settingsLock);
  g_limits = limits;
}

ToolLimits CurrentToolLimits() {
  QMutexLocker lock(&g_settingsLock);
  return g_limits;
}

}  // namespace aq::preview
