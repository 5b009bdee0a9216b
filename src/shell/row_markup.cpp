/*
 * Parses the disk list's row markup into runs and paints them. ParseMarkup walks the string once
 * and keeps a stack of earlier font and colour pairs so that "{/...}" can restore them. Each run
 * is text, a gap or an image. The delegate draws the standard item background with the text
 * removed, then lays the runs out from left to right, clipped to the text rectangle. sizeHint adds
 * up the same runs to get a width.
 */
#include "shell/row_markup.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>

namespace aq::shell {
namespace {

constexpr int kRowHeight = 30;
constexpr int kImageSize = 20;
constexpr int kMaxGap = 64;  // a gap is spacing, never a way to push text out of sight

// Font 5 becomes bold, and 7 becomes bold at 1.1 times the base point size. Any other number, 45
// included, keeps the base font.
QFont FontFor(int number, const QFont& base) {
  QFont f = base;
  switch (number) {
    case 5: f.setBold(true); break;
    case 7:
      f.setBold(true);
      f.setPointSizeF(base.pointSizeF() * 1.1);
      break;
    default: break;
  }
  return f;
}

}  // namespace

// Doubling every brace makes ParseMarkup read medium text as plain characters. For example, "a{b"
// becomes "a{{b" and is shown as "a{b".
QString EscapeMarkup(const QString& text) {
  QString out = text;
  out.replace('{', QStringLiteral("{{"));
  return out;
}

QString SkinImage(const QString& file) {
  // For example, "img/disk.png" becomes ":/skin/images/disk.svg". A name that starts with its only
  // dot, such as ".x", keeps that dot.
  QString base = file.section('/', -1);
  const int dot = base.lastIndexOf('.');
  if (dot > 0) base.truncate(dot);
  return QStringLiteral(":/skin/images/") + base + QStringLiteral(".svg");
}

std::vector<MarkupRun> ParseMarkup(const QString& m) {
  std::vector<MarkupRun> runs;
  std::vector<std::pair<int, QColor>> stack;  // what a "{/...}" goes back to
  int font = 4;
  QColor colour;
  QString text;
  auto flush = [&] {
    if (text.isEmpty()) return;
    runs.push_back({MarkupRun::kText, text, font, 0, colour});
    text.clear();
  };
  for (qsizetype i = 0; i < m.size(); ++i) {
    if (m[i] != '{') {
      text += m[i];
      continue;
    }
    if (i + 1 < m.size() && m[i + 1] == '{') {
      text += '{';
      ++i;
      continue;
    }
    // The first "}" ends the tag, so a tag cannot contain a closing brace.
    const qsizetype close = m.indexOf('}', i);
    if (close < 0) {  // an open brace to the end: plain text
      text += m.mid(i);
      break;
    }
    const QString tag = m.mid(i + 1, close - i - 1).trimmed();
    i = close;
    flush();
    // arg is every word after the first, so "{c #112233 extra}" passes "#112233 extra", and only
    // its first word is used.
    const QString arg = tag.section(' ', 1, -1, QString::SectionSkipEmpty);
    if (tag.startsWith('/')) {
      // An unmatched "{/}" has no effect, so stray closers cannot empty the stack.
      if (!stack.empty()) {
        font = stack.back().first;
        colour = stack.back().second;
        stack.pop_back();
      }
    } else if (tag.startsWith(QStringLiteral("f "))) {
      stack.emplace_back(font, colour);
      // A non-numeric argument gives font 0, which FontFor draws as the base font.
      font = arg.toInt();
    } else if (tag.startsWith(QStringLiteral("c "))) {
      // The stack entry is pushed even when the colour does not parse, so the matching "{/}" still
      // pops this tag and no earlier one.
      stack.emplace_back(font, colour);
      const QColor c(arg.section(' ', 0, 0));
      if (c.isValid()) colour = c;
    } else if (tag.startsWith(QStringLiteral("x "))) {
      // Clamped to 0 through kMaxGap: "{x 500}" gives a gap of 64, and "{x -5}" gives 0.
      runs.push_back({MarkupRun::kGap, {}, font, std::clamp(arg.toInt(), 0, kMaxGap), colour});
    } else if (tag.startsWith(QStringLiteral("i "))) {
      runs.push_back({MarkupRun::kImage, SkinImage(arg.section(' ', 0, 0)), font, 0, colour});
    }
    // Any other tag is dropped: a row shows its text, not tags it does not know.
  }
  flush();
  return runs;
}

void MarkupDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QString markup = opt.text;
  opt.text.clear();
  const QWidget* widget = opt.widget;
  // Passing an empty text to the style's item drawing gives the background, selection and icon
  // without the raw markup.
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

  const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
  const bool selected = opt.state & QStyle::State_Selected;
  const QColor plain = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  painter->save();
  painter->setClipRect(textRect);
  int x = textRect.left();
  for (const MarkupRun& run : ParseMarkup(markup)) {
    // Once the pen reaches the right edge, the remaining runs are skipped.
    if (x >= textRect.right()) break;
    switch (run.kind) {
      case MarkupRun::kGap: x += run.gap; break;
      case MarkupRun::kImage: {
        const QRect r(x, textRect.center().y() - kImageSize / 2, kImageSize, kImageSize);
        QIcon(run.text).paint(painter, r);
        x += kImageSize;
        break;
      }
      case MarkupRun::kText: {
        const QFont f = FontFor(run.font, opt.font);
        painter->setFont(f);
        // On a selected row, every run uses the highlighted-text colour so that it stays readable.
        QColor c = run.colour.isValid() && !selected ? run.colour : plain;
        if (run.font == 45 && !selected) c = opt.palette.color(QPalette::PlaceholderText);
        painter->setPen(c);
        const QFontMetrics fm(f);
        // Text is elided to the width that is left, and the advance of the elided string moves x
        // along.
        const QString shown = fm.elidedText(run.text, Qt::ElideRight, textRect.right() - x);
        painter->drawText(QRect(x, textRect.top(), textRect.right() - x, textRect.height()),
                          Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
        x += fm.horizontalAdvance(shown);
        break;
      }
    }
  }
  painter->restore();
}

QSize MarkupDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  // 8 pixels of margin, plus the runs measured without eliding, plus the icon's width and 4 pixels
  // when there is an icon.
  int width = 8;
  for (const MarkupRun& run : ParseMarkup(opt.text)) {
    if (run.kind == MarkupRun::kGap) width += run.gap;
    if (run.kind == MarkupRun::kImage) width += kImageSize;
    if (run.kind == MarkupRun::kText) width += QFontMetrics(FontFor(run.font, opt.font)).horizontalAdvance(run.text);
  }
  if (!opt.icon.isNull()) width += opt.decorationSize.width() + 4;
  return {width, kRowHeight};
}

}  // namespace aq::shell
