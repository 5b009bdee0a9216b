// One copy of the program at a time: a lock file in the user's runtime
// folder says whether a copy runs, and a local socket beside it lets a second
// start ask the running copy to show its window.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <memory>

#include "platform/file_lock.h"

namespace aq::shell {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // folder: where the lock and the socket live ($XDG_RUNTIME_DIR).
  explicit SingleInstance(const QString& folder);

  enum Outcome { kFirst, kShownOther, kOtherRunning };
  // kFirst: this copy runs (and listens); kShownOther: a running copy was
  // asked to show its window; kOtherRunning: one runs but did not answer.
  Outcome Claim();

 signals:
  // Another start asked this copy to show its window.
  void showRequested();

 private:
  QString folder_;
  FileLock lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace aq::shell
