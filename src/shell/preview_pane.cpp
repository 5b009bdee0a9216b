#include "shell/preview_pane.h"

#include <QAbstractButton>
#include <QAudioOutput>
#include <QFileInfo>
#include <QSysInfo>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextTable>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "shell/picture_pane.h"
#include "shell/texts.h"
#include "shell/ui_form.h"

namespace aq::shell {

void PreviewPane::ChooseMediaBackend() {
  if (qEnvironmentVariableIsSet("QT_MEDIA_BACKEND")) return;
  // GStreamer plays without a sound device (it reports an error we show);
  // Qt's ffmpeg backend stops the program there. But Qt's GStreamer player
  // stops the program at its start when GStreamer's playback plug-in is
  // missing: then ffmpeg it is.
  const QString arch = QSysInfo::buildCpuArchitecture() == QLatin1String("x86_64") ? QStringLiteral("x86_64-linux-gnu")
                                                                                   : QString();
  const QStringList folders = {QStringLiteral("/usr/lib/%1/gstreamer-1.0").arg(arch), QStringLiteral("/usr/lib64/gstreamer-1.0"),
                               QStringLiteral("/usr/lib/gstreamer-1.0")};
  for (const QString& folder : folders) {
    if (QFileInfo::exists(folder + QStringLiteral("/libgstplayback.so"))) {
      qputenv("QT_MEDIA_BACKEND", "gstreamer");
      return;
    }
  }
  qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

PreviewPane::PreviewPane(QWidget* page) : QObject(page) {
  edit_ = Find<QTextEdit>(page, "PreviewEdit");
  media_ = Find<QWidget>(page, "PreviewMedia");
  play_ = Find<QAbstractButton>(page, "BtnPlay");
  media_->hide();
  connect(play_, &QAbstractButton::clicked, this, [this] {
    if (!player_) return;
    if (player_->playbackState() == QMediaPlayer::PlayingState) {
      player_->pause();
    } else {
      player_->play();
    }
  });
}

QMediaPlayer* PreviewPane::Player() {
  if (player_) return player_;
  // Made at the first song or video, not at start: a media backend that
  // cannot start costs the preview of one file, not the program.
  player_ = new QMediaPlayer(this);
  audio_ = new QAudioOutput(this);
  video_ = new QVideoWidget(media_);
  video_->setMinimumHeight(160);
  auto* layout = qobject_cast<QVBoxLayout*>(media_->layout());
  if (!layout) layout = new QVBoxLayout(media_);
  layout->insertWidget(0, video_);
  player_->setVideoOutput(video_);
  connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState s) {
    play_->setIcon(QIcon(s == QMediaPlayer::PlayingState ? QStringLiteral(":/skin/images/btn_pause.svg")
                                                          : QStringLiteral(":/skin/images/btn_play.svg")));
  });
  // A song that cannot be played here (no sound device, no decoder) says why.
  connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& why) {
    if (media_->isHidden()) return;
    ShowCentred(Msg("MSG0908") + (why.isEmpty() ? QString() : QStringLiteral("\n(") + why + QLatin1Char(')')));
  });
  return player_;
}

PreviewPane::~PreviewPane() {
  // The pane's widgets may be gone already (they belong to the page); the
  // player is ours, and the file goes.
  if (player_) player_->stop();
  if (!current_.empty()) {
    std::error_code ec;
    std::filesystem::remove(current_, ec);
  }
}

void PreviewPane::StopPlayer() {
  media_->hide();
  if (!player_) return;
  player_->stop();
  // The player lets go of the file, so that the next preview may replace it.
  player_->setSource(QUrl());
}

void PreviewPane::Clear() {
  StopPlayer();
  edit_->clear();
  if (!current_.empty()) {
    std::error_code ec;
    std::filesystem::remove(current_, ec);
    current_.clear();
  }
}

void PreviewPane::ShowCentred(const QString& text) {
  edit_->clear();
  edit_->setAlignment(Qt::AlignCenter);
  edit_->insertPlainText(text);
}

void PreviewPane::ShowGrid(const QString& text) {
  // A sheet's cells as a table: tab stops in a narrow pane wrap the rows.
  QList<QStringList> rows;
  qsizetype columns = 0;
  for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    rows.push_back(line.split(QLatin1Char('\t')));
    columns = std::max(columns, rows.back().size());
  }
  if (rows.isEmpty()) return;
  QTextTableFormat format;
  format.setCellPadding(3);
  format.setCellSpacing(0);
  format.setBorder(0.5);
  format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
  format.setBorderBrush(edit_->palette().mid());
  QTextCursor cursor(edit_->document());
  QTextTable* table = cursor.insertTable(static_cast<int>(rows.size()), static_cast<int>(columns), format);
  for (int r = 0; r < rows.size(); ++r) {
    for (int col = 0; col < rows[r].size(); ++col) {
      table->cellAt(r, col).firstCursorPosition().insertText(rows[r][col]);
    }
  }
}

void PreviewPane::ShowFolder() {
  Clear();
  ShowCentred(Msg("MSG0904"));
}

void PreviewPane::Show(const PreviewContent& c) {
  current_ = c.file;
  edit_->clear();
  // A sheet keeps its rows whole and scrolls sideways; text wraps.
  edit_->setLineWrapMode(c.grid ? QTextEdit::NoWrap : QTextEdit::WidgetWidth);
  switch (c.kind) {
    case PreviewContent::kNothing: break;
    case PreviewContent::kText:
      edit_->setAlignment(Qt::AlignLeft);
      if (c.grid) {
        ShowGrid(c.text);
      } else {
        edit_->setPlainText(c.text);
      }
      edit_->moveCursor(QTextCursor::Start);
      break;
    case PreviewContent::kPicture:
      edit_->setAlignment(Qt::AlignCenter);
      if (!InsertPicture(edit_, c.picture)) ShowCentred(Msg("MSG0905"));
      break;
    case PreviewContent::kPictureFailed: ShowCentred(Msg("MSG0905")); break;
    case PreviewContent::kUnreadable: ShowCentred(Msg("MSG0906")); break;
    case PreviewContent::kMedia:
      ShowCentred(QString::fromStdString(c.file.filename().string()).isEmpty() ? QString() : Msg("MSG0907"));
      Player();
      video_->setVisible(!c.audio);
      media_->show();
      // Without a sound device there is nothing to hand the sound to (an
      // output that leads nowhere stops the program in Qt's ffmpeg backend).
      player_->setAudioOutput(QMediaDevices::audioOutputs().isEmpty() ? nullptr : audio_);
      player_->setSource(QUrl::fromLocalFile(QString::fromStdString(c.file.string())));
      player_->play();
      break;
  }
}

}  // namespace aq::shell
