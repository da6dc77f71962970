// The web service client against the reference dispatcher over real HTTPS
// on loopback, and against servers that misbehave.
#include "qorDelvanoRemoteClient.h"
#include "qorDispatcherSoap.h"
#include "qorServiceError.h"
#include "qorServiceSettings.h"
#include "qorServiceTestSupport.h"
#include "qorTestPorts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace {

// Builds the service port for an endpoint from a TestClient for that same endpoint, which carries
// the account and trusts the test CA.
std::unique_ptr<Delvano_RemotePortType> PortFor(const QString& ptEndpoint) {
  return GetDelvano_RemotePortType(false, ptEndpoint, TestClient(ptEndpoint));
}

}  // namespace

// With 150000 bytes in chunks of 65536, chunks 0 and 1 are full and chunk 2 holds the last 150000
// - 131072 = 18928 bytes. Chunk 3 lies past the end and chunk -1 before the start, so both come
// back as empty text.
TEST(ServiceClient, AnswersEachOperation) {
  const QByteArray lBuild = SomeBytes(150000, 7);
  TqorTestDispatcher lDispatcher(65536, lBuild);
  const auto lService = PortFor(lDispatcher.EndpointText());

  // The server host travels as ISO-8859-1 and must arrive as the same text.
  const std::optional<DispatchData> lData = lService->QueryDispatcher(QStringLiteral("Anna@Example.org"));
  ASSERT_TRUE(lData.has_value());
  EXPECT_EQ(lData->Host, QStringLiteral("müller-server.example"));
  EXPECT_EQ(lData->Port, 2222);

  EXPECT_EQ(lService->ReadUpdateVersion(ctAnnaMail), QStringLiteral("0.1.0.1"));
  // The size is the raw byte count of the file, not the length of its Base64 text.
  EXPECT_EQ(lService->ReadUpdateSize(ctAnnaMail), lBuild.size());
  EXPECT_EQ(lService->ReadUpdateChunk(ctAnnaMail, 0), QString::fromLatin1(lBuild.left(65536).toBase64()));
  EXPECT_EQ(lService->ReadUpdateChunk(ctAnnaMail, 2), QString::fromLatin1(lBuild.mid(131072).toBase64()));
  EXPECT_EQ(lService->ReadUpdateChunk(ctAnnaMail, 3), QString());
  EXPECT_EQ(lService->ReadUpdateChunk(ctAnnaMail, -1), QString());
}

TEST(ServiceClient, UnknownLoginHasNoDispatchData) {
  TqorTestDispatcher lDispatcher;
  // An unknown mail is no error: QueryDispatcher returns an empty optional.
  EXPECT_FALSE(PortFor(lDispatcher.EndpointText())->QueryDispatcher(QStringLiteral("nobody@example.org")).has_value());
}

TEST(ServiceClient, SendsBasicAuthAndOneSoapActionPerOperation) {
  TqorTestDispatcher lDispatcher;
  const auto lService = PortFor(lDispatcher.EndpointText());
  lService->QueryDispatcher(ctAnnaMail);
  lService->ReadUpdateVersion(ctAnnaMail);
  lService->ReadUpdateSize(ctAnnaMail);
  lService->ReadUpdateChunk(ctAnnaMail, 1);

  // The four calls above, one per operation, are recorded by the dispatcher in the order they were
  // made.
  const std::vector<TqorDispatcherRequest> lRequests = lDispatcher.Requests();
  const std::vector<std::string> lOperations = {"QueryDispatcher", "ReadUpdateVersion", "ReadUpdateSize",
                                                "ReadUpdateChunk"};
  ASSERT_EQ(lRequests.size(), lOperations.size());
  for (size_t lIndex = 0; lIndex < lRequests.size(); ++lIndex) {
    const TqorDispatcherRequest& lRequest = lRequests[lIndex];
    SCOPED_TRACE(lOperations[lIndex]);
    EXPECT_EQ(lRequest.ctMethod, "POST");
    EXPECT_EQ(lRequest.ctPath, "/delvanoremote/wsdl.php");
    EXPECT_EQ(lRequest.Header("Authorization"),
              "Basic " + QByteArray("DelvanoRemoteClient:Pzt&5918").toBase64().toStdString());
    EXPECT_EQ(lRequest.Header("SOAPAction"),
              "\"https://127.0.0.1/delvanoremote/wsdl.php/" + lOperations[lIndex] + "\"");
    EXPECT_EQ(lRequest.Header("Content-Type"), "text/xml; charset=utf-8");
    const TqorSoapCall lCall = ParseSoapCall(lRequest.ctBody);
    EXPECT_EQ(lCall.ctOperation, lOperations[lIndex]);
    EXPECT_EQ(lCall.ccParams.at("Mail"), ctAnnaMail);
  }
  // The chunk number travels as the text "1".
  EXPECT_EQ(ParseSoapCall(lRequests.back().ctBody).ccParams.at("ChunkNumber"), "1");
}

