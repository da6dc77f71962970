#pragma once
// The session starter: finds the user's server through its owner, connects
// and verifies it, registers the user (command 10), opens the local port
// forward for the remote desktop and tells the owner to start the session;
// answers the server's check-alive (30) and terminate (32) requests.

#include "qorBaseTunnelServerClient.h"

#include <QTimer>

#include <functional>

enum TqorRDPMode : std::uint8_t { rmSession = 0, rmProgram = 1 };

// Why a connect sequence stopped instead of starting the session.
enum TqorSessionFailure : std::uint8_t { sfRegistrationRefused, sfNoFreePort, sfTunnelFailed, sfChallengeFailed };

class TqorRDPStarterClient;
using TqorQueryDispatcherEvent =
    std::function<void(TqorRDPStarterClient& Sender, const QString& ptMail, QString& ptHost, int& plPort)>;
using TqorOnProgressMessage = std::function<void(TqorRDPStarterClient& Sender, const QString& ptMessage)>;
using TqorStarterNotifyEvent = std::function<void(TqorRDPStarterClient& Sender)>;
using TqorSessionFailedEvent =
    std::function<void(TqorRDPStarterClient& Sender, TqorSessionFailure peReason, const QString& ptMessage)>;

class TqorRDPStarterClient : public TqorTunnelClient {
 public:
  static constexpr const char* ctFixedSessionID = "{5E2D7C10-3F84-4B9A-8C61-0D4E9A7B3F52}";

  explicit TqorRDPStarterClient(QObject* AOwner = nullptr);
  ~TqorRDPStarterClient() override;

  void QueryDispatcher(const QString& ptMail);
  void CheckConnect() override;
  bool Connect(int plTimeout) override;
  bool RegisterAtServer();
  bool CheckAlive();
  bool RequestTerminate();
  void StartSession();

  const QString& Mail() const { return ctMail; }
  void SetMail(const QString& ptValue) { ctMail = ptValue; }
  const QString& Passwd() const { return ctPasswd; }
  void SetPasswd(const QString& ptValue) { ctPasswd = ptValue; }
  const QString& TunnelHost() const { return ctTunnelHost; }
  int TunnelDestPort() const { return clTunnelDestPort; }
  int TunnelSourcePort() const { return clTunnelSourcePort; }
  TqorRDPMode Mode() const { return ceMode; }
  const QString& Login() const { return ctLogin; }
  const QString& StartCommand() const { return ctStartCommand; }
  const QString& SessionID() const { return ctSessionID; }

  TqorQueryDispatcherEvent OnQueryDispatcher;
  TqorStarterNotifyEvent OnStartSession;
  TqorOnProgressMessage OnProgressMessage;
  TqorStarterNotifyEvent OnTerminate;
  // The connect sequence stopped: the owner returns to idle with a message
  // instead of waiting for a session that will not come.
  TqorSessionFailedEvent OnSessionFailed;

 protected:
  void ProtocolConnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState) override;
  void ProtocolCommand(TqorBaseProtocolClient& Sender, const TqorCommandPtr& pcCommand,
                       TqorEventState& peEventState) override;

 private:
  void Progress(const char* ptMessage);
  void Fail(TqorSessionFailure peReason, const QString& ptMessage);
  void LogTimed(const char* ptText);

  QString ctMail;
  QString ctPasswd;
  QString ctTunnelHost;
  int clTunnelDestPort = 0;
  int clTunnelSourcePort = 0;
  TqorRDPMode ceMode = rmSession;
  QString ctLogin;
  QString ctStartCommand;
  QString ctSessionID;
  QTimer ccTimerTerminate;
};
