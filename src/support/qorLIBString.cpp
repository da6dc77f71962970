/*
 * Splits and counts separator-delimited text and makes server text fit for a terminal line.
 * CountTokens counts exactly the pieces that FetchToken returns when it is called until the source
 * is empty. Both treat an empty separator as absent.
 */
#include "qorLIBString.h"

#include <algorithm>

QString FetchToken(QString& ptSource, const QString& ptSeparator) {
  const qsizetype lPos = ptSeparator.isEmpty() ? -1 : ptSource.indexOf(ptSeparator);
  if (lPos < 0) {
    QString lAll;
    lAll.swap(ptSource);
    return lAll;
  }
  QString lToken = ptSource.left(lPos);
  // The separator is dropped along with the token, so "a//b" with "/" yields "a", then "", then
  // "b".
  ptSource.remove(0, lPos + ptSeparator.size());
  return lToken;
}

int CountTokens(const QString& ptText, const QString& ptSeparator) {
  if (ptText.isEmpty()) return 0;
  int lCount = 1;
  if (ptSeparator.isEmpty()) return lCount;
  for (qsizetype lPos = ptText.indexOf(ptSeparator); lPos >= 0;
       lPos = ptText.indexOf(ptSeparator, lPos + ptSeparator.size())) {
    ++lCount;
  }
  return lCount;
}

QString TerminalSafe(const QString& ptText, qsizetype plMaxLength) {
  QString lSafe = ptText;
  if (lSafe.size() > plMaxLength) {
    // One place is kept for the ellipsis: with plMaxLength 5, four characters remain; with 0, only
    // the ellipsis remains.
    lSafe.truncate(std::max<qsizetype>(plMaxLength - 1, 0));
    if (!lSafe.isEmpty() && lSafe.back().isHighSurrogate()) lSafe.chop(1);  // no half a character
    lSafe += QChar(0x2026);
  }
  for (QChar& c : lSafe) {
    const QChar::Category k = c.category();
    if (k == QChar::Other_Control || k == QChar::Separator_Line || k == QChar::Separator_Paragraph ||
        k == QChar::Other_Format) {
      c = QChar::ReplacementCharacter;
    }
  }
  return lSafe;
}
