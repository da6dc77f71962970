/*
 * Builds what the service tests share. TestCerts runs the certificate script once per process and
 * keeps its output in a static temporary folder for the rest of the run. The dispatcher fixture,
 * the scripted server and TestClient all read their certificate paths from it, so whichever of
 * them is used first pays for the script. TqorTestDispatcher writes its update file, starts a
 * dispatcher with one user and records each request under a lock. TqorScriptedServer serves on its
 * own thread until destroyed, and TqorSilentListener only binds and listens.
 */
#include "qorServiceTestSupport.h"

#include "qorServerConfig.h"
#include "qorServiceSettings.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace {

void MakeCerts(const QString& ptFolder) {
  QProcess lScript;
  // Passes the folder and "2" to the script, then waits up to 60 seconds. A time-out, a crash or a
  // non-zero exit throws, carrying the script's stderr.
  lScript.start(QStringLiteral(DELVANO_MAKE_TEST_CERTS), {ptFolder, QStringLiteral("2")});
  if (!lScript.waitForFinished(60000) || lScript.exitStatus() != QProcess::NormalExit || lScript.exitCode() != 0) {
    throw std::runtime_error("make-test-certs failed: " + lScript.readAllStandardError().toStdString());
  }
}

std::filesystem::path PathOf(const QString& ptPath) { return std::filesystem::path(ptPath.toStdString()); }

}  // namespace

const TqorTestCerts& TestCerts() {
  // Function-local statics: the folder lives until the program exits, and the lambda runs on the
  // first call only. If the lambda throws, the next call runs it again.
  static QTemporaryDir lFolder;
  static const TqorTestCerts lCerts = [] {
    // Only loopback is used; a proxy from the environment must not see it.
    qputenv("no_proxy", "127.0.0.1,localhost");
    // Both spellings are set because programs differ in which one they read.
    qputenv("NO_PROXY", "127.0.0.1,localhost");
    if (!lFolder.isValid()) throw std::runtime_error("no temporary folder for the test certificates");
    MakeCerts(lFolder.filePath(QStringLiteral("trusted")));
    MakeCerts(lFolder.filePath(QStringLiteral("other")));
    const std::filesystem::path lTrusted = PathOf(lFolder.filePath(QStringLiteral("trusted")));
    const std::filesystem::path lOther = PathOf(lFolder.filePath(QStringLiteral("other")));
    // The order follows the fields of TqorTestCerts: the trusted CA with its server pair first,
    // then the other CA's.
    return TqorTestCerts{lTrusted / "ca.pem", lTrusted / "server.pem", lTrusted / "server.key",
                         lOther / "ca.pem",   lOther / "server.pem",   lOther / "server.key"};
  }();
  return lCerts;
}

QString ToQString(const std::filesystem::path& ptPath) { return QString::fromStdString(ptPath.string()); }

void WriteFile(const std::filesystem::path& ptPath, const QByteArray& pcBytes) {
  QFile lFile(ToQString(ptPath));
  // A short write fails just like a failed open. Truncate drops whatever the file held before.
  if (!lFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || lFile.write(pcBytes) != pcBytes.size()) {
    throw std::runtime_error("cannot write " + ptPath.string());
  }
}

QByteArray ReadFile(const std::filesystem::path& ptPath) {
  QFile lFile(ToQString(ptPath));
  if (!lFile.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + ptPath.string());
  return lFile.readAll();
}

QByteArray SomeBytes(qsizetype plSize, unsigned plSeed) {
  QRandomGenerator lRandom(plSeed);
  // Uninitialized skips zero-filling because every byte is overwritten. bounded(256) yields
  // 0..255, and the seeded generator gives the same bytes for the same seed.
  QByteArray lBytes(plSize, Qt::Uninitialized);
  for (char& lByte : lBytes) lByte = static_cast<char>(lRandom.bounded(256));
  return lBytes;
}

