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
    emit ccController.OnLog(QStringLiteral("Remote Desktop läuft schon; die Sitzung wird nicht noch einmal geöffnet"));
    return;
  }
  ccTSClient.SetServer(pcStart.ctHost);
  ccTSClient.SetEnableCredSspSupport(true);
  ccTSClient.SetRDPPort(pcStart.clPort);
  ccTSClient.SetUserName(pcStart.ctLogin);
  ccTSClient.SetClearTextPassword(pcStart.ctPassword);
  ccTSClient.SetSmartSizing(true);
  const QScreen* lScreen = ccWindow.screen() ? ccWindow.screen() : QGuiApplication::primaryScreen();
  const QRect lVirtual = lScreen ? lScreen->virtualGeometry() : QRect();
  ccTSClient.SetDesktopSize(lVirtual.width(), lVirtual.height(), true);
  ccTSClient.SetRemoteProgramMode(pcStart.ceMode == rmProgram);
  ccTSClient.SetRedirectClipboard(true);
  ccTSClient.SetRedirectPrinters(true);
  ccTSClient.SetRedirectDrives(false);
  ccTSClient.SetFullScreen(true);
  // The client takes its program when it starts, so the program is worked
  // out now rather than when the connection is up.
  if (ccTSClient.RemoteProgramMode()) {
    ccTSClient.ServerStartProgram(RemoteProgramOf(pcStart.ctStartCommand, pcStart.ctSessionID));
  }
  if (!ccTSClient.Connect()) return;  // OnDisconnected has told the controller
  if (!ccTSClient.RemoteProgramMode()) ccWindow.show();
}

void TqorRemoteSessionHost::TSClientConnected() { ccController.RemoteDesktopConnected(); }

void TqorRemoteSessionHost::TSClientDisconnected(int plDiscReason) {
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
