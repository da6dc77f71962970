/*
 * Supplies the service address, the fixed account, the extra CA file and SOAPAction strings.
 * ServiceAddress reads the environment on every call, so DefaultServiceEndpoint always sees the
 * current DELVANO_SERVICE_URL.
 */
#include "qorServiceSettings.h"

#include "qorServiceDefaults.h"

#include <QUrl>

namespace {

// Trimmed, so a value of only spaces counts as unset.
QString EnvironmentText(const char* ptName) { return qEnvironmentVariable(ptName).trimmed(); }

}  // namespace

QString ServiceUserName() { return QStringLiteral("DelvanoRemoteClient"); }

QString ServicePassword() { return QStringLiteral("Pzt&5918"); }

QString ServiceAddress() {
  const QString lFromEnvironment = EnvironmentText("DELVANO_SERVICE_URL");
  if (!lFromEnvironment.isEmpty()) return lFromEnvironment;
  return QStringLiteral(DELVANO_SERVICE_URL_DEFAULT);
}

QString DefaultServiceEndpoint(bool pbUseWSDL) {
  const QString lAddress = ServiceAddress();
  if (pbUseWSDL) return lAddress;
  QUrl lUrl(lAddress);
  if (!lUrl.isValid()) return lAddress;  // the call reports it
  lUrl.setQuery(QString());
  lUrl.setPort(lUrl.port(443));
  return lUrl.toString(QUrl::FullyEncoded);
}

QString ServiceCaFile() { return EnvironmentText("DELVANO_CA_FILE"); }

QString SoapActionFor(const QString& ptAddress, const QString& ptOperation) {
  QUrl lAction;
  lAction.setScheme(QStringLiteral("https"));
  lAction.setHost(QUrl(ptAddress).host());
  lAction.setPath(QStringLiteral("/delvanoremote/wsdl.php/") + ptOperation);
  return lAction.toString(QUrl::FullyEncoded);
}