TqorTestDispatcher::TqorTestDispatcher(int plChunkSize, const QByteArray& pcUpdate) {
  if (!ccTempDir.isValid()) throw std::runtime_error("no temporary folder for the dispatcher");
  ctFolder = PathOf(ccTempDir.path());
  // The update file has to exist before the server is built from a configuration that names it.
  WriteFile(UpdateFile(), pcUpdate);

  TqorServerConfig lConfig;
  TqorDispatcherSettings lDispatcher;
  lDispatcher.ctCert = TestCerts().ctServerCert;
  lDispatcher.ctKey = TestCerts().ctServerKey;
  lDispatcher.clChunkSize = plChunkSize;
  lConfig.ccDispatcher = lDispatcher;
  lConfig.ccUpdate = TqorUpdateSettings{"0.1.0.1", UpdateFile()};
  TqorUserConfig lAnna;
  lAnna.ctMail = ctAnnaMail;
  lAnna.ctPassword = "Geheim!";
  lAnna.ctServerHost = "m\xC3\xBCller-server.example";  // "müller-server.example" in UTF-8
  lAnna.clServerPort = 2222;
  lConfig.ccUsers.push_back(lAnna);

  ccServer = std::make_unique<TqorDispatcherServer>(std::move(lConfig));
  // The hook is set before Start, so no request goes unrecorded. It can run on a server thread,
  // which is why it takes ccLock, the same lock under which Requests returns its copy.
  ccServer->chOnRequest = [this](const TqorDispatcherRequest& pcRequest) {
    const std::lock_guard lGuard(ccLock);
    ccRequests.push_back(pcRequest);
  };
  ccServer->Start();
}

std::vector<TqorDispatcherRequest> TqorTestDispatcher::Requests() const {
  const std::lock_guard lGuard(ccLock);
  return ccRequests;
}

struct TqorScriptedServer::TqorImpl {
  // Uses the certificate and key of the trusted test CA. Turning off Nagle's algorithm keeps small
  // answers from being held back.
  TqorImpl() : ccServer(TestCerts().ctServerCert.c_str(), TestCerts().ctServerKey.c_str()) {
    ccServer.set_tcp_nodelay(true);
  }
  httplib::SSLServer ccServer;
  std::thread ccThread;
  int clPort = 0;
};

TqorScriptedServer::TqorScriptedServer(std::function<TqorSoapAnswer(const std::string&)> pcAnswer)
    : ccImpl(std::make_unique<TqorImpl>()) {
  // The pattern ".*" matches every POST path. The request body goes to pcAnswer, and its status
  // and body are sent back unchanged.
  ccImpl->ccServer.Post(".*", [pcAnswer](const httplib::Request& pcRequest, httplib::Response& pcResponse) {
    const TqorSoapAnswer lAnswer = pcAnswer(pcRequest.body);
    pcResponse.status = lAnswer.clStatus;
    pcResponse.set_content(lAnswer.ctBody, "text/xml; charset=ISO-8859-1");
  });
  // Binds an ephemeral loopback port and returns it; a value of 0 or less means no port could be
  // bound.
  ccImpl->clPort = ccImpl->ccServer.bind_to_any_port("127.0.0.1");
  if (ccImpl->clPort <= 0) throw std::runtime_error("the scripted server cannot listen");
  // listen_after_bind blocks, so it runs on its own thread. The constructor then spins until
  // is_running, so that Endpoint can be used as soon as construction ends.
  ccImpl->ccThread = std::thread([this] { ccImpl->ccServer.listen_after_bind(); });
  while (!ccImpl->ccServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TqorScriptedServer::~TqorScriptedServer() {
  // stop makes listen_after_bind return, which lets the join finish.
  ccImpl->ccServer.stop();
  ccImpl->ccThread.join();
}

QString TqorScriptedServer::Endpoint() const {
  return QStringLiteral("https://127.0.0.1:%1/delvanoremote/wsdl.php").arg(ccImpl->clPort);
}

namespace {

// A socket bound to an ephemeral loopback port; returns the port.
int BindLoopback(int plSocket) {
  // Port 0 in the zeroed address lets bind pick an ephemeral port. getsockname reads it back in
  // network byte order, and ntohs converts it.
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t lLength = sizeof(lAddress);
  if (::bind(plSocket, reinterpret_cast<sockaddr*>(&lAddress), sizeof(lAddress)) != 0 ||
      ::getsockname(plSocket, reinterpret_cast<sockaddr*>(&lAddress), &lLength) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  return ntohs(lAddress.sin_port);
}

}  // namespace

TqorSilentListener::TqorSilentListener() : clSocket(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (clSocket < 0) throw std::runtime_error("no socket");
  clPort = BindLoopback(clSocket);
  // The kernel completes up to the backlog of 16 connections without accept ever being called.
  // Nothing reads or writes them, so a client waits until its own time-out ends the call.
  if (::listen(clSocket, 16) != 0) throw std::runtime_error("cannot listen");
}

TqorSilentListener::~TqorSilentListener() { ::close(clSocket); }

std::shared_ptr<TqorSoapClient> TestClient(const QString& ptEndpoint) {
  // Each call returns a fresh client, so a case can change its fields without affecting any other
  // client.
  auto lClient = std::make_shared<TqorSoapClient>();
  lClient->ctURL = ptEndpoint;
  lClient->ctUserName = ServiceUserName();
  lClient->ctPassword = ServicePassword();
  lClient->ctCaFile = ToQString(TestCerts().ctCa);
  return lClient;
}

