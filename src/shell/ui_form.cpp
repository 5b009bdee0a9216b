/*
 * LoadLayout and ApplySkinStyle read the compiled-in skin resources, registered once through
 * EnsureSkin before either looks anything up; Localise then fills a built layout's controls from a
 * language section, matching controls by object name.
 */
#include "shell/ui_form.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QToolButton>
#include <QTreeWidget>
#include <QUiLoader>

#include <cstdio>

// The skin is compiled into the shell's library: its resources are
// registered by hand, once, before the first look-up.
static void InitSkinResources() { Q_INIT_RESOURCE(skin); }

namespace aq::shell {
namespace {

void EnsureSkin() {
  // A function-local static is initialised once, even with several threads, so the resources are
  // registered a single time.
  static const bool done = (InitSkinResources(), true);
  (void)done;
}

}  // namespace

QWidget* LoadLayout(const QString& name, QWidget* parent) {
  EnsureSkin();
  QFile file(QStringLiteral(":/skin/layouts/") + name + QStringLiteral(".ui"));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "quarrendel-gui: the layout %s is missing from the program\n", qPrintable(name));
    return nullptr;
  }
  QUiLoader loader;
  QWidget* w = loader.load(&file, parent);
  if (!w) std::fprintf(stderr, "quarrendel-gui: the layout %s cannot be read: %s\n", qPrintable(name),
                       qPrintable(loader.errorString()));
  return w;
}

void ApplySkinStyle() {
  EnsureSkin();
  QFile file(QStringLiteral(":/skin/style.qss"));
  // A missing style sheet leaves the application's style as it was.
  if (file.open(QIODevice::ReadOnly)) qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
}

namespace {

void SetColumnText(QWidget* root, const QString& list, int column, const QString& text) {
  if (auto* tree = root->findChild<QTreeWidget*>(list)) {
    // Column numbers outside the tree's column count are ignored.
    if (column >= 0 && column < tree->columnCount()) tree->headerItem()->setText(column, text);
  } else if (auto* view = root->findChild<QAbstractItemView*>(list)) {
    // Models of our own read their header texts from the same property.
    view->setProperty(qPrintable(QStringLiteral("header%1").arg(column)), text);
  }
}

}  // namespace

void Localise(QWidget* root, const LanguageTable::SectionMap& section) {
  for (const auto& [key, value] : section) {
    const QString name = Q(key);
    const QString text = Q(value);
    // "Files.2" sets column 2 of the list Files; a key whose text after the dot is not a number is
    // skipped, not used as a control name.
    if (const int dot = name.indexOf('.'); dot > 0) {
      bool ok = false;
      const int column = name.mid(dot + 1).toInt(&ok);
      if (ok) SetColumnText(root, name.left(dot), column, text);
      continue;
    }
    // The root itself is matched first, since findChild searches only its children.
    if (root->objectName() == name) {
      root->setWindowTitle(text);
      continue;
    }
    // Searching for QObject also finds actions, which are not widgets.
    QObject* target = root->findChild<QObject*>(name);
    if (!target) continue;
    // Checked before QAbstractButton, which a QToolButton also is, so that icon-only buttons get
    // their tooltip.
    if (auto* t = qobject_cast<QToolButton*>(target); t && t->toolButtonStyle() == Qt::ToolButtonIconOnly) {
      // A picture button says what it does when pointed at.
      t->setText(text);
      t->setToolTip(text);
    } else if (auto* b = qobject_cast<QAbstractButton*>(target)) {
      b->setText(text);
    } else if (auto* l = qobject_cast<QLabel*>(target)) {
      l->setText(text);
    } else if (auto* g = qobject_cast<QGroupBox*>(target)) {
      g->setTitle(text);
    } else if (auto* a = qobject_cast<QAction*>(target)) {
      a->setText(text);
    }
  }
}

}  // namespace aq::shell
