// The small markup of the disk list's rows: "{f n}" a font (4 plain, 5 bold,
// 7 large bold, 45 plain grey), "{x n}" a gap of n pixels, "{i file ...}" an
// image from the skin, "{c #RRGGBB}" a colour, "{/...}" back to what was
// before, "{{" a literal "{". Names and labels read from a medium go into
// rows through EscapeMarkup, so that a volume label cannot draw.
#pragma once

#include <QColor>
#include <QString>
#include <QStyledItemDelegate>
#include <vector>

namespace aq::shell {

struct MarkupRun {
  enum Kind { kText, kGap, kImage } kind = kText;
  QString text;   // kText: the text; kImage: the image's resource path
  int font = 4;   // font number in force
  int gap = 0;    // kGap: pixels
  QColor colour;  // invalid: the palette's text colour
};

std::vector<MarkupRun> ParseMarkup(const QString& markup);
QString EscapeMarkup(const QString& text);
// ":/skin/images/<base>.svg" for "file.png" (the skin's images are drawn as SVG).
QString SkinImage(const QString& file);

// Paints cells whose text is markup (Qt::DisplayRole), rows 30 pixels high.
class MarkupDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace aq::shell
