// The named notifications of a window: every named control's Qt signals
// become one kind of message, ("click", "BtnScan"), ("selectchanged",
// "ChkPhoto"), ("itemselect", "DiskList"), ("onhot", "BtnStart"), ... and
// reach one dispatch function of the window, which decides by the control's
// name what happens. A window's behaviour is then one table in one place,
// whatever the layout file arranges.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QWidget;

namespace aq::shell {

struct Notification {
  QString type;  // "click", "selectchanged", "itemselect", "itemdbclick", "itemexpand", "onhot", "offhot"
  QString name;  // the sending control's object name
  QObject* sender = nullptr;
  bool checked = false;  // "selectchanged": the new state
};

using NotifySink = std::function<void(const Notification&)>;

// Wires every named button, check box, option and list under root (as it is
// now) to deliver its notifications to sink. hot: the buttons whose pointer
// enter and leave are told too ("onhot", "offhot").
void ConnectNotifications(QWidget* root, QObject* context, NotifySink sink, const QStringList& hot = {});

}  // namespace aq::shell
