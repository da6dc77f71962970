#include "qorDocumentFolder.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <stdexcept>

TqorDocumentFolder::TqorDocumentFolder(QString ptFolder) : ctFolder(std::move(ptFolder)) {}

std::optional<QString> TqorDocumentFolder::PathFor(const QString& ptServerPath) const {
  const qsizetype lCut = std::max(ptServerPath.lastIndexOf(u'/'), ptServerPath.lastIndexOf(u'\\'));
  const QString lName = ptServerPath.mid(lCut + 1);
  // A drive prefix without a name ("C:") or control characters make no file.
  if (lName.isEmpty() || lName == u"." || lName == u".." || lName.contains(u':') || lName.contains(QChar(0))) {
    return std::nullopt;
  }
  return QDir(ctFolder).filePath(lName);
}

QString TqorDocumentFolder::Save(const QString& ptServerPath, const QByteArray& pcData) const {
  const std::optional<QString> lPath = PathFor(ptServerPath);
  if (!lPath) throw std::runtime_error(("Kein gültiger Dateiname: " + ptServerPath).toStdString());
  QSaveFile lFile(*lPath);
  if (!lFile.open(QIODevice::WriteOnly) || lFile.write(pcData) != pcData.size() || !lFile.commit()) {
    throw std::runtime_error(("Datei kann nicht gespeichert werden: " + *lPath + " (" + lFile.errorString() + ")")
                                 .toStdString());
  }
  return *lPath;
}

QByteArray TqorDocumentFolder::Load(const QString& ptServerPath, QString* ptLocalPath) const {
  const std::optional<QString> lPath = PathFor(ptServerPath);
  if (!lPath) throw std::runtime_error(("Kein gültiger Dateiname: " + ptServerPath).toStdString());
  if (ptLocalPath != nullptr) *ptLocalPath = *lPath;
  QFile lFile(*lPath);
  if (!lFile.open(QIODevice::ReadOnly)) {
    throw std::runtime_error(("Datei kann nicht gelesen werden: " + *lPath + " (" + lFile.errorString() + ")")
                                 .toStdString());
  }
  return lFile.readAll();
}
