/*
 * Extracts each shape's text from presentation XML inside a zip, read through XmlHandler callbacks
 * given to ParseZipXml. Both readers keep a stack of ShapeText: one is pushed when a shape starts
 * and, when it ends, its text is appended to the current slide if it had a text body, so shapes
 * inside groups each keep their own text. PptxText handles one part per slide and orders slides by
 * the number in the part's name; OdpText walks the pages of content.xml in document order and
 * stops after maxSlides of them.
 */
#include "preview/slide_text.h"

#include <QRegularExpression>
#include <map>

#include "preview/archive_reader.h"

namespace aq::preview {
namespace {

// Characters kept of one slide; a slide of a real presentation holds far fewer.
constexpr qsizetype kMaxSlideChars = 64 * 1024;

// Collects the text of one shape: paragraphs joined by line breaks.
struct ShapeText {
  QString text;
  bool hasTextBody = false;
  int paragraphs = 0;

  void endParagraph() { ++paragraphs; }
  // paragraphs counts paragraphs that have ended, so a line break goes only between paragraphs,
  // never before the first.
  void beginParagraph() {
    if (paragraphs > 0) text.append(u'\n');
  }
  // A shape without a text body adds nothing; the slide is cut near kMaxSlideChars, and each
  // shape's text ends with a line break.
  void appendTo(QString& slide) const {
    if (hasTextBody && slide.size() < kMaxSlideChars) slide.append(text.left(kMaxSlideChars - slide.size()) + u'\n');
  }
};

}  // namespace

int PptxText(const QString& path, int maxSlides, QString& text, const StopFlag* stop) {
  text.clear();
  // Matches slide1.xml up to slide999999.xml directly under ppt/slides; other parts there, such as
  // its _rels, are skipped.
  static const QRegularExpression kSlideName(QStringLiteral("^ppt/slides/slide([0-9]{1,6})\\.xml$"));
  // Keyed by slide number, so output follows the numbers and not the order of parts in the zip:
  // slide10 read before slide2 still comes after it.
  std::map<int, QString> slides;
  int current = 0;
  // Shapes may sit in groups: each <p:sp> is one shape, its text its own.
  std::vector<ShapeText> shapes;
  const XmlHandler handler = [&](QXmlStreamReader& xml, const QStringList&) {
    const QStringView name = xml.name();
    // Creates the current slide's entry, so a slide without text still exists, empty.
    QString& slide = slides[current];
    switch (xml.tokenType()) {
      case QXmlStreamReader::StartElement:
        if (name == u"sp") shapes.emplace_back();
        // Elements outside any <p:sp> add nothing.
        if (shapes.empty()) break;
        if (name == u"txBody") shapes.back().hasTextBody = true;
        // Local names: this is <a:p>, and <a:br> is a line break within a paragraph.
        if (name == u"p") shapes.back().beginParagraph();
        if (name == u"br") shapes.back().text.append(u'\n');
        break;
      case QXmlStreamReader::EndElement:
        if (shapes.empty()) break;
        if (name == u"p") shapes.back().endParagraph();
        if (name == u"sp") {
          shapes.back().appendTo(slide);
          shapes.pop_back();
        }
        break;
      case QXmlStreamReader::Characters:
        if (!shapes.empty() && xml.name().isEmpty() && shapes.back().text.size() < kMaxSlideChars) {
          shapes.back().text.append(xml.text());
        }
        break;
      default:
        break;
    }
    return true;
  };
  // Only the characters of <a:t> are text; the handler above sees every
  // element's characters, so the selection wraps it.
  const XmlHandler textOnly = [&](QXmlStreamReader& xml, const QStringList& open) {
    // Characters reach the handler only when the innermost open element is t.
    if (xml.tokenType() == QXmlStreamReader::Characters && (open.isEmpty() || open.last() != u"t")) return true;
    return handler(xml, open);
  };
  const int rc = ParseZipXml(
      path,
      [&](const QString& name) {
        const QRegularExpressionMatch match = kSlideName.match(name);
        if (!match.hasMatch()) return XmlHandler();
        const int number = match.captured(1).toInt();
        if (number < 1 || number > maxSlides) return XmlHandler();
        // current and shapes are shared with the handler and are reset for each matching part.
        current = number;
        shapes.clear();
        return textOnly;
      },
      stop);
  // On failure text stays empty.
  if (rc != kOk) return rc;
  for (const auto& [number, slide] : slides) text.append(slide);
  return kOk;
}

int OdpText(const QString& path, int maxSlides, QString& text, const StopFlag* stop) {
  text.clear();
  int pages = 0;
  qsizetype pageDepth = -1;  // depth of the open <draw:page>, -1 outside
  bool inNotes = false;
  std::vector<ShapeText> shapes;
  QString slide;
  const XmlHandler handler = [&](QXmlStreamReader& xml, const QStringList& open) {
    const QStringView name = xml.name();
    const qsizetype depth = open.size();
    switch (xml.tokenType()) {
      case QXmlStreamReader::StartElement:
        if (pageDepth < 0) {
          if (name == u"page") {
            // Reaching a page after maxSlides pages returns false, ending the read.
            if (pages == maxSlides) return false;
            pageDepth = depth;
            slide.clear();
          }
          break;
        }
        // Speaker notes, a direct child of the page, are skipped with everything under them until
        // their end tag.
        if (name == u"notes" && depth == pageDepth + 1) inNotes = true;
        if (inNotes) break;
        // A drawing shape is any child of the page or of a group.
        if (open[depth - 2] == u"page" || open[depth - 2] == u"g") {
          // Groups hold shapes but are not shapes themselves.
          if (name != u"g") shapes.emplace_back();
          break;
        }
        if (shapes.empty()) break;
        // Only a shape holding a text:p or text:h counts as having a text body.
        if (name == u"p" || name == u"h") {
          shapes.back().hasTextBody = true;
          shapes.back().beginParagraph();
        }
        if (name == u"line-break") shapes.back().text.append(u'\n');
        if (name == u"tab") shapes.back().text.append(u'\t');
        if (name == u"s") shapes.back().text.append(u' ');
        break;
      case QXmlStreamReader::EndElement:
        if (pageDepth < 0) break;
        // A page's text is added to `text` only when the page ends, so pages finished before a
        // failure remain in `text`.
        if (depth == pageDepth) {
          ++pages;
          pageDepth = -1;
          shapes.clear();
          text.append(slide);
          break;
        }
        if (inNotes) {
          if (name == u"notes" && depth == pageDepth + 1) inNotes = false;
          break;
        }
        if (shapes.empty()) break;
        if (name == u"p" || name == u"h") shapes.back().endParagraph();
        // The end of a direct child of a page or group closes the shape opened for it.
        if ((open[depth - 2] == u"page" || open[depth - 2] == u"g") && name != u"g") {
          shapes.back().appendTo(slide);
          shapes.pop_back();
        }
        break;
      case QXmlStreamReader::Characters: {
        if (pageDepth < 0 || inNotes || shapes.empty()) break;
        const bool inParagraph = open.contains(QStringLiteral("p")) || open.contains(QStringLiteral("h"));
        if (inParagraph && shapes.back().text.size() < kMaxSlideChars) shapes.back().text.append(xml.text());
        break;
      }
      default:
        break;
    }
    return true;
  };
  return ParseZipXml(
      path, [&](const QString& name) { return name == u"content.xml" ? handler : XmlHandler(); }, stop);
}

}  // namespace aq::preview
