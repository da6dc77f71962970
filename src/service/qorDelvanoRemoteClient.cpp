/*
 * Implements the dispatcher port type on top of a shared TqorSoapClient. Each operation turns its
 * arguments into SOAP parameters, calls Invoke and converts the parsed result with SoapResultText,
 * SoapResultInt32 or DispatchDataFromResult. GetDelvano_RemotePortType sets the client's endpoint
 * before wrapping it, and PrepareDelvanoRemoteService fills in the account first. Any error from
 * the client or from the conversion propagates unchanged as EqorServiceError.
 */
#include "qorDelvanoRemoteClient.h"

#include "qorServiceError.h"
#include "qorServiceSettings.h"

namespace {

// Shared by the QueryDispatcher call and the Port conversion in DispatchDataFromResult, so a bad
// Port is reported under that operation's name.
const QString ctQueryDispatcher = QStringLiteral("QueryDispatcher");

class TqorDelvanoRemoteSoapPort : public Delvano_RemotePortType {
 public:
  explicit TqorDelvanoRemoteSoapPort(std::shared_ptr<TqorSoapClient> pcClient) : ccClient(std::move(pcClient)) {}

  std::optional<DispatchData> QueryDispatcher(const QString& Mail) override {
    return DispatchDataFromResult(ccClient->Invoke(ctQueryDispatcher, {MailParam(Mail)}));
  }

  QString ReadUpdateVersion(const QString& Mail) override {
    const QString lOperation = QStringLiteral("ReadUpdateVersion");
    return SoapResultText(ccClient->Invoke(lOperation, {MailParam(Mail)}), lOperation);
  }

  QString ReadUpdateChunk(const QString& Mail, qint32 ChunkNumber) override {
    const QString lOperation = QStringLiteral("ReadUpdateChunk");
    // ChunkNumber travels as decimal text typed xsd:int; for example, 3 becomes <ChunkNumber
    // xsi:type="xsd:int">3</ChunkNumber>.
    const TqorSoapParam lChunk{QStringLiteral("ChunkNumber"), QStringLiteral("int"), QString::number(ChunkNumber)};
    return SoapResultText(ccClient->Invoke(lOperation, {MailParam(Mail), lChunk}), lOperation);
  }

  qint32 ReadUpdateSize(const QString& Mail) override {
    const QString lOperation = QStringLiteral("ReadUpdateSize");
    return SoapResultInt32(ccClient->Invoke(lOperation, {MailParam(Mail)}), lOperation);
  }

 private:
  static TqorSoapParam MailParam(const QString& ptMail) {
    return TqorSoapParam{QStringLiteral("Mail"), QStringLiteral("string"), ptMail};
  }

  std::shared_ptr<TqorSoapClient> ccClient;
};

// Returns the first field with that local name and ignores any later duplicates. The error text
// names QueryDispatcher because DispatchDataFromResult is its only caller.
const TqorSoapField* FieldNamed(const TqorSoapResult& pcResult, const QString& ptName) {
  for (const TqorSoapField& lField : pcResult.ccFields) {
    if (lField.ctName == ptName) return &lField;
  }
  throw EqorServiceError(sekResponse, QStringLiteral("Die Antwort des Dispatcher-Dienstes auf QueryDispatcher ist "
                                                     "unbrauchbar: das Feld %1 fehlt.")
                                          .arg(ptName));
}

}  // namespace

std::unique_ptr<Delvano_RemotePortType> GetDelvano_RemotePortType(bool UseWSDL, const QString& Addr,
                                                                  std::shared_ptr<TqorSoapClient> HTTPRIO) {
  if (!HTTPRIO) HTTPRIO = std::make_shared<TqorSoapClient>();
  // An endpoint already set on a passed-in client is overwritten here.
  HTTPRIO->ctURL = Addr.isEmpty() ? DefaultServiceEndpoint(UseWSDL) : Addr;
  return std::make_unique<TqorDelvanoRemoteSoapPort>(std::move(HTTPRIO));
}

std::unique_ptr<Delvano_RemotePortType> PrepareDelvanoRemoteService() {
  auto lClient = std::make_shared<TqorSoapClient>();
  lClient->ctUserName = ServiceUserName();
  lClient->ctPassword = ServicePassword();
  return GetDelvano_RemotePortType(false, ServiceAddress(), std::move(lClient));
}

std::optional<DispatchData> DispatchDataFromResult(const TqorSoapResult& pcResult) {
  if (pcResult.cbNil) return std::nullopt;
  const TqorSoapField* lHost = FieldNamed(pcResult, QStringLiteral("Host"));
  const TqorSoapField* lPort = FieldNamed(pcResult, QStringLiteral("Port"));
  DispatchData lData;
  if (!lHost->cbNil) lData.Host = lHost->ctText.trimmed();
  if (!lPort->cbNil) {
    // The Port text is wrapped in a bare result so that SoapResultInt32's trimming, base-10 and
    // 32-bit checks apply. For example, " 22 " yields 22, while "22x" throws sekResponse.
    TqorSoapResult lPortValue;
    lPortValue.ctText = lPort->ctText;
    lData.Port = SoapResultInt32(lPortValue, ctQueryDispatcher);
  }
  return lData;
}
