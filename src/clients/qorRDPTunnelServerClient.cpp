#include "qorRDPTunnelServerClient.h"

#include "qorCodePage.h"
#include "qorProtocolCommand.h"
#include "qorSocket.h"

#include <QTime>

TqorRDPStarterClient::TqorRDPStarterClient(QObject* AOwner)
    : TqorTunnelClient(AOwner), ccTransfers(ccProtocol->TimeoutList()) {
  ccTimerTerminate.setInterval(100);
  ccTimerTerminate.setSingleShot(true);
  QObject::connect(&ccTimerTerminate, &QTimer::timeout, [this] {
    if (OnTerminate) OnTerminate(*this);
  });
  ccTimerSilence.setInterval(1000);
  QObject::connect(&ccTimerSilence, &QTimer::timeout, [this] { WatchSilence(); });
  ccTimerSilence.start();
}

TqorRDPStarterClient::~TqorRDPStarterClient() {
  ccTimerTerminate.stop();
  ccTimerSilence.stop();
}

void TqorRDPStarterClient::SetSilenceWatch(int plQuietSeconds, int plAnswerSeconds) {
  clQuietSeconds = plQuietSeconds;
  clAnswerSeconds = plAnswerSeconds;
  clProbeSentMs = 0;
}

// libssh notices a dead peer only when TCP does, which may be never while
// the connection stays up: a server that went quiet is asked whether it is
// alive, without waiting on this thread; anything arriving from it counts as
// the answer.
void TqorRDPStarterClient::WatchSilence() {
  if (clQuietSeconds <= 0 || !Active()) {
    clProbeSentMs = 0;
    return;
  }
  const std::int64_t lNow = NowMs();
  if (clProbeSentMs != 0) {
    if (LastReceivedMs() >= clProbeSentMs) {
      clProbeSentMs = 0;
    } else if (lNow - clProbeSentMs >= clAnswerSeconds * 1000LL) {
      clProbeSentMs = 0;
      SetLastReceivedMs(lNow);
      LogDebug("Server antwortet nicht mehr: Verbindung wird getrennt");
      Protocol().ClientDisconnect();
    }
    return;
  }
  if (lNow - LastReceivedMs() < clQuietSeconds * 1000LL) return;
  TqorCommandPtr lCommand = MakeCommand(ciCheckAlive);
  lCommand->SetTimeout(-1);  // the answer is waited for by the next ticks, not here
  clProbeSentMs = lNow;
  LogTimed(" Send Check ALive");
  Send(lCommand);
}

void TqorRDPStarterClient::LogTimed(const char* ptText) {
  if (Debug()) LogDebug(TextToAnsi(QTime::currentTime().toString(QStringLiteral("hh:mm:ss:zzz"))) + ptText);
}

void TqorRDPStarterClient::Progress(const char* ptMessage) {
  if (ConnectCancelled()) return;  // the owner ended the login: it hears nothing more
  if (OnProgressMessage) OnProgressMessage(*this, QString::fromUtf8(ptMessage));
}

void TqorRDPStarterClient::Fail(TqorSessionFailure peReason, const QString& ptMessage) {
  if (Debug()) LogDebug(TextToAnsi(ptMessage));
  // A sequence whose owner disconnected meanwhile failed because of that.
  const bool lStopped = !Protocol().WantActive() || ConnectCancelled();
  Disconnect();
  if (!lStopped && OnSessionFailed) OnSessionFailed(*this, peReason, ptMessage);
}

void TqorRDPStarterClient::QueryDispatcher(const QString& ptMail) {
  QString lHost;
  int lPort = 0;
  if (OnQueryDispatcher) OnQueryDispatcher(*this, ptMail, lHost, lPort);
  SetHost(lHost);
  SetPort(lPort);
}

void TqorRDPStarterClient::CheckConnect() {
  if (Host().isEmpty()) QueryDispatcher(ctMail);
  TqorTunnelClient::CheckConnect();
}

bool TqorRDPStarterClient::Connect(int plTimeout) {
  cbConnectCancelled = false;
  if (Host().isEmpty()) {
    // The owner's dispatcher query may serve events, and one of them may
    // end the login (Disconnect) before it has begun.
    cbConnecting = true;
    QueryDispatcher(ctMail);
    cbConnecting = false;
    if (cbConnectCancelled) {
      ctLastError = QString::fromUtf8(ctConnectCancelled);
      return false;
    }
  }
  if (Host().isEmpty()) return false;
  Progress("Verbinde mit Server");
  return TqorTunnelClient::Connect(plTimeout);
}

bool TqorRDPStarterClient::RegisterAtServer() {
  ctSessionID = QString::fromLatin1(ctFixedSessionID);
  TqorCommandPtr lCommand = MakeRegisterCommand({TextToAnsi(ctMail), TextToAnsi(ctPasswd), TextToAnsi(ctSessionID)});
  lCommand->SetTimeout(clRequestTimeout);
  LogTimed(" Start register");
  if (!Send(lCommand)) return false;
  const std::optional<TqorRegisterAnswer> lAnswer = ReadRegisterAnswer(*lCommand);
  if (!lAnswer) return false;
  ctTunnelHost = AnsiToText(lAnswer->ctTunnelHost);
  clTunnelDestPort = lAnswer->clTunnelPort;
  ceMode = static_cast<TqorRDPMode>(lAnswer->coMode);
  ctLogin = AnsiToText(lAnswer->ctLogin);
  ctStartCommand = AnsiToText(lAnswer->ctStartCommand);
  LogTimed(" Registered");
  return true;
}