namespace {

// One failure to provoke: the call, the error kind it must raise and a piece of its message.
struct TqorFailureCase {
  const char* ctName;
  std::function<void()> ccCall;
  TqorServiceErrorKind ceKind;
  QString ctText;  // a part of the message
};

TqorSoapAnswer Reply(int plStatus, const std::string& ptBody) { return TqorSoapAnswer{plStatus, ptBody}; }

}  // namespace

// Every case must end in an EqorServiceError of the expected kind whose message holds the expected
// text, and must do so within 3 seconds. A time-out case therefore passes only when the client
// enforces its own limits.
TEST(ServiceClient, FailuresAreClearErrorsWithinTheTimeOut) {
  TqorTestDispatcher lDispatcher;
  TqorScriptedServer lGarbage([](const std::string&) { return Reply(200, "<<<this is no xml"); });
  TqorScriptedServer lHtml500(
      [](const std::string&) { return Reply(500, "<html><body>Internal Error</body></html>"); });
  TqorScriptedServer lNotFound([](const std::string&) { return Reply(404, "Not Found"); });
  // Answers only after the client's whole-call time-out; TLS itself is quick.
  TqorScriptedServer lLate([](const std::string&) {
    // 1200 ms is longer than the 500 ms whole-call time-out that the "answers too late" case sets.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return Reply(200, "");
  });
  // The TCP connection succeeds, but the TLS handshake never gets an answer, so only the client's
  // time-out can end the call.
  TqorSilentListener lSilent;
  const QString lSilentEndpoint = QStringLiteral("https://127.0.0.1:%1/delvanoremote/wsdl.php").arg(lSilent.Port());
  const TqorRefusingPort lClosed;
  const QString lClosedEndpoint = QStringLiteral("https://127.0.0.1:%1/delvanoremote/wsdl.php").arg(lClosed.Port());
  const QString lEndpoint = lDispatcher.EndpointText();

  const std::vector<TqorFailureCase> lCases = {
      {"wrong password",
       [&] {
         auto lClient = TestClient(lEndpoint);
         // Differs from the right password only in the case of its first letter, and must still be
         // refused with 401.
         lClient->ctPassword = QStringLiteral("pzt&5918");
         GetDelvano_RemotePortType(false, lEndpoint, lClient)->QueryDispatcher(ctAnnaMail);
       },
       sekAuth, QStringLiteral("abgelehnt (HTTP 401)")},
      {"no credentials",
       [&] {
         auto lClient = TestClient(lEndpoint);
         // Without a user name the server must refuse the call with 401, not the client before it
         // is sent.
         lClient->ctUserName.clear();
         GetDelvano_RemotePortType(false, lEndpoint, lClient)->ReadUpdateVersion(ctAnnaMail);
       },
       sekAuth, QStringLiteral("401")},
      {"unknown operation", [&] { TestClient(lEndpoint)->Invoke(QStringLiteral("ReadUpdateNotes"), {}); }, sekFault,
       QStringLiteral("Function 'ReadUpdateNotes' doesn't exist")},
      {"missing parameter",
       [&] {
         // Sends only Mail, so the dispatcher's fault names the missing ChunkNumber.
         TestClient(lEndpoint)->Invoke(QStringLiteral("ReadUpdateChunk"),
                                       {{QStringLiteral("Mail"), QStringLiteral("string"), ctAnnaMail}});
       },
       sekFault, QStringLiteral("ChunkNumber")},
      {"garbage instead of xml", [&] { PortFor(lGarbage.Endpoint())->ReadUpdateSize(ctAnnaMail); }, sekResponse,
       QStringLiteral("kein gültiges XML")},
      {"html with status 500", [&] { PortFor(lHtml500.Endpoint())->ReadUpdateSize(ctAnnaMail); }, sekHttp,
       QStringLiteral("HTTP-Status 500")},
      {"status 404", [&] { PortFor(lNotFound.Endpoint())->ReadUpdateSize(ctAnnaMail); }, sekHttp,
       QStringLiteral("HTTP-Status 404")},
      {"untrusted certificate",
       [&] {
         auto lClient = TestClient(lEndpoint);
         lClient->ctCaFile.clear();  // the system store alone does not know the test CA
         GetDelvano_RemotePortType(false, lEndpoint, lClient)->QueryDispatcher(ctAnnaMail);
       },
       sekTls, QStringLiteral("Zertifikat")},
      {"certificate of another CA",
       [&] {
         auto lClient = TestClient(lEndpoint);
         // A CA that did not sign the server certificate fails the handshake just as no extra CA
         // does.
         lClient->ctCaFile = ToQString(TestCerts().ctOtherCa);
         GetDelvano_RemotePortType(false, lEndpoint, lClient)->QueryDispatcher(ctAnnaMail);
       },
       sekTls, QStringLiteral("Zertifikat")},
      {"server that never answers",
       [&] {
         auto lClient = TestClient(lSilentEndpoint);
         // A 700 ms connect limit and a 1000 ms whole-call limit keep this case under the 3-second
         // bound.
         lClient->clConnectTimeoutMs = 700;
         lClient->clTimeoutMs = 1000;
         GetDelvano_RemotePortType(false, lSilentEndpoint, lClient)->QueryDispatcher(ctAnnaMail);
       },
       sekTimeout, QStringLiteral("nicht rechtzeitig")},
      {"server that answers too late",
       [&] {
         auto lClient = TestClient(lLate.Endpoint());
         lClient->clTimeoutMs = 500;
         GetDelvano_RemotePortType(false, lLate.Endpoint(), lClient)->QueryDispatcher(ctAnnaMail);
       },
       sekTimeout, QStringLiteral("nicht rechtzeitig")},
      {"nobody listening", [&] { PortFor(lClosedEndpoint)->QueryDispatcher(ctAnnaMail); }, sekConnect,
       QStringLiteral("nicht erreichbar")},
      {"plain http address",
       [&] {
         // The dispatcher's own port is live, yet an http address must be refused as an address
         // error that names HTTPS.
         PortFor(QStringLiteral("http://127.0.0.1:%1/delvanoremote/wsdl.php").arg(lDispatcher.Server().Port()))
             ->QueryDispatcher(ctAnnaMail);
       },
       sekAddress, QStringLiteral("HTTPS")},
      {"unreadable extra CA file",
       [&] {
         auto lClient = TestClient(lEndpoint);
         // A CA file that cannot be read is a setup error, and its message names the path.
         lClient->ctCaFile = QStringLiteral("/nonexistent/ca.pem");
         GetDelvano_RemotePortType(false, lEndpoint, lClient)->QueryDispatcher(ctAnnaMail);
       },
       sekSetup, QStringLiteral("/nonexistent/ca.pem")},
  };
  for (const TqorFailureCase& lCase : lCases) {
    SCOPED_TRACE(lCase.ctName);
    const auto lStart = std::chrono::steady_clock::now();
    try {
      lCase.ccCall();
      ADD_FAILURE() << "no error";
    } catch (const EqorServiceError& lError) {
      EXPECT_EQ(lError.Kind(), lCase.ceKind) << lError.what();
      EXPECT_TRUE(lError.Message().contains(lCase.ctText)) << lError.what();
    }
    // The elapsed time is checked whether or not the call threw.
    EXPECT_LT(std::chrono::steady_clock::now() - lStart, std::chrono::seconds(3));
  }
}

