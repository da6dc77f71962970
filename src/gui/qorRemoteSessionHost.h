#pragma once
// The window's side of a remote session: when the controller has the tunnel
// open, the remote desktop control is set up and connected to it; the
// control's events go back to the controller, which decides what the window
// shows. In remote-program mode the control starts the server's program and
// the window hides while the program's window is displayed.
//
// Threads: GUI thread only, like the window and the controller.

#include "qorRemoteDesktop.h"
#include "qorSessionController.h"

#include <QObject>

class QWidget;

class TqorRemoteSessionHost : public QObject {
  Q_OBJECT

 public:
  // Both outlive this object.
  TqorRemoteSessionHost(TqorSessionController& pcController, QWidget& pcWindow);

  TqorRemoteDesktop& Control() { return ccTSClient; }

 private:
  void StarterStartSession(const TqorSessionStart& pcStart);
  void TSClientConnected();
  void TSClientDisconnected(int plDiscReason);
  void TSClientRemoteProgramDisplayed(bool pbDisplayed);
  void TSClientFatalError(int plErrorCode);
  void TSClientAuthenticationWarningDisplayed();
  void DisconnectRequested();
  void ConnectControl();

  TqorSessionController& ccController;  // not owned
  QWidget& ccWindow;                    // not owned
  TqorRemoteDesktop ccTSClient;
  TqorSessionStart ccStart;      // what the running client was started with
  bool cbRestartPending = false;  // the client ends to start again on a new port
};