bool TqorRDPStarterClient::CheckAlive() {
  TqorCommandPtr lCommand = MakeCommand(ciCheckAlive);
  lCommand->SetTimeout(clRequestTimeout);
  LogTimed(" Send Check ALive");
  if (!Send(lCommand)) return false;
  LogTimed(" Sent Check ALive");
  const bool lResult = ReadBooleanAnswer(*lCommand).value_or(false);
  if (lResult && Debug()) LogDebug("App is alive");
  LogTimed(" Answer received Check ALive");
  return lResult;
}

bool TqorRDPStarterClient::RequestTerminate() {
  TqorCommandPtr lCommand = MakeCommand(ciTerminate);
  lCommand->SetTimeout(clRequestTimeout);
  if (!Send(lCommand)) return false;
  return ReadBooleanAnswer(*lCommand).value_or(false);
}

void TqorRDPStarterClient::StartSession() {
  if (!Protocol().WantActive() || ConnectCancelled()) return;
  if (OnStartSession) OnStartSession(*this);
}

void TqorRDPStarterClient::ProtocolConnect(TqorBaseProtocolClient& Sender, TqorEventState& peEventState) {
  try {
    TqorTunnelClient::ProtocolConnect(Sender, peEventState);
  } catch (const std::exception& e) {
    if (OnSessionFailed) OnSessionFailed(*this, sfChallengeFailed, QString::fromUtf8(e.what()));
    throw;
  }
  if (peEventState != iesSynced) return;
  SetLastReceivedMs(NowMs());
  clProbeSentMs = 0;
  Progress("Anmeldung bei Server");
  if (!RegisterAtServer()) {
    Fail(sfRegistrationRefused, QStringLiteral("Die Anmeldung am Server wurde abgelehnt."));
    return;
  }
  Progress("Tunnel wird geöffnen");
  if (!OpenSessionTunnel()) return;
  Progress("Sitzung wird gestartet");
  StartSession();
  Progress("Sitzung startet");
}

bool TqorRDPStarterClient::OpenSessionTunnel() {
  constexpr int clFirstPort = 11000;
  constexpr int clEndPort = 11300;
  // A port is tried by listening on it, not by connecting to it: on a shared
  // host most ports of the range are other users' tunnels, and a connect to
  // one makes that client open a forward through its server for nothing (N
  // clients starting together made N^2 of them). Listening is also what the
  // tunnel needs, so the test cannot disagree with it. After a lost
  // connection the remote desktop goes on dialling the port it had: that one
  // first, as long as nobody else took it meanwhile.
  const int lPrevious =
      clTunnelSourcePort >= clFirstPort && clTunnelSourcePort < clEndPort ? clTunnelSourcePort : 0;
  for (int i = lPrevious != 0 ? -1 : 0; i < clEndPort - clFirstPort; ++i) {
    const int lPort = i < 0 ? lPrevious : clFirstPort + i;
    if ((i >= 0 && lPort == lPrevious) || !CanListenOnLoopback(lPort)) continue;
    clTunnelSourcePort = lPort;
    try {
      OpenTunnel(clTunnelSourcePort, clTunnelDestPort, tmNone, ctTunnelHost);
      return true;
    } catch (const std::exception& e) {
      CloseTunnel(clTunnelSourcePort);
      // Free a moment ago, yet it cannot be listened on: another program
      // (or another user's client starting at the same time) took it just
      // now, and the next free port serves as well. Otherwise the failure is
      // not the port's.
      if (CanListenOnLoopback(clTunnelSourcePort)) {
        Fail(sfTunnelFailed, QStringLiteral("Der Tunnel konnte nicht geöffnet werden: ") + QString::fromUtf8(e.what()));
        return false;
      }
    }
  }
  clTunnelSourcePort = -1;
  Fail(sfNoFreePort, QStringLiteral("Es ist kein freier lokaler Port zwischen 11000 und 11299 verfügbar."));
  return false;
}

void TqorRDPStarterClient::ProtocolCommand(TqorBaseProtocolClient& Sender, const TqorCommandPtr& pcCommand,
                                           TqorEventState& peEventState) {
  switch (pcCommand->Command()) {
    case ciCheckAlive:
      if (peEventState != iesThreaded) return;
      LogTimed(" Received Check ALive");
      SetBooleanAnswer(*pcCommand, true);
      SendAnswer(pcCommand);
      LogTimed(" Answered Check ALive");
      return;
    case ciTerminate:
      if (peEventState == iesThreaded) {
        SetBooleanAnswer(*pcCommand, true);
        SendAnswer(pcCommand);
        Protocol().WaitForSent(5);
        peEventState = iesAquireSync;
      } else if (peEventState == iesSynced) {
        ccTimerTerminate.start();
      }
      return;
    case ciDocumentChunk:
      if (peEventState == iesThreaded) {
        ReceiveDocument(pcCommand, peEventState);
      } else if (peEventState == iesSynced) {
        DeliverDocument(pcCommand);
      }
      return;
    case ciLoadFile:
      if (peEventState == iesThreaded) {
        // No second call: what the owner's handler asks for is ignored.
        TqorEventState lState = peEventState;
        SupplyFile(pcCommand, lState);
      }
      return;
    case ciOpenURL:
    case ciLoadFileName:
    case ciSaveFileName:
      if (peEventState == iesThreaded) {
        peEventState = iesAquireSync;
      } else if (peEventState == iesSynced) {
        if (pcCommand->Command() == ciOpenURL) {
          AnswerOpenURL(pcCommand);
        } else {
          AnswerFileName(pcCommand, pcCommand->Command() == ciLoadFileName ? ifrLoad : ifrSave);
        }
      }
      return;
    default:
      TqorTunnelClient::ProtocolCommand(Sender, pcCommand, peEventState);
  }
}
