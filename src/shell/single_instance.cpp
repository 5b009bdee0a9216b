/*
 * Claim decides whether this start is the only running copy: whoever holds the lock file runs, and
 * a later start connects to the socket the holder listens on and sends a show request. The
 * holder's server turns each such request into showRequested. The lock and the server stay held
 * for this object's lifetime.
 */
#include "shell/single_instance.h"

#include <QDir>
#include <QLocalSocket>

namespace aq::shell {
namespace {

// Used for both the connect and the write, so a copy that does not answer can delay a second start
// by up to 4 seconds.
constexpr int kAnswerMs = 2000;
constexpr char kShowRequest[] = "show\n";

}  // namespace

SingleInstance::SingleInstance(const QString& folder) : folder_(folder) {}

SingleInstance::Outcome SingleInstance::Claim() {
  const QString lockFile = QDir(folder_).filePath(QStringLiteral("quarrendel-gui.lock"));
  const QString socketPath = QDir(folder_).filePath(QStringLiteral("quarrendel-gui.socket"));
  if (lock_.Acquire(lockFile.toStdString(), false) != 0) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(kAnswerMs)) {
      socket.write(kShowRequest);
      socket.waitForBytesWritten(kAnswerMs);
      socket.disconnectFromServer();
      return kShownOther;
    }
    return kOtherRunning;
  }
  // The lock is ours: a socket left by a copy that ended badly is stale.
  QLocalServer::removeServer(socketPath);
  server_ = std::make_unique<QLocalServer>();
  // Only the same user may connect to the socket.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (server_->listen(socketPath)) {
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* peer = server_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
          if (peer->readAll().startsWith("show")) emit showRequested();
          peer->disconnectFromServer();
        });
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      }
    });
  }
  return kFirst;
}

}  // namespace aq::shell
