// The base of every small window of the program: a dialog built from its
// layout, localised from its language section, centred on its owner. The
// buttons "okbtn", "cancelbtn" and "closebtn" close it (1, 2, 2); a window
// that runs work overrides OnCancel to ask first.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "shell/notify.h"

namespace aq::shell {

class CPopUpWnd : public QDialog {
  Q_OBJECT
 public:
  enum Result { kFinished = 1, kCancelled = 2, kFailed = 3 };

  // layout: the layout's name; section: its language section.
  CPopUpWnd(const QString& layout, std::string section, QWidget* owner, int width, int height);

  // Shows the window and returns the result it was closed with.
  int ShowModal();
  // Closes the window with result.
  void Close(int result) { done(result); }
  // Sets the texts again from the current language.
  virtual void Relocalise();

  QWidget* content() const { return content_; }
  const std::string& section() const { return section_; }

 protected:
  // The window's dispatch of its controls' notifications: "okbtn" closes
  // with 1, "cancelbtn" and "closebtn" cancel.
  virtual void Notify(const Notification& n);
  // "cancelbtn", "closebtn", Escape and the window manager's close button.
  virtual void OnCancel() { Close(kCancelled); }
  void reject() override { OnCancel(); }
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* content_ = nullptr;
  std::string section_;
};

// The program's message box. Show returns 1 for OK, 2 for Cancel or close.
class CMessageBox {
 public:
  enum Kind { kError = 0, kConfirm = 1, kInformation = 2, kWarning = 3, kQuestion = 4 };
  static int Show(int kind, QWidget* owner, const QString& text);

  // Tests answer boxes instead of a person: while a hook is set, Show calls
  // it (with the kind, the text and the box, ready but not shown) and returns
  // its answer.
  using Hook = std::function<int(int kind, const QString& text)>;
  static void SetHook(Hook hook);
};

}  // namespace aq::shell