// An extra CA file is trusted in addition to the system store, not instead
// of it. The system bundle is stood in for by the other test CA here.
TEST(ServiceClient, ExtraCaFileKeepsTheSystemStore) {
  TqorTestDispatcher lDispatcher;
  const QString lEndpoint = lDispatcher.EndpointText();
  struct TqorTrust {
    const char* ctName;
    std::filesystem::path ctSystem, ctExtra;
  };
  // The server's CA is given once as the extra file, with the other CA as the system bundle, and
  // once the other way round. Both layouts must succeed, so the extra file adds to the system
  // bundle rather than replacing it.
  for (const TqorTrust& lTrust :
       {TqorTrust{"server's CA as the extra file", TestCerts().ctOtherCa, TestCerts().ctCa},
        TqorTrust{"server's CA in the system store", TestCerts().ctCa, TestCerts().ctOtherCa}}) {
    SCOPED_TRACE(lTrust.ctName);
    auto lClient = TestClient(lEndpoint);
    lClient->ctSystemCaBundle = ToQString(lTrust.ctSystem);
    lClient->ctCaFile = ToQString(lTrust.ctExtra);
    EXPECT_EQ(GetDelvano_RemotePortType(false, lEndpoint, lClient)->ReadUpdateVersion(ctAnnaMail),
              QStringLiteral("0.1.0.1"));
  }
}

