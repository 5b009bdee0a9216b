#include "shell/pop_up_wnd.h"

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "shell/language_table.h"
#include "shell/ui_form.h"

namespace aq::shell {

CPopUpWnd::CPopUpWnd(const QString& layout, std::string section, QWidget* owner, int width, int height)
    : QDialog(owner), section_(std::move(section)) {
  setObjectName(layout);
  setModal(true);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  content_ = LoadLayout(layout, this);
  if (!content_) qFatal("the window %s cannot be built", qPrintable(layout));
  box->addWidget(content_);
  // The layout's size is the least the window takes; longer languages may
  // make it grow, never clip.
  resize(std::max(width, sizeHint().width()), std::max(height, sizeHint().height()));
  ConnectNotifications(this, this, [this](const Notification& n) { Notify(n); });
  Relocalise();
}

void CPopUpWnd::Notify(const Notification& n) {
  if (n.type != QLatin1String("click")) return;
  if (n.name == QLatin1String("okbtn")) Close(kFinished);
  if (n.name == QLatin1String("cancelbtn") || n.name == QLatin1String("closebtn")) OnCancel();
}

void CPopUpWnd::Relocalise() { Localise(this, LanguageTable::Instance().Section(section_)); }

int CPopUpWnd::ShowModal() { return exec(); }

void CPopUpWnd::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QWidget* owner = parentWidget()) {
    move(owner->geometry().center() - rect().center());
  }
}

namespace {

CMessageBox::Hook& TheHook() {
  static CMessageBox::Hook hook;
  return hook;
}

}  // namespace

void CMessageBox::SetHook(Hook hook) { TheHook() = std::move(hook); }

int CMessageBox::Show(int kind, QWidget* owner, const QString& text) {
  if (kind < 0 || kind > kQuestion) kind = kError;
  if (TheHook()) return TheHook()(kind, text);
  static const char* const kTitles[] = {"MSG0401", "MSG0402", "MSG0403", "MSG0405", "MSG0404"};
  static const char* const kIcons[] = {"msg_error", "msg_confirm", "msg_information", "msg_warning", "msg_question"};
  CPopUpWnd box(QStringLiteral("MessageBox"), "MessageBox", owner, 400, 160);
  LanguageTable& texts = LanguageTable::Instance();
  const QString title = Q(texts.Message(kTitles[kind]));
  box.setWindowTitle(title);
  Find<QLabel>(&box, "title")->setText(title);
  auto* message = Find<QLabel>(&box, "message");
  message->setText(text);
  // A wrapped label is as tall as its text at the width it gets, not as its
  // first line: the whole message shows, however long the language makes it.
  constexpr int kTextWidth = 360;
  message->setMinimumWidth(kTextWidth);
  message->setMinimumHeight(message->heightForWidth(kTextWidth));
  Find<QLabel>(&box, "icon")->setPixmap(
      QIcon(QStringLiteral(":/skin/images/%1.svg").arg(kIcons[kind])).pixmap(40, 40));
  // Confirm and Question ask; the others tell.
  Find<QAbstractButton>(&box, "cancelbtn")->setVisible(kind == kConfirm || kind == kQuestion);
  box.adjustSize();
  box.resize(std::max(box.width(), 400), std::max(box.height(), 160));
  return box.ShowModal() == CPopUpWnd::kFinished ? 1 : 2;
}

}  // namespace aq::shell
