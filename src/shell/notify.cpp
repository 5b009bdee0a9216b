/*
 * Turns the Qt signals of every named button and tree widget under root, as found at call time,
 * into Notification values passed to one sink. Connections use context as receiver, so they end
 * when context is destroyed, and widgets added later are not wired. Buttons named in hot also get
 * a shared event filter that reports pointer enter and leave.
 */
#include "shell/notify.h"

#include <QAbstractButton>
#include <QEvent>
#include <QTreeWidget>

namespace aq::shell {
namespace {

// Tells a button's pointer enter and leave.
class HotWatch : public QObject {
 public:
  HotWatch(QObject* parent, NotifySink sink) : QObject(parent), sink_(std::move(sink)) {}
  // Returns false so the button still handles its own enter and leave; a disabled button reports
  // neither.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
      auto* b = qobject_cast<QAbstractButton*>(watched);
      if (b && b->isEnabled()) {
        sink_({event->type() == QEvent::Enter ? QStringLiteral("onhot") : QStringLiteral("offhot"),
               watched->objectName(), watched});
      }
    }
    return false;
  }

 private:
  NotifySink sink_;
};

// Skips unnamed controls and Qt's own "qt_" children.
bool Named(const QObject* o) { return !o->objectName().isEmpty() && !o->objectName().startsWith(QLatin1String("qt_")); }

}  // namespace

void ConnectNotifications(QWidget* root, QObject* context, NotifySink sink, const QStringList& hot) {
  // One filter serves every hot button; context owns it, and none is made when hot is empty.
  auto* watch = hot.isEmpty() ? nullptr : new HotWatch(context, sink);
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
    if (!Named(b)) continue;
    const QString name = b->objectName();
    // Checkable buttons also report toggled, which fires on setChecked from code too; a click on
    // them gives two notifications.
    if (b->isCheckable()) {
      QObject::connect(b, &QAbstractButton::toggled, context, [sink, name, b](bool on) {
        sink({QStringLiteral("selectchanged"), name, b, on});
      });
    }
    QObject::connect(b, &QAbstractButton::clicked, context,
                     [sink, name, b] { sink({QStringLiteral("click"), name, b, b->isChecked()}); });
    if (watch && hot.contains(name)) b->installEventFilter(watch);
  }
  for (QTreeWidget* t : root->findChildren<QTreeWidget*>()) {
    if (!Named(t)) continue;
    const QString name = t->objectName();
    QObject::connect(t, &QTreeWidget::itemSelectionChanged, context,
                     [sink, name, t] { sink({QStringLiteral("itemselect"), name, t}); });
    QObject::connect(t, &QTreeWidget::itemDoubleClicked, context,
                     [sink, name, t] { sink({QStringLiteral("itemdbclick"), name, t}); });
    QObject::connect(t, &QTreeWidget::itemExpanded, context,
                     [sink, name, t] { sink({QStringLiteral("itemexpand"), name, t}); });
  }
}

}  // namespace aq::shell
