#include "qorRDPTunnelServerClient.h"

#include "qorCodePage.h"
#include "qorProtocolCommand.h"
#include "qorSocket.h"

#include <QTime>

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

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

void TqorRDPStarterClient::ChannelAsyncReceive() {
  clLastReceivedMs = NowMs();
  TqorTunnelClient::ChannelAsyncReceive();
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
    if (clLastReceivedMs.load() >= clProbeSentMs) {
      clProbeSentMs = 0;
    } else if (lNow - clProbeSentMs >= clAnswerSeconds * 1000LL) {
      clProbeSentMs = 0;
      clLastReceivedMs = lNow;
      LogDebug("Server antwortet nicht mehr: Verbindung wird getrennt");
      Protocol().ClientDisconnect();
    }
    return;
  }
  if (lNow - clLastReceivedMs.load() < clQuietSeconds * 1000LL) return;
  auto lCommand = std::make_shared<TqorProtocolCommand>(30);
  lCommand->SetTimeout(-1);  // the answer is waited for by the next ticks, not here
  clProbeSentMs = lNow;
  LogTimed(" Send Check ALive");
  Send(lCommand);
}

void TqorRDPStarterClient::LogTimed(const char* ptText) {
  if (Debug()) LogDebug(TextToAnsi(QTime::currentTime().toString(QStringLiteral("hh:mm:ss:zzz"))) + ptText);
}

void TqorRDPStarterClient::Progress(const char* ptMessage) {
  if (OnProgressMessage) OnProgressMessage(*this, QString::fromUtf8(ptMessage));
}

void TqorRDPStarterClient::Fail(TqorSessionFailure peReason, const QString& ptMessage) {
  if (Debug()) LogDebug(TextToAnsi(ptMessage));
  Disconnect();
  if (OnSessionFailed) OnSessionFailed(*this, peReason, ptMessage);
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
  if (Host().isEmpty()) QueryDispatcher(ctMail);
  if (Host().isEmpty()) return false;
  Progress("Verbinde mit Server");
  return TqorTunnelClient::Connect(plTimeout);
}

bool TqorRDPStarterClient::RegisterAtServer() {
  ctSessionID = QString::fromLatin1(ctFixedSessionID);
  auto lCommand = std::make_shared<TqorProtocolCommand>(10);
  lCommand->Add<TqorProtocolStringParam>(TextToAnsi(ctMail));
  lCommand->Add<TqorProtocolStringParam>(TextToAnsi(ctPasswd));
  lCommand->Add<TqorProtocolStringParam>(TextToAnsi(ctSessionID));
  lCommand->SetTimeout(clRequestTimeout);
  LogTimed(" Start register");
  if (!Send(lCommand)) return false;
  auto* lRegistered = lCommand->ParamAs<TqorProtocolBooleanParam>(0);
  if (lRegistered == nullptr || !lRegistered->Value()) return false;
  auto* lHost = lCommand->ParamAs<TqorProtocolStringParam>(1);
  auto* lPort = lCommand->ParamAs<TqorProtocolIntegerParam>(2);
  auto* lMode = lCommand->ParamAs<TqorProtocolByteParam>(3);
  auto* lLogin = lCommand->ParamAs<TqorProtocolStringParam>(4);
  auto* lStart = lCommand->ParamAs<TqorProtocolStringParam>(5);
  // A "yes" without its tunnel data is no registration we can start from.
  if (!lHost || !lPort || !lMode || !lLogin || !lStart) return false;
  ctTunnelHost = AnsiToText(lHost->Value());
  clTunnelDestPort = lPort->Value();
  ceMode = static_cast<TqorRDPMode>(lMode->Value() & 0xFF);
  ctLogin = AnsiToText(lLogin->Value());
  ctStartCommand = AnsiToText(lStart->Value());
  LogTimed(" Registered");
  return true;
}

