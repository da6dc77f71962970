#include "qorRDPTunnelServerClient.h"

#include "qorCodePage.h"
#include "qorProtocolCommand.h"

#include <QTime>

TqorRDPStarterClient::TqorRDPStarterClient(QObject* AOwner) : TqorTunnelClient(AOwner) {
  ccTimerTerminate.setInterval(100);
  ccTimerTerminate.setSingleShot(true);
  QObject::connect(&ccTimerTerminate, &QTimer::timeout, [this] {
    if (OnTerminate) OnTerminate(*this);
  });
}

TqorRDPStarterClient::~TqorRDPStarterClient() { ccTimerTerminate.stop(); }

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
  lCommand->SetTimeout(15);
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
  lCommand->SetTimeout(15);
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
  lCommand->SetTimeout(15);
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
  Progress("Anmeldung bei Server");
  if (!RegisterAtServer()) {
    Fail(sfRegistrationRefused, QStringLiteral("Die Anmeldung am Server wurde abgelehnt."));
    return;
  }
  Progress("Tunnel wird geöffnen");
  clTunnelSourcePort = FindFreePort(11000, 11300);
  if (clTunnelSourcePort < 0) {
    Fail(sfNoFreePort, QStringLiteral("Es ist kein freier lokaler Port zwischen 11000 und 11299 verfügbar."));
    return;
  }
  try {
    OpenTunnel(clTunnelSourcePort, clTunnelDestPort, tmNone, ctTunnelHost);
  } catch (const std::exception& e) {
    Fail(sfTunnelFailed, QStringLiteral("Der Tunnel konnte nicht geöffnet werden: ") + QString::fromUtf8(e.what()));
    return;
  }
  Progress("Sitzung wird gestartet");
  StartSession();
  Progress("Sitzung startet");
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
    default:
      TqorTunnelClient::ProtocolCommand(Sender, pcCommand, peEventState);
  }
}
