#pragma once
// The session client that logs in with the fixed account and makes the server
// prove that it is genuine: a random text goes out encoded with a key pair
// only genuine servers hold (command 100), and the server must send back the
// plain text. Connect returns only once the server has passed (or failed).

#include "qorBaseSSHServerClient.h"

// A random password of plLength characters, every character class allowed.
QString CreatePassword(int plLength);

class TqorBaseNXClient : public TqorBaseSSHClient {
 public:
  static constexpr const char* ctAccountName = "4F0A9B3E7C21D58A6E0F3B9C2D7A415E8B0C6F2A9D3E71B5C4A08F6E2D9B3C17";

  explicit TqorBaseNXClient(QObject* AOwner = nullptr);

  bool Connect(int plTimeout) override;
  // Waits, serving the thread's events, until the server passed the
  // challenge (true), or failed it, the connection was given up, the
  // application is shutting down or plTimeout seconds (0: no limit) ran out.
  bool WaitForAuthentication(int plTimeout = 0);

  virtual QString GetClientVersion() const { return QStringLiteral("1.0"); }
  QString ClientVersion() const { return GetClientVersion(); }
  const QString& ServerVersion() const { return ctServerVersion; }
  bool Authenticated() const { return cbServerAuthenticated; }

 protected:
  void ProtocolConnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState) override;

 private:
  bool ServerChallenge();

  QString ctServerVersion = QStringLiteral("1.0");
  bool cbServerAuthenticated = false;
  bool cbChallengeFailed = false;
};
