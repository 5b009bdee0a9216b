// The result page's preview pane: "PreviewEdit" shows a found file's
// picture or text, and a player below it plays a sound or a video. The pane
// keeps the preview file it shows and deletes it when the next preview
// comes and when the window closes; the sound and video file "tmp.avi" is
// let go by the player first.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>

#include "shell/preview_job.h"

class QAbstractButton;
class QAudioOutput;
class QMediaPlayer;
class QTextEdit;
class QVideoWidget;
class QWidget;

namespace aq::shell {

class PreviewPane : public QObject {
  Q_OBJECT
 public:
  // page: the result page holding "PreviewEdit", "PreviewMedia" and "BtnPlay".
  explicit PreviewPane(QWidget* page);
  ~PreviewPane() override;

  // Qt's media backend, unless the person chose one: GStreamer where its
  // playback plug-in is installed, else ffmpeg. Call before the
  // application object.
  static void ChooseMediaBackend();

  // Empties the pane, stops the player and deletes the last preview file.
  void Clear();
  // A folder has no content of its own: the pane says so.
  void ShowFolder();
  // Shows what a preview window made; takes over its preview file.
  void Show(const PreviewContent& content);

  QTextEdit* edit() const { return edit_; }
  // The player, once a song or a video was shown (null before).
  QMediaPlayer* player() const { return player_; }
  const std::filesystem::path& currentFile() const { return current_; }

 private:
  void ShowCentred(const QString& text);
  void ShowGrid(const QString& text);
  void StopPlayer();
  QMediaPlayer* Player();

  QTextEdit* edit_ = nullptr;
  QWidget* media_ = nullptr;
  QAbstractButton* play_ = nullptr;
  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_ = nullptr;
  QVideoWidget* video_ = nullptr;
  std::filesystem::path current_;
};

}  // namespace aq::shell
