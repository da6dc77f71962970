#pragma once
// What the web service tests share: throw-away certificates, the reference
// dispatcher on an ephemeral loopback port with a record of its requests,
// a scripted HTTPS server for answers the dispatcher never gives, a TCP
// listener that never answers, and scoped environment variables.

#include "qorDispatcherOperations.h"
#include "qorDispatcherServer.h"
#include "qorScopedEnv.h"
#include "qorSoapClient.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString& ptText, std::ostream* pcOut) { *pcOut << '"' << ptText.toStdString() << '"'; }

// Two independent throw-away CAs, each with a server certificate for
// 127.0.0.1, made once per test run by scripts/make-test-certs.
struct TqorTestCerts {
  std::filesystem::path ctCa, ctServerCert, ctServerKey;     // the CA tests trust
  std::filesystem::path ctOtherCa, ctOtherCert, ctOtherKey;  // another one, trusted nowhere
};
const TqorTestCerts& TestCerts();

QString ToQString(const std::filesystem::path& ptPath);
void WriteFile(const std::filesystem::path& ptPath, const QByteArray& pcBytes);
QByteArray ReadFile(const std::filesystem::path& ptPath);
// pcSize pseudo-random bytes, the same for the same seed.
QByteArray SomeBytes(qsizetype plSize, unsigned plSeed);

inline const char ctAnnaMail[] = "anna@example.org";

// The reference dispatcher with one user (anna, whose server host has an
// umlaut, so it travels as ISO-8859-1), an update of version "0.1.0.1" from
// a file in its own temporary folder, and every request recorded.
class TqorTestDispatcher {
 public:
  explicit TqorTestDispatcher(int plChunkSize = 65536, const QByteArray& pcUpdate = SomeBytes(200000, 1));

  std::string Endpoint() const { return ccServer->Endpoint(); }
  QString EndpointText() const { return QString::fromStdString(Endpoint()); }
  std::filesystem::path UpdateFile() const { return ctFolder / "new-build.bin"; }
  TqorDispatcherServer& Server() { return *ccServer; }
  std::vector<TqorDispatcherRequest> Requests() const;

 private:
  std::filesystem::path ctFolder;
  QTemporaryDir ccTempDir;
  mutable std::mutex ccLock;
  std::vector<TqorDispatcherRequest> ccRequests;
  std::unique_ptr<TqorDispatcherServer> ccServer;
};

// An HTTPS server on an ephemeral loopback port (certificate of the trusted
// test CA) that answers every POST with what pcAnswer returns for its body.
class TqorScriptedServer {
 public:
  explicit TqorScriptedServer(std::function<TqorSoapAnswer(const std::string& ptRequestBody)> pcAnswer);
  ~TqorScriptedServer();
  TqorScriptedServer(const TqorScriptedServer&) = delete;
  TqorScriptedServer& operator=(const TqorScriptedServer&) = delete;

  QString Endpoint() const;

 private:
  struct TqorImpl;
  std::unique_ptr<TqorImpl> ccImpl;
};

// A loopback TCP port that accepts connections (the kernel completes them)
// and never sends a byte.
class TqorSilentListener {
 public:
  TqorSilentListener();
  ~TqorSilentListener();
  TqorSilentListener(const TqorSilentListener&) = delete;
  TqorSilentListener& operator=(const TqorSilentListener&) = delete;
  int Port() const { return clPort; }

 private:
  int clSocket = -1;
  int clPort = 0;
};

// A SOAP client as the program prepares one (account, time-outs), trusting
// the test CA, posting to ptEndpoint.
std::shared_ptr<TqorSoapClient> TestClient(const QString& ptEndpoint);

