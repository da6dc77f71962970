#include "qorSessionController.h"

#include "qorAppData.h"
#include "qorHandOver.h"
#include "qorServiceError.h"
#include "qorServingWait.h"
#include "qorUpdateCheck.h"

#include <QRegularExpression>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

namespace {

const QString ctSettingsGroup = QStringLiteral("LastLogin");
const QString ctSettingsUser = QStringLiteral("User");
const QString ctFallbackVersion = QStringLiteral("1.0.0.0");

const QString ctServerReady = QStringLiteral("Server ist bereit");
const QString ctServerNotReady = QStringLiteral("Server ist nicht bereit");
const QString ctSearchingServer = QStringLiteral("Suche Server...");
const QString ctSessionOpen = QStringLiteral("Sitzung ist geöffnet");
const QString ctRestoring = QStringLiteral("Verbindung wird wiederhergestellt");
const QString ctSessionEnded = QStringLiteral("Sitzung beendet");
const QString ctWaitingForEnd = QStringLiteral("Warten auf Sitzungsende");
const QString ctLoginCancelled = QStringLiteral("Anmeldung abgebrochen");
const QString ctLoginCaption = QStringLiteral("Anmeldung");
const QString ctUpdateCaption = QStringLiteral("Programmupdate");
const QString ctBadCredentials = QStringLiteral("Der angegebene Benutzername oder das Kennwort sind falsch.");
const QString ctNoServerKnown = QStringLiteral("Für diese Anmeldung ist kein Server bekannt.");
const QString ctProgramRefused = QStringLiteral("Das Programm konnte auf dem Server nicht gestartet werden.");

// The starter's own text carries a typo that the user should not see.
QString Mended(const QString& ptMessage) {
  if (ptMessage == QStringLiteral("Tunnel wird geöffnen")) return QStringLiteral("Tunnel wird geöffnet");
  return ptMessage;
}

}  // namespace

QString KnownHostsFileFor(const QSettings& pcSettings) {
  const QFileInfo lSettings(pcSettings.fileName());
  return lSettings.absolutePath() + u'/' + lSettings.completeBaseName() + QStringLiteral("/known_hosts");
}

TqorSessionController::TqorSessionController(QSettings& pcSettings, TqorServiceFactory pcServiceFactory,
                                             QObject* pcParent)
    : QObject(pcParent),
      ccSettings(pcSettings),
      chServiceFactory(std::move(pcServiceFactory)),
      ccStarter(std::make_unique<TqorRDPStarterClient>()),
      ctProgramFile(AppData().ModuleFileName()),
      ctLocalVersion(LocalVersion()) {
  ccUpdate = std::make_unique<TqorSelfUpdate>(chServiceFactory, ctProgramFile, ctLocalVersion);
  ccStarter->SetKnownHostsFile(KnownHostsFileFor(ccSettings));
  ccRetryTimer.setSingleShot(true);
  ccRetryTimer.setInterval(5000);
  connect(&ccRetryTimer, &QTimer::timeout, this, &TqorSessionController::RetryLogin);
  ccUploadTimer.setInterval(60000);
  connect(&ccUploadTimer, &QTimer::timeout, this, &TqorSessionController::OnScannerUploadDue);
  connect(ccUpdate.get(), &TqorSelfUpdate::OnUpdateAvailable, this, &TqorSessionController::UpdateAvailable);
  connect(ccUpdate.get(), &TqorSelfUpdate::OnProgress, this, &TqorSessionController::OnUpdateProgress);
  connect(ccUpdate.get(), &TqorSelfUpdate::OnInstalled, this, &TqorSessionController::UpdateInstalled);
  connect(ccUpdate.get(), &TqorSelfUpdate::OnFailed, this, &TqorSessionController::UpdateFailed);
  connect(ccUpdate.get(), &TqorSelfUpdate::OnLog, this, &TqorSessionController::OnLog);
  WireStarter();
}

TqorSessionController::~TqorSessionController() {
  ccRetryTimer.stop();
  ccUploadTimer.stop();
  // A probe still running may hand its event over until the starter is gone
  // (it is freed before this object's QObject part, which drops what was
  // posted to it).
  ccStarter->Disconnect();
}

