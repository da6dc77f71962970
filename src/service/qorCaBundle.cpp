/*
 * Builds the in-memory PEM bundle the transport hands to libcurl. It takes the system bundle's
 * text when that file opens, then the extra CA file's text. Each part is made to end with a line
 * break, so the next certificate's BEGIN line starts on a line of its own.
 */
#include "qorCaBundle.h"

#include "qorServiceError.h"

#include <QFile>

namespace {

// A newline is added only when pcPem lacks a final one. An empty pcPem fails endsWith, so it still
// adds a single newline.
void AppendPem(QByteArray& pcBundle, const QByteArray& pcPem) {
  pcBundle += pcPem;
  if (!pcPem.endsWith('\n')) pcBundle += '\n';
}

}  // namespace

QByteArray CombinedCaBundle(const QString& ptSystemBundle, const QString& ptExtraFile) {
  QByteArray lBundle;
  if (!ptSystemBundle.isEmpty()) {
    QFile lSystem(ptSystemBundle);
    if (lSystem.open(QIODevice::ReadOnly)) AppendPem(lBundle, lSystem.readAll());
  }
  QFile lExtra(ptExtraFile);
  if (!lExtra.open(QIODevice::ReadOnly)) {
    throw EqorServiceError(sekSetup, QStringLiteral("Die Zertifikatsdatei %1 (DELVANO_CA_FILE) kann nicht gelesen "
                                                    "werden: %2")
                                         .arg(ptExtraFile, lExtra.errorString()));
  }
  const QByteArray lPem = lExtra.readAll();
  if (lPem.trimmed().isEmpty()) {
    throw EqorServiceError(sekSetup,
                           QStringLiteral("Die Zertifikatsdatei %1 (DELVANO_CA_FILE) ist leer.").arg(ptExtraFile));
  }
  AppendPem(lBundle, lPem);
  return lBundle;
}
