// How answers of the dispatcher web service are read, from the bytes that
// come over the network: the PHP SoapServer style and the variations a
// SOAP server may choose, and the answers that must be refused.
#include "qorDelvanoRemoteClient.h"
#include "qorDispatcherSoap.h"
#include "qorServiceError.h"
#include "qorServiceTestSupport.h"
#include "qorSoapClient.h"
#include "qorSoapMessage.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Envelope head in the style of a PHP SoapServer answer: it declares ISO-8859-1, so raw single
// bytes in a body must be read as Latin-1, and it binds the SOAP-ENV, ns1, xsd, xsi and SOAP-ENC
// prefixes that the bodies below use.
constexpr char ctPhpHead[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:ns1=\"urn:delvanoremote\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><SOAP-ENV:Body>";
// Php puts a body fragment between ctPhpHead and this tail, so an empty fragment gives an envelope
// whose Body is empty, as in the missing response element case.
constexpr char ctPhpTail[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// The char array is joined to the QByteArray by operator+, so the result is one QByteArray holding
// head, body and tail in that order.
QByteArray Php(const QByteArray& pcBody) { return ctPhpHead + pcBody + ctPhpTail; }

// The result as the port type hands it on: "host:port" or "none" for
// QueryDispatcher, the number for ReadUpdateSize, the text otherwise.
QString Rendered(const QString& ptOperation, const QByteArray& pcXml) {
  // The operation goes to the parser so it can look for that operation's response element; a
  // ReadUpdateVersionResponse read as ReadUpdateSize must fail with a message naming
  // ReadUpdateSizeResponse.
  const TqorSoapResult lResult = ParseSoapResponse(pcXml, ptOperation);
  if (ptOperation == QLatin1String("QueryDispatcher")) {
    // An empty optional, as for a return element with xsi:nil, renders as none, so an absent
    // object is a result and not an error.
    const std::optional<DispatchData> lData = DispatchDataFromResult(lResult);
    return lData ? QStringLiteral("%1:%2").arg(lData->Host).arg(lData->Port) : QStringLiteral("none");
  }
  // A value outside 32 bits, such as 2147483648, or text such as 12kB must throw sekResponse here
  // instead of being wrapped or cut to its leading digits.
  if (ptOperation == QLatin1String("ReadUpdateSize")) return QString::number(SoapResultInt32(lResult, ptOperation));
  return SoapResultText(lResult, ptOperation);
}

// One row of the table: the operation whose response is expected, the raw bytes as they would
// arrive over the network, and either the rendered result or an error kind with a fragment of its
// message.
struct TqorResponseCase {
  const char* ctName;
  const char* ctOperation;
  QByteArray ctXml;
  std::optional<TqorServiceErrorKind> ceError;  // none: read as ctExpected
  QString ctExpected;                           // the result, or a part of the error text
};

}  // namespace

// Rows cover Latin-1 and UTF-8 bytes, free prefixes and field order, nil values, CDATA and
// character references, integer parsing, wrong or missing response elements, SOAP faults, and
// bodies that are not SOAP, not XML, cut off, empty or in an unread encoding.
TEST(SoapResponse, ReadsWhatServersSendAndRefusesTheRest) {
  const std::vector<TqorResponseCase> lCases = {
      {"php dispatch data", "QueryDispatcher",
       Php("<ns1:QueryDispatcherResponse><return xsi:type=\"ns1:DispatchData\"><Host xsi:type=\"xsd:string\">"
           "10.0.0.7</Host><Port xsi:type=\"xsd:int\">2222</Port></return></ns1:QueryDispatcherResponse>"),
       std::nullopt, "10.0.0.7:2222"},
      {"iso-8859-1 umlaut in host", "QueryDispatcher",
       Php("<ns1:QueryDispatcherResponse><return><Host>M\xFC"
           "ller-\xD6sterreich.example</Host><Port>22</Port></return></ns1:QueryDispatcherResponse>"),
       std::nullopt, QStringLiteral("Müller-Österreich.example:22")},
      {"utf-8 umlaut in host", "QueryDispatcher",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<e:Body><m:QueryDispatcherResponse xmlns:m=\"urn:delvanoremote\"><result><Host>M\xC3\xBCller</Host>"
       "<Port>22</Port></result></m:QueryDispatcherResponse></e:Body></e:Envelope>",
       std::nullopt, QStringLiteral("Müller:22")},
      {"fields in other order, other prefixes", "QueryDispatcher",
       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
       "<tns:QueryDispatcherResponse xmlns:tns=\"urn:delvanoremote\"><tns:return><tns:Port>443</tns:Port>"
       "<tns:Host>h</tns:Host></tns:return></tns:QueryDispatcherResponse></soap:Body></soap:Envelope>",
       std::nullopt, "h:443"},
      {"no prefixes at all", "ReadUpdateVersion",
       "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Header/><Body><ReadUpdateVersionResponse>"
       "<return>0.1.0.1</return></ReadUpdateVersionResponse></Body></Envelope>",
       std::nullopt, "0.1.0.1"},
      {"absent object", "QueryDispatcher",
       Php("<ns1:QueryDispatcherResponse><return xsi:nil=\"true\"/></ns1:QueryDispatcherResponse>"), std::nullopt,
       "none"},
      {"nil text is empty", "ReadUpdateChunk",
       Php("<ns1:ReadUpdateChunkResponse><return xsi:nil=\"true\"/></ns1:ReadUpdateChunkResponse>"), std::nullopt, ""},
      {"text in CDATA and entities", "ReadUpdateVersion",
       Php("<ns1:ReadUpdateVersionResponse><return>1.2<![CDATA[.3]]>&#46;4</return></ns1:ReadUpdateVersionResponse>"),
       std::nullopt, "1.2.3.4"},
      {"integer with white space", "ReadUpdateSize",
       Php("<ns1:ReadUpdateSizeResponse><return xsi:type=\"xsd:int\"> 1048576\n</return></ns1:ReadUpdateSizeResponse>"),
       std::nullopt, "1048576"},
      {"integer beyond 32 bits", "ReadUpdateSize",
       Php("<ns1:ReadUpdateSizeResponse><return>2147483648</return></ns1:ReadUpdateSizeResponse>"), sekResponse,
       "2147483648"},
      {"integer that is no number", "ReadUpdateSize",
       Php("<ns1:ReadUpdateSizeResponse><return>12kB</return></ns1:ReadUpdateSizeResponse>"), sekResponse, "12kB"},
      {"dispatch data without port", "QueryDispatcher",
       Php("<ns1:QueryDispatcherResponse><return><Host>h</Host></return></ns1:QueryDispatcherResponse>"), sekResponse,
       "Port"},
      {"response of another operation", "ReadUpdateSize",
       Php("<ns1:ReadUpdateVersionResponse><return>1</return></ns1:ReadUpdateVersionResponse>"), sekResponse,
       "ReadUpdateSizeResponse"},
      {"missing response element", "ReadUpdateVersion", Php(""), sekResponse, "ReadUpdateVersionResponse"},
      {"response without result", "ReadUpdateVersion", Php("<ns1:ReadUpdateVersionResponse/>"), sekResponse,
       "kein Ergebnis"},
      {"soap fault", "QueryDispatcher",
       Php("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>Datenbank nicht erreichbar"
           "</faultstring></SOAP-ENV:Fault>"),
       sekFault, "Datenbank nicht erreichbar"},
      {"fault without text names its code", "QueryDispatcher",
       Php("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode></SOAP-ENV:Fault>"), sekFault, "SOAP-ENV:Client"},
      {"html error page", "QueryDispatcher", "<html><body><h1>502 Bad Gateway</h1></body></html>", sekResponse, "SOAP"},
      {"not xml", "QueryDispatcher", "Fatal error: Uncaught SoapFault", sekResponse, "XML"},
      {"truncated xml", "QueryDispatcher", Php("<ns1:QueryDispatcherResponse><return>").left(300), sekResponse, "XML"},
      {"empty body", "ReadUpdateVersion", "", sekResponse, "leer"},
      {"encoding we cannot read", "ReadUpdateVersion",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><Envelope><Body><ReadUpdateVersionResponse><return>1"
       "</return></ReadUpdateVersionResponse></Body></Envelope>",
       sekResponse, "windows-1252"},
      {"latin-1 declaration after white space", "ReadUpdateVersion",
       " <?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Envelope><Body><ReadUpdateVersionResponse><return>\xE4"
       "</return></ReadUpdateVersionResponse></Body></Envelope>",
       sekResponse, "Deklaration"},
  };
  // SCOPED_TRACE adds the case name to every failure raised in this iteration, so a failing row
  // can be told apart from the others.
  for (const TqorResponseCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    const QString lOperation = QString::fromLatin1(lCase.ctOperation);
    if (!lCase.ceError) {
      EXPECT_EQ(Rendered(lOperation, lCase.ctXml), lCase.ctExpected);
      continue;
    }
    // A row that should fail but renders is reported with the value it was read as; only
    // EqorServiceError is caught, so any other exception escapes the loop and fails the whole
    // test.
    try {
      const QString lResult = Rendered(lOperation, lCase.ctXml);
      ADD_FAILURE() << "read as " << lResult.toStdString();
    } catch (const EqorServiceError& lError) {
      EXPECT_EQ(lError.Kind(), *lCase.ceError) << lError.what();
      EXPECT_TRUE(lError.Message().contains(lCase.ctExpected)) << lError.what();
    }
  }
}

// BuildSoapRequest takes name, XSD type and value for each parameter; the request is read back
// with ParseSoapCall, and the raw XML is also searched for the operation element and its namespace
// binding.
TEST(SoapRequest, IsAnRpcCallInTheServiceNamespace) {
  const QByteArray lXml =
      BuildSoapRequest(QStringLiteral("ReadUpdateChunk"),
                       {{QStringLiteral("Mail"), QStringLiteral("string"), QStringLiteral("jörg&co<@example.org")},
                        {QStringLiteral("ChunkNumber"), QStringLiteral("int"), QStringLiteral("7")}});
  // Read back the way the reference dispatcher (a PHP-like server) reads it.
  const TqorSoapCall lCall = ParseSoapCall(lXml.toStdString());
  EXPECT_EQ(lCall.ctOperation, "ReadUpdateChunk");
  // ParseSoapCall yields std::string, so the umlaut comes back as UTF-8 bytes; the & and < must
  // survive the round trip, which needs the builder to escape them.
  EXPECT_EQ(lCall.ccParams.at("Mail"), "j\xC3\xB6rg&co<@example.org");
  EXPECT_EQ(lCall.ccParams.at("ChunkNumber"), "7");
  // The operation element must carry the ns1 prefix, and ns1 must be bound to urn:delvanoremote,
  // the same namespace the responses above use.
  EXPECT_TRUE(lXml.contains("<ns1:ReadUpdateChunk>")) << lXml.constData();
  EXPECT_TRUE(lXml.contains("xmlns:ns1=\"urn:delvanoremote\"")) << lXml.constData();
}

// SoapResultOfReply weighs status and body together: a fault gives sekFault with 200 or 500 but
// sekAuth with 401, any non-200 status without a fault gives sekHttp even for a valid answer, and
// only under 200 is a non-SOAP body judged a bad response.
TEST(SoapResponse, TheHttpStatusDecidesHowTheBodyCounts) {
  const QByteArray lFault =
      Php("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>kaputt</faultstring></SOAP-ENV:Fault>");
  const QByteArray lVersion =
      Php("<ns1:ReadUpdateVersionResponse><return>1.2.3.4</return></ns1:ReadUpdateVersionResponse>");
  const QString lOperation = QStringLiteral("ReadUpdateVersion");
  // Runs one reply and returns the kind of error it throws, or nothing when the reply is read as a
  // result.
  const auto lKindOf = [&](long plStatus, const QByteArray& pcBody) -> std::optional<TqorServiceErrorKind> {
    try {
      (void)SoapResultOfReply(TqorSoapReply{plStatus, pcBody}, lOperation);
      return std::nullopt;
    } catch (const EqorServiceError& lError) {
      return lError.Kind();
    }
  };
  EXPECT_EQ(SoapResultOfReply(TqorSoapReply{200, lVersion}, lOperation).ctText, QStringLiteral("1.2.3.4"));
  EXPECT_EQ(lKindOf(500, lFault), sekFault);
  EXPECT_EQ(lKindOf(200, lFault), sekFault);
  EXPECT_EQ(lKindOf(401, lFault), sekAuth);
  // Any other status than 200 without a fault, even with a good answer.
  EXPECT_EQ(lKindOf(500, lVersion), sekHttp);
  EXPECT_EQ(lKindOf(502, "<html>Bad Gateway</html>"), sekHttp);
  EXPECT_EQ(lKindOf(200, "<html>Bad Gateway</html>"), sekResponse);
}
