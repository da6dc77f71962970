#include "qorRemoteSessionHost.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

TqorRemoteSessionHost::TqorRemoteSessionHost(TqorSessionController& pcController, QWidget& pcWindow)
    : ccController(pcController), ccWindow(pcWindow) {
  connect(&ccController, &TqorSessionController::OnSessionStartRequested, this,
          &TqorRemoteSessionHost::StarterStartSession);
  connect(&ccController, &TqorSessionController::OnRemoteDesktopDisconnectRequested, this,
          &TqorRemoteSessionHost::DisconnectRequested);
  connect(&ccTSClient, &TqorRemoteDesktop::OnConnected, this, &TqorRemoteSessionHost::TSClientConnected);
  connect(&ccTSClient, &TqorRemoteDesktop::OnDisconnected, this, &TqorRemoteSessionHost::TSClientDisconnected);
  connect(&ccTSClient, &TqorRemoteDesktop::OnRemoteProgramDisplayed, this,
          &TqorRemoteSessionHost::TSClientRemoteProgramDisplayed);
  connect(&ccTSClient, &TqorRemoteDesktop::OnFatalError, this, &TqorRemoteSessionHost::TSClientFatalError);
  connect(&ccTSClient, &TqorRemoteDesktop::OnAuthenticationWarningDisplayed, this,
          &TqorRemoteSessionHost::TSClientAuthenticationWarningDisplayed);
  connect(&ccTSClient, &TqorRemoteDesktop::OnLog, &ccController, &TqorSessionController::OnLog);
}

void TqorRemoteSessionHost::StarterStartSession(const TqorSessionStart& pcStart) {
  if (ccTSClient.Running()) {
    // Again after a lost connection: the client dials the tunnel's port by
    // itself. Only a tunnel that came back on another port needs a new one.
    if (pcStart.clPort == ccStart.clPort) {
      emit ccController.OnLog(
          QStringLiteral("Tunnel wieder offen auf Port %1; der Remote Desktop verbindet sich neu").arg(pcStart.clPort));
      return;
    }
    emit ccController.OnLog(QStringLiteral("Tunnel jetzt auf Port %1 statt %2; der Remote Desktop startet neu")
                                .arg(pcStart.clPort)
                                .arg(ccStart.clPort));
    ccStart = pcStart;
    cbRestartPending = true;
    ccTSClient.Disconnect();
    return;
  }
  ccStart = pcStart;
  ConnectControl();
}

void TqorRemoteSessionHost::ConnectControl() {
  const TqorSessionStart& p = ccStart;
  ccTSClient.SetServer(p.ctHost);
  ccTSClient.SetEnableCredSspSupport(true);
  ccTSClient.SetRDPPort(p.clPort);
  ccTSClient.SetUserName(p.ctLogin);
  ccTSClient.SetClearTextPassword(p.ctPassword);
  ccTSClient.SetSmartSizing(true);
  const QScreen* lScreen = ccWindow.screen() ? ccWindow.screen() : QGuiApplication::primaryScreen();
  const QRect lVirtual = lScreen ? lScreen->virtualGeometry() : QRect();
  ccTSClient.SetDesktopSize(lVirtual.width(), lVirtual.height(), true);
  ccTSClient.SetRemoteProgramMode(p.ceMode == rmProgram);
  ccTSClient.SetRedirectClipboard(true);
  ccTSClient.SetRedirectPrinters(true);
  ccTSClient.SetRedirectDrives(false);
  ccTSClient.SetFullScreen(true);
  // The client takes its program when it starts, so the program is worked
  // out now rather than when the connection is up.
  if (ccTSClient.RemoteProgramMode()) ccTSClient.ServerStartProgram(RemoteProgramOf(p.ctStartCommand, p.ctSessionID));
  if (!ccTSClient.Connect()) return;  // OnDisconnected has told the controller
  if (!ccTSClient.RemoteProgramMode()) ccWindow.show();
}

void TqorRemoteSessionHost::TSClientConnected() { ccController.RemoteDesktopConnected(); }

void TqorRemoteSessionHost::TSClientDisconnected(int plDiscReason) {
  if (cbRestartPending) {
    cbRestartPending = false;
    ConnectControl();
    return;
  }
  ccController.RemoteDesktopDisconnected(plDiscReason);
}

void TqorRemoteSessionHost::TSClientRemoteProgramDisplayed(bool pbDisplayed) {
  ccController.RemoteProgramDisplayed(pbDisplayed);
}

// The disconnection that follows returns the window to idle.
void TqorRemoteSessionHost::TSClientFatalError(int) {}

void TqorRemoteSessionHost::TSClientAuthenticationWarningDisplayed() { ccTSClient.Disconnect(); }

void TqorRemoteSessionHost::DisconnectRequested() {
  if (ccTSClient.Running()) {
    ccTSClient.Disconnect();
    return;
  }
  // The server ended the session before the remote desktop ran: there is no
  // disconnection to wait for.
  ccController.RemoteDesktopDisconnected(clDiscLocal);
}
