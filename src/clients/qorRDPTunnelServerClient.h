#pragma once
// The session starter: finds the user's server through its owner, connects
// and verifies it, registers the user (command 10), opens the local port
// forward for the remote desktop and tells the owner to start the session;
// answers the server's check-alive (30) and terminate (32) requests, and
// moves documents both ways (31, 33-37, in qorRDPDocuments.cpp).
//
// Threads: first calls of the server's requests run on the SSH receiving
// thread (check-alive and terminate are answered there, documents received
// and files supplied there); second calls, the connect sequence, the
// terminate timer and the silence watch run on the GUI thread; SendDocument
// and ReadScannerProfiles run on the caller's (GUI) thread.

#include "qorBaseTunnelServerClient.h"
#include "qorDocumentTransfers.h"
#include "qorProtocolCommands.h"

#include <QByteArray>
#include <QIODevice>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

enum TqorRDPMode : std::uint8_t { rmSession = 0, rmProgram = 1 };

// Why a connect sequence stopped instead of starting the session.
enum TqorSessionFailure : std::uint8_t {
  sfRegistrationRefused,
  sfNoFreePort,
  sfTunnelFailed,
  sfChallengeFailed,
  sfServerKeyChanged,  // on a reconnect: someone else may pose as the server
};

class TqorRDPStarterClient;
using TqorQueryDispatcherEvent =
    std::function<void(TqorRDPStarterClient& Sender, const QString& ptMail, QString& ptHost, int& plPort)>;
using TqorOnProgressMessage = std::function<void(TqorRDPStarterClient& Sender, const QString& ptMessage)>;
using TqorStarterNotifyEvent = std::function<void(TqorRDPStarterClient& Sender)>;
using TqorSessionFailedEvent =
    std::function<void(TqorRDPStarterClient& Sender, TqorSessionFailure peReason, const QString& ptMessage)>;
// A document from the server (read pcStream, positioned at its start), or a
// file the server wants (write it into the empty pcStream). The stream is in
// memory while small and a temporary file beyond a few MB (TqorSpoolDevice),
// and belongs to the transfer: a handler copies what it keeps. peEventState:
// see the protocol client's event states.
using TqorFileReceivedEvent = std::function<void(TqorRDPStarterClient& Sender, const QString& ptFileInfo,
                                                 QIODevice& pcStream, TqorEventState& peEventState)>;
using TqorScannerProfilesEvent = std::function<void(TqorRDPStarterClient& Sender, const QStringList& pcList)>;
using TqorOpenURLEvent = std::function<void(TqorRDPStarterClient& Sender, const QString& ptURL)>;
using TqorRequestFileNameEvent =
    std::function<void(TqorRDPStarterClient& Sender, TqorFileRequestType peType, const QString& ptFilter,
                       const QString& ptDefault, QString& ptFileName, bool& pbCancel)>;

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
  // Uploads the whole stream (command 31, one chunk per command, each
  // answered). False when not connected, when the stream cannot be read or
  // is 2 GiB or more, or when the server refused or did not answer a chunk:
  // the caller then keeps its document. An empty stream sends nothing.
  bool SendDocument(const QString& ptFileInfo, QIODevice& pcStream);
  bool SendDocument(const QString& ptFileInfo, const QByteArray& pcData);
  bool ReadScannerProfiles();

  // Seconds the client's requests wait for their answer (15).
  int RequestTimeout() const { return clRequestTimeout; }
  void SetRequestTimeout(int plSeconds) { clRequestTimeout = plSeconds; }
  // Seconds without a chunk or request after which a transfer is dropped (30).
  int TransferTimeout() const { return clTransferTimeout; }
  void SetTransferTimeout(int plSeconds) { clTransferTimeout = plSeconds; }
  int TransferCount() { return ccTransfers.Count(); }
  // Documents moving at once (4) and the bytes they may hold together
  // (512 MiB); a server's push or pull beyond them is refused.
  void SetTransferLimits(int plMaxRunning, qint64 plMaxHeldBytes) {
    ccTransfers.SetLimits(plMaxRunning, plMaxHeldBytes);
  }
  // A server that has sent nothing for plQuietSeconds is asked whether it is
  // alive; no sign of life within plAnswerSeconds counts as a lost
  // connection. 60 and 15; 0 switches the watch off.
  void SetSilenceWatch(int plQuietSeconds, int plAnswerSeconds);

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
  TqorFileReceivedEvent OnFileReceived;
  TqorFileReceivedEvent OnFileLoad;
  TqorScannerProfilesEvent OnScannerProfilesReceived;
  TqorOpenURLEvent OnOpenURL;
  TqorRequestFileNameEvent OnRequestFileName;

 protected:
  void ProtocolConnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState) override;
  void ProtocolCommand(TqorBaseProtocolClient& Sender, const TqorCommandPtr& pcCommand,
                       TqorEventState& peEventState) override;
  void ServerKeyChanged(const QString& ptWhy) override { Fail(sfServerKeyChanged, ptWhy); }

 private:
  void Progress(const char* ptMessage);
  void Fail(TqorSessionFailure peReason, const QString& ptMessage);
  // The tunnel on the first free local port from 11000; false after Fail.
  bool OpenSessionTunnel();
  void LogTimed(const char* ptText);
  void WatchSilence();
  // Document commands from the server (qorRDPDocuments.cpp).
  void ReceiveDocument(const TqorCommandPtr& pcCommand, TqorEventState& peEventState);
  void DeliverDocument(const TqorCommandPtr& pcCommand);
  void SupplyFile(const TqorCommandPtr& pcCommand, TqorEventState& peEventState);
  // A new transfer within the transfer caps, plBytes reserved for it; null,
  // with a log line, beyond them.
  TqorDocumentTransferPtr CreateTransfer(qint64 plBytes);
  // False, with a log line, when plBytes do not fit the byte cap beside
  // what the other transfers hold.
  bool ReserveTransfer(TqorDocumentTransfer& pcTransfer, qint64 plBytes);
  void AnswerOpenURL(const TqorCommandPtr& pcCommand);
  void AnswerFileName(const TqorCommandPtr& pcCommand, TqorFileRequestType peType);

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
  int clRequestTimeout = 15;
  int clTransferTimeout = 30;
  TqorDocumentTransferList ccTransfers;
  // Silence watch (GUI thread, except the stamp written by the receiving
  // thread).
  QTimer ccTimerSilence;
  int clQuietSeconds = 60;
  int clAnswerSeconds = 15;
  std::int64_t clProbeSentMs = 0;  // 0: no check-alive of ours outstanding
};