// The way the program prepares every call: address and extra CA from the
// environment, the fixed account.
TEST(ServiceClient, PreparedServiceTakesAddressAndCaFromTheEnvironment) {
  TqorTestDispatcher lDispatcher;
  // The variable holds the WSDL address ending in "?wsdl", and the prepared service must still
  // reach the dispatcher through it.
  const TqorScopedEnv lAddress("DELVANO_SERVICE_URL", lDispatcher.EndpointText() + QStringLiteral("?wsdl"));
  const TqorScopedEnv lCa("DELVANO_CA_FILE", ToQString(TestCerts().ctCa));
  const std::optional<DispatchData> lData = PrepareDelvanoRemoteService()->QueryDispatcher(ctAnnaMail);
  ASSERT_TRUE(lData.has_value());
  EXPECT_EQ(lData->Port, 2222);
}

TEST(ServiceSettings, AddressesAndActionsFollowTheConfiguredHost) {
  {
    const TqorScopedEnv lAddress("DELVANO_SERVICE_URL",
                                 QStringLiteral(" https://dispatch.example.net/delvanoremote/wsdl.php?wsdl "));
    // Surrounding spaces are trimmed. DefaultServiceEndpoint(true) returns the WSDL address
    // unchanged, while false drops the query and writes the HTTPS default port 443.
    EXPECT_EQ(ServiceAddress(), QStringLiteral("https://dispatch.example.net/delvanoremote/wsdl.php?wsdl"));
    EXPECT_EQ(DefaultServiceEndpoint(true), ServiceAddress());
    EXPECT_EQ(DefaultServiceEndpoint(false), QStringLiteral("https://dispatch.example.net:443/delvanoremote/wsdl.php"));
  }
  {
    // With the variable empty, ServiceAddress falls back to the compiled-in address.
    const TqorScopedEnv lAddress("DELVANO_SERVICE_URL", QString());
    // the compiled-in default, whatever the deployment made it
    EXPECT_TRUE(ServiceAddress().startsWith(QStringLiteral("https://"))) << ServiceAddress().toStdString();
  }
  // The action drops both the port 8443 and the "?wsdl" query from the address.
  EXPECT_EQ(SoapActionFor(QStringLiteral("https://dispatch.example.net:8443/delvanoremote/wsdl.php?wsdl"),
                          QStringLiteral("ReadUpdateSize")),
            QStringLiteral("https://dispatch.example.net/delvanoremote/wsdl.php/ReadUpdateSize"));
}