void TqorSessionController::SetProgramFile(const QString& ptPath) {
  ctProgramFile = ptPath;
  ccUpdate->SetProgramFile(ptPath);
}

void TqorSessionController::SetLocalVersion(const QString& ptVersion) {
  ctLocalVersion = ptVersion;
  ccUpdate->SetLocalVersion(ptVersion);
}

void TqorSessionController::SetRetryIntervalMs(int plMs) { ccRetryTimer.setInterval(plMs); }

// Every starter event reaches the controller on its own thread. Those raised
// there already are handled in place, so that the progress texts of one
// login keep their order with the rest of its handling.
template <class TFn>
void TqorSessionController::OnOwnThread(TFn pcFn) {
  if (QThread::currentThread() == thread()) {
    pcFn();
    return;
  }
  HandOverRelease(this);
  QMetaObject::invokeMethod(
      this,
      [this, lFn = std::move(pcFn)] {
        HandOverAcquire(this);
        lFn();
      },
      Qt::QueuedConnection);
}

void TqorSessionController::WireStarter() {
  TqorRDPStarterClient& s = *ccStarter;
  s.SetPort(0);
  s.SetAutoReconnect(true);
  s.OnQueryDispatcher = [this](TqorRDPStarterClient&, const QString& m, QString& h, int& p) {
    QueryDispatcher(m, h, p);
  };
  s.OnProgressMessage = [this](TqorRDPStarterClient&, const QString& m) {
    OnOwnThread([this, m] { StarterProgressMessage(m); });
  };
  s.OnServerAvailableChanged = [this](TqorBaseSSHClient&) {
    OnOwnThread([this] { StarterServerAvailableChanged(); });
  };
  s.OnStartSession = [this](TqorRDPStarterClient&) { OnOwnThread([this] { StarterStartSession(); }); };
  s.OnTunnelRefused = [this](const QString& ptWhy) { emit OnLog(ptWhy); };
  s.OnTerminate = [this](TqorRDPStarterClient&) { OnOwnThread([this] { StarterTerminate(); }); };
  s.OnSessionFailed = [this](TqorRDPStarterClient&, TqorSessionFailure r, const QString& m) {
    OnOwnThread([this, r, m] { StarterSessionFailed(r, m); });
  };
  s.OnDisconnect = [this](TqorBaseProtocolClient&, TqorEventState& e) {
    if (e == iesThreaded) {
      e = iesAquireSync;
    } else if (e == iesSynced) {
      StarterDisconnected();
    }
  };
}

// --- state and the enabling rules ---

void TqorSessionController::SetState(TqorSessionState peState) {
  if (ceState == peState) return;
  ceState = peState;
  emit OnStateChanged(peState);
}

void TqorSessionController::UpdateControls() {
  TqorControlStates l;
  l.cbLoginEdit = !cbConnected;
  l.cbPasswordEdit = !cbConnected;
  // A cancelled login's Connect may still be returning (it serves events
  // while it waits): no second one on top of it.
  l.cbLoginButton = !cbConnected && !ctPassword.isEmpty() && !ctLogin.isEmpty() && ccStarter->ServerAvailable() &&
                    !cbConnectRunning;
  l.cbCancelsLogin = ceState == ssLoggingIn;
  l.cbCloseButton = !cbConnected || l.cbCancelsLogin;
  HideProgress();
  if (l != ccControls) {
    ccControls = l;
    emit OnControlsChanged(ccControls);
  }
}

void TqorSessionController::ShowProgress(const QString& ptText) {
  ctProgress = ptText;
  cbProgressVisible = true;
  emit OnProgressChanged(ctProgress, true);
}

void TqorSessionController::HideProgress() {
  if (!cbProgressVisible) return;
  cbProgressVisible = false;
  emit OnProgressChanged(ctProgress, false);
}

