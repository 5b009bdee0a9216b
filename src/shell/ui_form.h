// Windows are laid out in Qt Designer files kept in the program's resources
// (":/skin/layouts/<name>.ui") and built at run time; code finds their
// controls by the names the workflow uses. A control the code needs and the
// layout lacks is a broken build of the program, not a state to limp on in:
// Find stops the program with the layout's and the control's names.
#pragma once

#include <QString>
#include <QWidget>

#include "shell/language_table.h"

namespace aq::shell {

// Builds the layout name (without ".ui") under parent; null with a
// message on standard error when it cannot be read.
QWidget* LoadLayout(const QString& name, QWidget* parent);

// The child of root named name, of type T; stops the program when there is none.
template <typename T>
T* Find(const QWidget* root, const char* name) {
  T* found = root->findChild<T*>(QString::fromLatin1(name));
  if (!found) {
    qFatal("layout %s has no %s named %s", qPrintable(root->objectName()), T::staticMetaObject.className(), name);
  }
  return found;
}

// Gives each control of root named after a key of section that key's text:
// buttons, labels, group boxes, actions and the window itself (its title);
// "List.N" keys name column N of a list's header. Keys with no control are
// left alone.
void Localise(QWidget* root, const LanguageTable::SectionMap& section);

// Gives the application the program's look (skin/style.qss).
void ApplySkinStyle();

// A text of the language file as Qt text.
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace aq::shell
