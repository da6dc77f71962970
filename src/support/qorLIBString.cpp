#include "qorLIBString.h"

QString FetchToken(QString& ptSource, const QString& ptSeparator) {
  const qsizetype lPos = ptSeparator.isEmpty() ? -1 : ptSource.indexOf(ptSeparator);
  if (lPos < 0) {
    QString lAll;
    lAll.swap(ptSource);
    return lAll;
  }
  QString lToken = ptSource.left(lPos);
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