QString TqorSessionController::VersionText() const {
  static const QRegularExpression ccFourParts(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
  return QStringLiteral("Version ") + (ccFourParts.match(ctLocalVersion).hasMatch() ? ctLocalVersion : ctFallbackVersion);
}

// --- the last login ---

QString TqorSessionController::FormCreate() {
  cbConnected = false;
  SetState(ssIdle);
  ccSettings.beginGroup(ctSettingsGroup);
  ctLogin = ccSettings.value(ctSettingsUser, QString()).toString();
  ccSettings.endGroup();
  // Users edit the file: a login is one line of sensible length.
  if (ctLogin.size() > 254 || ctLogin.contains(u'\n')) ctLogin.clear();
  ccControls = TqorControlStates{};
  ccControls.cbLoginButton = true;  // differs from every computed state: the first pass is emitted
  UpdateControls();
  return ctLogin;
}

void TqorSessionController::SaveLastLogin() {
  ccSettings.beginGroup(ctSettingsGroup);
  ccSettings.setValue(ctSettingsUser, ctLogin);
  ccSettings.endGroup();
  ccSettings.sync();
  if (ccSettings.status() != QSettings::NoError) {
    emit OnLog(QStringLiteral("Die letzte Anmeldung kann nicht gespeichert werden: ") + ccSettings.fileName());
  }
}

// --- the window's actions ---

void TqorSessionController::FormShow() {
  emit OnVersionChanged(VersionText());
  if (ctLogin.isEmpty()) return;
  CheckConnect();
  UpdateControls();
  emit OnPasswordFocusRequested();
  CheckForUpdate();
}

void TqorSessionController::SetLoginText(const QString& ptText) { ctLogin = ptText; }

void TqorSessionController::PasswordChange(const QString& ptText) {
  ctPassword = ptText;
  UpdateControls();
}

void TqorSessionController::LoginExit() {
  if (cbConnected) return;  // the edit is disabled then; a late focus change changes nothing
  CheckForUpdate();
  UpdateControls();
  CheckConnect();
}

// The starter keeps the server it found for a login; another login may be
// served by another server, so a changed login asks the dispatcher again.
void TqorSessionController::CheckConnect() {
  if (ccStarter->Mail() != ctLogin) {
    ccStarter->SetHost(QString());
    ccStarter->SetPort(0);
  }
  ccStarter->SetMail(ctLogin);
  ccStarter->CheckConnect();
}

void TqorSessionController::LoginClick() {
  if (!ccControls.cbLoginButton || cbConnected) return;  // Enter on a disabled button
  BeginLogin();
  SaveLastLogin();
  ConnectStarter();
}

void TqorSessionController::StartLogin() {
  if (cbConnected) return;
  BeginLogin();
  ConnectStarter();
}

void TqorSessionController::BeginLogin() {
  cbConnected = true;
  SetState(ssLoggingIn);
  UpdateControls();
  if (ccStarter->Mail() != ctLogin) {
    ccStarter->SetHost(QString());
    ccStarter->SetPort(0);
  }
  ccStarter->SetMail(ctLogin);
  ccStarter->SetPasswd(ctPassword);
}

void TqorSessionController::ConnectStarter() {
  if (ccStarter->Active() || cbConnectRunning) return;
  const int lAttempt = ++clAttempt;
  cbConnectRunning = true;
  ctDispatcherError.clear();
  const bool lConnected = ccStarter->Connect(clConnectTimeout);
  cbConnectRunning = false;
  // Events served inside Connect may have cancelled this login, ended it
  // with a failure, or begun another one.
  if (lAttempt != clAttempt || ceState != ssLoggingIn) {
    UpdateControls();
    return;
  }
  if (lConnected) return;
  if (ccStarter->LastErrorKind() == skKeyChanged) {
    EndLogin(ccStarter->LastError());  // trying again cannot help, and nothing was sent
    return;
  }
  if (ccStarter->Host().isEmpty() && ctDispatcherError.isEmpty()) {
    EndLogin(ctNoServerKnown);
    return;
  }
  QString lWhy;
  if (!ctDispatcherError.isEmpty()) {
    lWhy = QStringLiteral("Fehler beim Dispatcher: ") + ctDispatcherError;
  } else {
    const QString lError = ccStarter->LastError();
    lWhy = QStringLiteral("Keine Verbindung zum Server %1:%2%3")
               .arg(ccStarter->Host())
               .arg(ccStarter->Port())
               .arg(lError.isEmpty() ? QString() : QStringLiteral(" (") + lError + u')');
  }
  if (ccRetryTimer.interval() <= 0) {
    EndLogin(lWhy);
    return;
  }
  // The server may come back: say why, and try again as a lost connection
  // would be.
  emit OnLog(QStringLiteral("Anmeldung fehlgeschlagen: ") + lWhy);
  ShowProgress(lWhy + QStringLiteral(" – neuer Versuch folgt"));
  ccRetryTimer.start();
}

void TqorSessionController::RetryLogin() {
  if (ceState != ssLoggingIn) return;
  ShowProgress(QStringLiteral("Verbinde mit Server"));
  ConnectStarter();
}

void TqorSessionController::CancelClick() {
  if (ceState == ssLoggingIn) {
    CancelLogin();
    return;
  }
  if (cbConnected) return;  // disabled while a session runs
  SaveLastLogin();
  emit OnCloseRequested();
}

void TqorSessionController::CancelLogin() {
  ++clAttempt;
  ccRetryTimer.stop();
  emit OnLog(QStringLiteral("Anmeldung abgebrochen"));
  ReturnToIdle();
  ShowProgress(ctLoginCancelled);
}

void TqorSessionController::EndLogin(const QString& ptReason) {
  ++clAttempt;
  ccRetryTimer.stop();
  emit OnMessage(ctLoginCaption, ptReason, miError);
  ReturnToIdle();
}

// Back to idle: the window shows itself, the starter lets go of the server
// and probes it anew; the availability text follows from the probe.
void TqorSessionController::ReturnToIdle() {
  ccUploadTimer.stop();
  cbConnected = false;
  SetState(ssIdle);
  ccStarter->Disconnect();
  UpdateControls();
  emit OnShowWindowRequested();
  ctProgress = ctSearchingServer;
  if (cbProbeWhenIdle && !ctLogin.isEmpty()) CheckConnect();
}

// --- the starter's events ---

void TqorSessionController::QueryDispatcher(const QString& ptMail, QString& ptHost, int& plPort) {
  emit OnLog(QStringLiteral("Frage den Dispatcher nach dem Server"));
  try {
    TqorServiceFactory lFactory = chServiceFactory;
    const std::optional<DispatchData> lData =
        RunServingEvents([lFactory, ptMail] { return lFactory()->QueryDispatcher(ptMail); });
    if (!lData || lData->Host.isEmpty()) {
      emit OnLog(QStringLiteral("Der Dispatcher kennt keinen Server für ") + ptMail);
      return;
    }
    ptHost = lData->Host;
    plPort = lData->Port;
    emit OnLog(QStringLiteral("Server: %1:%2").arg(ptHost).arg(plPort));
  } catch (const std::exception& e) {
    ctDispatcherError = QString::fromUtf8(e.what());
    emit OnLog(QStringLiteral("Fehler beim Dispatcher: ") + ctDispatcherError);
  }
}

void TqorSessionController::StarterProgressMessage(const QString& ptMessage) {
  if (ceState != ssLoggingIn) return;
  ShowProgress(Mended(ptMessage));
}

void TqorSessionController::StarterServerAvailableChanged() {
  UpdateControls();
  if (cbConnected) return;
  ShowProgress(ccStarter->ServerAvailable() ? ctServerReady : ctServerNotReady);
}

void TqorSessionController::StarterStartSession() {
  if (!cbConnected) return;
  // Again after a lost connection: the remote desktop is still there.
  if (ceState == ssSessionOpen) ShowProgress(ctSessionOpen);
  TqorSessionStart lStart;
  lStart.ctHost = QStringLiteral("127.0.0.1");
  lStart.clPort = ccStarter->TunnelSourcePort();
  lStart.ctLogin = ccStarter->Login();
  lStart.ctPassword = ccStarter->Passwd();
  lStart.ceMode = ccStarter->Mode();
  lStart.ctStartCommand = ccStarter->StartCommand();
  lStart.ctSessionID = ccStarter->SessionID();
  emit OnSessionStartRequested(lStart);
}

void TqorSessionController::StarterTerminate() {
  ccUploadTimer.stop();
  if (!cbConnected) return;
  cbConnected = false;
  SetState(ssSessionEnding);
  emit OnRemoteDesktopDisconnectRequested();
  emit OnShowWindowRequested();
  ShowProgress(ctWaitingForEnd);
}

// Our own disconnects come after cbConnected went false; what remains is a
// lost connection, which the starter restores by itself. The remote desktop
// keeps dialling the tunnel's port meanwhile.
void TqorSessionController::StarterDisconnected() {
  if (!cbConnected) return;
  emit OnLog(QStringLiteral("Verbindung zum Server getrennt, neuer Versuch folgt"));
  emit OnConnectionLost();
  if (ceState == ssSessionOpen) ShowProgress(ctRestoring);
}

void TqorSessionController::StarterSessionFailed(TqorSessionFailure peReason, const QString& ptMessage) {
  if (ceState == ssLoggingIn) {
    EndLogin(ptMessage);
    return;
  }
  // A session whose server may be an impostor now ends; the user is told why.
  if (peReason == sfServerKeyChanged && cbConnected) {
    emit OnLog(QStringLiteral("Sitzung beendet: ") + ptMessage);
    emit OnMessage(ctLoginCaption, ptMessage, miError);
    emit OnRemoteDesktopDisconnectRequested();
  }
}

// --- the remote desktop's events ---

void TqorSessionController::RemoteDesktopConnected() {
  if (!cbConnected) return;
  SetState(ssSessionOpen);
  ShowProgress(ctSessionOpen);
}

void TqorSessionController::RemoteProgramDisplayed(bool pbDisplayed) {
  if (pbDisplayed) {
    emit OnHideWindowRequested();
    ccUploadTimer.start();
  } else {
    emit OnRemoteDesktopDisconnectRequested();
  }
}

void TqorSessionController::RemoteDesktopDisconnected(int plReason) {
  if (plReason == clDiscBadCredentials) {
    emit OnMessage(ctLoginCaption, ctBadCredentials, miError);
  } else if (plReason == clDiscProgramRefused) {
    emit OnMessage(ctLoginCaption, ctProgramRefused, miError);
  } else {
    ShowProgress(ctSessionEnded);
  }
  ++clAttempt;
  ccRetryTimer.stop();
  ReturnToIdle();
}

// --- self-update ---

void TqorSessionController::CheckForUpdate() {
  if (ccUpdate->Busy()) return;
  ccUpdate->Check(ctLogin);
}

void TqorSessionController::UpdateAvailable(const QString& ptVersion) {
  // The answer comes in the background; a login begun meanwhile is not
  // interrupted by a question (the next check asks again).
  if (cbConnected) {
    emit OnLog(QStringLiteral("Neue Programmversion %1 verfügbar; Frage nach der Sitzung").arg(ptVersion));
    return;
  }
  emit OnUpdateOffered(ptVersion);
}

void TqorSessionController::AcceptUpdate() {
  if (ccUpdate->Busy() || cbConnected) return;
  emit OnUpdateRunning(true);
  ccUpdate->Install(ctLogin);
}

void TqorSessionController::DeclineUpdate() {}

void TqorSessionController::UpdateInstalled() {
  emit OnLog(QStringLiteral("Programmupdate installiert; die neue Version wird gestartet"));
  emit OnUpdateRunning(false);
  if (!StartNewBuild(ctProgramFile)) {
    emit OnMessage(ctUpdateCaption,
                   QStringLiteral("Die neue Programmversion ist installiert, startet aber nicht. Bitte starten Sie "
                                  "das Programm neu."),
                   miWarning);
  }
  emit OnQuitRequested();
}

void TqorSessionController::UpdateFailed(const QString& ptMessage) {
  emit OnLog(QStringLiteral("Programmupdate fehlgeschlagen: ") + ptMessage);
  emit OnUpdateRunning(false);
  emit OnMessage(ctUpdateCaption, ptMessage, miError);
}
