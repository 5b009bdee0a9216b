// What the desktop program's tests share: a private data home, the
// program's language files, fixture images unpacked into a temporary
// folder, and a driver that answers modal windows as a person would.
#pragma once

#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace aq::shell::test {

// The folder every test of this run writes into.
QString WorkFolder();
// Unpacks tests/fixtures/<relative>.gz into the work folder; its path.
QString Fixture(const QString& relative);
// A file's SHA-256 in lower-case hex.
QString Sha256(const QString& path);
// Draws w into <name>.png: into $AQ_SCREENSHOT_DIR when it is set
// (scripts/gui_screenshots.sh), into the work folder otherwise, so that
// every run at least draws each picture.
void Shot(QWidget* w, const QString& name);
// Makes a fresh language table from the program's Languages folder, English.
void UseLanguages();

// Acts on modal windows as they appear: each step waits for the window of
// its name to be the active modal one and for ready() (if given), then runs
// act() once. Every window name seen is kept in order.
class ModalDriver : public QObject {
 public:
  struct Step {
    QString window;
    std::function<bool(QWidget*)> ready;
    std::function<void(QWidget*)> act;
  };
  explicit ModalDriver(std::vector<Step> steps);
  const QStringList& seen() const { return seen_; }
  bool done() const { return steps_.empty(); }

 private:
  void Look();
  std::vector<Step> steps_;
  QStringList seen_;
  QTimer timer_;
};

// Answers the program's message boxes: records each (kind, text) and answers
// with answers in turn, then with 1 (OK).
struct BoxAnswers {
  std::vector<std::pair<int, QString>> asked;
  std::vector<int> answers;
};
void AnswerBoxes(BoxAnswers& into);
void StopAnsweringBoxes();

}  // namespace aq::shell::test
