/*
 * Converts a Windows-style filter of alternating names and patterns into Qt's name-filter syntax
 * and runs a modal QFileDialog to open or save with it. The last path chosen is kept separately
 * for each mode, and the next dialog of that mode preselects it.
 */
#include "qorFileDialogs.h"

#include <QFileDialog>
#include <QStringList>

QString QtFileFilter(const QString& ptWindowsFilter) {
  const QStringList lParts = ptWindowsFilter.split(u'|');
  QStringList lFilters;
  // Walks the list in name/pattern pairs, so a trailing name with no pattern is dropped: "A|*.a|B"
  // splits into three parts and yields only "A (*.a)".
  for (qsizetype i = 0; i + 1 < lParts.size(); i += 2) {
    // Parentheses would end Qt's pattern list early, and ";;" would split
    // one filter into two.
    QString lPatterns = lParts[i + 1];
    lPatterns.replace(u';', u' ').remove(u'(').remove(u')');
    lPatterns = lPatterns.trimmed();
    QString lName = lParts[i];
    lName.replace(u';', u',').remove(u'(').remove(u')');
    lName = lName.trimmed();
    // A pair whose patterns come out empty is skipped, and an empty name falls back to its
    // patterns, so "|*.txt" becomes "*.txt (*.txt)".
    if (lPatterns.isEmpty()) continue;
    lFilters << QStringLiteral("%1 (%2)").arg(lName.isEmpty() ? lPatterns : lName, lPatterns);
  }
  return lFilters.join(QStringLiteral(";;"));
}

std::optional<QString> TqorFileDialogs::Ask(TqorFileRequestType peType, const QString& ptFilter,
                                            const QString& ptDefaultSuffix) {
  QFileDialog lDialog(&ccParent);
  const bool lSave = peType == ifrSave;
  lDialog.setAcceptMode(lSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  lDialog.setFileMode(lSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  const QString lFilter = QtFileFilter(ptFilter);
  if (!lFilter.isEmpty()) {
    lDialog.setNameFilter(lFilter);
    // The first filter, cut from the joined string at its first ";;", is the one selected.
    lDialog.selectNameFilter(lFilter.section(QStringLiteral(";;"), 0, 0));
  }
  lDialog.setDefaultSuffix(ptDefaultSuffix.left(16));
  // Bound by reference, so that an accepted choice updates only this mode's remembered path.
  QString& lLast = lSave ? ctLastSave : ctLastLoad;
  if (!lLast.isEmpty()) lDialog.selectFile(lLast);
  // Cancelling, or accepting with no selection, leaves the remembered path as it was.
  if (lDialog.exec() != QDialog::Accepted || lDialog.selectedFiles().isEmpty()) return std::nullopt;
  lLast = lDialog.selectedFiles().front();
  return lLast;
}
