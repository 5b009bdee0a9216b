/*
 * Pulls the opening plain text out of .docx and .odt files. ParseZipXml streams one XML part of
 * the zip through a handler lambda. The handler appends text as tokens arrive and returns whether
 * the text is still under maxChars. It sees the stack of open element names, which it uses to tell
 * run text from other text. CutText then trims any overshoot, because one characters token can
 * carry the text past the cap.
 */
#include "preview/word_text.h"

#include "preview/archive_reader.h"

namespace aq::preview {
namespace {

// Spaces one <text:s text:c="n"/> may stand for in a preview.
constexpr int kMaxSpaceRun = 256;

// open lists element names innermost last, so the entry below the top is the parent of the
// innermost element; with fewer than two names there is no parent and the answer is false.
bool ParentIs(const QStringList& open, QStringView name) {
  return open.size() >= 2 && open[open.size() - 2] == name;
}

}  // namespace

// If the last unit kept is a high surrogate, its low half would be lost, so one unit fewer is
// kept: with maxChars 5 and a pair at units 4 and 5, four units remain.
void CutText(QString& text, qsizetype maxChars) {
  if (text.size() <= maxChars) return;
  qsizetype cut = maxChars;
  if (cut > 0 && text[cut - 1].isHighSurrogate()) --cut;
  text.truncate(cut);
}

int DocxText(const QString& path, qsizetype maxChars, QString& text, const StopFlag* stop) {
  text.clear();
  // Local names are compared (xml.name()), so any namespace prefix is ignored.
  const XmlHandler handler = [&](QXmlStreamReader& xml, const QStringList& open) {
    switch (xml.tokenType()) {
      case QXmlStreamReader::StartElement:
        // Only inside a run: <w:tab> in paragraph properties is a tab stop.
        if (ParentIs(open, u"r")) {
          if (xml.name() == u"tab") text.append(u'\t');
          if (xml.name() == u"br" || xml.name() == u"cr") text.append(u'\n');
        }
        break;
      case QXmlStreamReader::EndElement:
        // Each paragraph end adds a newline, which is how paragraphs become lines.
        if (xml.name() == u"p") text.append(u'\n');
        break;
      case QXmlStreamReader::Characters:
        // Only characters directly inside a t element whose parent is a run are text; other
        // character data, such as in properties, is dropped.
        if (!open.isEmpty() && open.last() == u"t" && ParentIs(open, u"r")) text.append(xml.text());
        break;
      default:
        break;
    }
    // Returning false once the cap is reached lets the handler report that enough text has been
    // gathered.
    return text.size() < maxChars;
  };
  const int rc = ParseZipXml(
      path, [&](const QString& name) { return name == u"word/document.xml" ? handler : XmlHandler(); }, stop);
  if (rc != kOk) return rc;
  // A single characters token can overshoot maxChars, so the text is cut here, after the parse.
  CutText(text, maxChars);
  return kOk;
}

int OdtText(const QString& path, qsizetype maxChars, QString& text, const StopFlag* stop) {
  text.clear();
  // A counter rather than a flag, because paragraphs can nest (one inside a frame or note), and
  // text counts while any of them is open.
  int paragraphs = 0;  // open <text:p>/<text:h>
  bool inBody = false;
  const XmlHandler handler = [&](QXmlStreamReader& xml, const QStringList& open) {
    const QStringView name = xml.name();
    switch (xml.tokenType()) {
      case QXmlStreamReader::StartElement:
        // Anything before the body element is ignored, and so is anything after it closes.
        if (name == u"body") inBody = true;
        if (!inBody) break;
        if (name == u"p" || name == u"h") ++paragraphs;
        if (paragraphs > 0) {
          if (name == u"tab") text.append(u'\t');
          if (name == u"line-break") text.append(u'\n');
          if (name == u"s") {
            bool ok = false;
            const int count = AttributeValue(xml, u"c").toInt(&ok);
            // A missing or non-numeric c gives one space, and zero or a negative count also gives
            // one. c="1000" gives 256.
            text.append(QString(ok ? std::clamp(count, 1, kMaxSpaceRun) : 1, u' '));
          }
        }
        break;
      case QXmlStreamReader::EndElement:
        if (name == u"body") inBody = false;
        if (inBody && (name == u"p" || name == u"h") && paragraphs > 0) {
          --paragraphs;
          text.append(u'\n');
        }
        break;
      case QXmlStreamReader::Characters:
        // A comment's text is no part of the document's.
        if (inBody && paragraphs > 0 && !open.contains(QStringLiteral("annotation"))) text.append(xml.text());
        break;
      default:
        break;
    }
    return text.size() < maxChars;
  };
  const int rc =
      ParseZipXml(path, [&](const QString& name) { return name == u"content.xml" ? handler : XmlHandler(); }, stop);
  if (rc != kOk) return rc;
  CutText(text, maxChars);
  return kOk;
}

}  // namespace aq::preview