bool TqorRDPStarterClient::CheckAlive() {
  auto lCommand = std::make_shared<TqorProtocolCommand>(30);
  lCommand->SetTimeout(clRequestTimeout);
  LogTimed(" Send Check ALive");
  if (!Send(lCommand)) return false;
  LogTimed(" Sent Check ALive");
  auto* lAlive = lCommand->ParamAs<TqorProtocolBooleanParam>(0);
  const bool lResult = lAlive != nullptr && lAlive->Value();
  if (lResult && Debug()) LogDebug("App is alive");
  LogTimed(" Answer received Check ALive");
  return lResult;
}

bool TqorRDPStarterClient::RequestTerminate() {
  auto lCommand = std::make_shared<TqorProtocolCommand>(32);
  lCommand->SetTimeout(clRequestTimeout);
  if (!Send(lCommand)) return false;
  auto* lAnswer = lCommand->ParamAs<TqorProtocolBooleanParam>(0);
  return lAnswer != nullptr && lAnswer->Value();
}

void TqorRDPStarterClient::StartSession() {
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
  clLastReceivedMs = NowMs();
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
  int lFrom = clFirstPort;
  while (true) {
    clTunnelSourcePort = FindFreePort(lFrom, clEndPort);
    if (clTunnelSourcePort < 0) {
      Fail(sfNoFreePort, QStringLiteral("Es ist kein freier lokaler Port zwischen 11000 und 11299 verfügbar."));
      return false;
    }
    try {
      OpenTunnel(clTunnelSourcePort, clTunnelDestPort, tmNone, ctTunnelHost);
      return true;
    } catch (const std::exception& e) {
      CloseTunnel(clTunnelSourcePort);
      // Nothing answered on the port, yet it cannot be listened on: another
      // program holds it (or took it just now, as a second client starting
      // at the same time does). The next free port serves as well.
      if (CanListenOnLoopback(clTunnelSourcePort)) {
        Fail(sfTunnelFailed, QStringLiteral("Der Tunnel konnte nicht geöffnet werden: ") + QString::fromUtf8(e.what()));
        return false;
      }
      lFrom = clTunnelSourcePort + 1;
    }
  }
}

void TqorRDPStarterClient::ProtocolCommand(TqorBaseProtocolClient& Sender, const TqorCommandPtr& pcCommand,
                                           TqorEventState& peEventState) {
  switch (pcCommand->Command()) {
    case 30:
      if (peEventState != iesThreaded) return;
      LogTimed(" Received Check ALive");
      pcCommand->ClearParams();
      pcCommand->Add<TqorProtocolBooleanParam>(true);
      SendAnswer(pcCommand);
      LogTimed(" Answered Check ALive");
      return;
    case 32:
      if (peEventState == iesThreaded) {
        pcCommand->ClearParams();
        pcCommand->Add<TqorProtocolBooleanParam>(true);
        SendAnswer(pcCommand);
        Protocol().WaitForSent(5);
        peEventState = iesAquireSync;
      } else if (peEventState == iesSynced) {
        ccTimerTerminate.start();
      }
      return;
    case 31:
      if (peEventState == iesThreaded) {
        ReceiveDocument(pcCommand, peEventState);
      } else if (peEventState == iesSynced) {
        DeliverDocument(pcCommand);
      }
      return;
    case 37:
      if (peEventState == iesThreaded) {
        // No second call: what the owner's handler asks for is ignored.
        TqorEventState lState = peEventState;
        SupplyFile(pcCommand, lState);
      }
      return;
    case 34:
    case 35:
    case 36:
      if (peEventState == iesThreaded) {
        peEventState = iesAquireSync;
      } else if (peEventState == iesSynced) {
        if (pcCommand->Command() == 34) {
          AnswerOpenURL(pcCommand);
        } else {
          AnswerFileName(pcCommand, pcCommand->Command() == 35 ? ifrLoad : ifrSave);
        }
      }
      return;
    default:
      TqorTunnelClient::ProtocolCommand(Sender, pcCommand, peEventState);
  }
}
