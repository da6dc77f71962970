#pragma once
// The remote desktop control: FreeRDP's X11 client (xfreerdp) as a
// supervised child process, driven with the vocabulary of a remote desktop
// control (settings, Connect, Disconnect, a remote program to start) and
// reporting through its events.
//
// The client is started with the settings on its command line and the
// password on its standard input. Its log tells when the session is active;
// its exit status why it ended; its top-level windows (of class "RAIL") when
// a remote program is displayed. It never outlives this object or this
// process.
//
// Threads: a GUI-thread object; the child's output and exit, and the X
// display's window changes, arrive as events of that thread.

#include "qorRdpOutcome.h"
#include "qorRdpSettings.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <memory>

class TqorX11WindowWatch;

class TqorRemoteDesktop : public QObject {
  Q_OBJECT

 public:
  explicit TqorRemoteDesktop(QObject* pcParent = nullptr);
  // Stops a running client at once.
  ~TqorRemoteDesktop() override;

  // --- settings, applied at the next Connect ---
  void SetServer(const QString& ptValue) { ccSettings.ctServer = ptValue; }
  void SetRDPPort(int plValue) { ccSettings.clRDPPort = plValue; }
  void SetUserName(const QString& ptValue) { ccSettings.ctUserName = ptValue; }
  void SetClearTextPassword(const QString& ptValue) { ctPassword = ptValue; }
  void SetEnableCredSspSupport(bool pbValue) { ccSettings.cbEnableCredSspSupport = pbValue; }
  void SetSmartSizing(bool pbValue) { ccSettings.cbSmartSizing = pbValue; }
  // The size of the remote desktop; the whole virtual screen when the
  // caller takes it from there (all monitors).
  void SetDesktopSize(int plWidth, int plHeight, bool pbWholeVirtualScreen);
  void SetRemoteProgramMode(bool pbValue) { ccSettings.cbRemoteProgramMode = pbValue; }
  bool RemoteProgramMode() const { return ccSettings.cbRemoteProgramMode; }
  void SetRedirectClipboard(bool pbValue) { ccSettings.cbRedirectClipboard = pbValue; }
  void SetRedirectPrinters(bool pbValue) { ccSettings.cbRedirectPrinters = pbValue; }
  void SetRedirectDrives(bool pbValue) { ccSettings.cbRedirectDrives = pbValue; }
  void SetFullScreen(bool pbValue) { ccSettings.cbFullScreen = pbValue; }
  void SetAutoReconnectRetries(int plValue) { ccSettings.clAutoReconnectRetries = plValue; }
  // The program of remote-program mode. The client takes it when it starts,
  // so it is given before Connect.
  void ServerStartProgram(const TqorRemoteProgram& pcProgram) { ccSettings.ccProgram = pcProgram; }
  const TqorRdpSettings& Settings() const { return ccSettings; }
  // The client program (default: xfreerdp from PATH).
  void SetClientProgram(const QString& ptPath) { ctClientProgram = ptPath; }

  // Starts the client; false (and OnDisconnected) when it cannot run.
  bool Connect();
  // Closes the client's windows as the user would; it is stopped when it
  // does not end within clStopGraceMs, and killed after as long again.
  void Disconnect();
  bool Running() const { return ccProcess.state() != QProcess::NotRunning; }
  bool Connected() const { return ccOutput.Phase() == rpConnected && Running(); }
  qint64 ProcessId() const { return ccProcess.processId(); }
  // The last lines the client wrote, for the log.
  QStringList OutputTail() const;

  // Pause between the polite and the hard ways of stopping the client.
  void SetStopGraceMs(int plMs) { clStopGraceMs = plMs; }

 signals:
  void OnConnected();
  void OnDisconnected(int plDiscReason);
  void OnRemoteProgramDisplayed(bool pbDisplayed);
  // The client died of a signal it did not get from us.
  void OnFatalError(int plErrorCode);
  void OnAuthenticationWarningDisplayed();
  void OnLog(const QString& ptLine);

 private:
  void ReadOutput();
  void ProcessFinished(int plExitCode, QProcess::ExitStatus peStatus);
  void ProcessError(QProcess::ProcessError peError);
  void WindowsChanged();
  void Escalate();
  void Ended(int plDiscReason);

  TqorRdpSettings ccSettings;
  QString ctPassword;
  QString ctClientProgram;
  QProcess ccProcess;
  std::unique_ptr<TqorX11WindowWatch> ccWindows;
  QTimer ccStopTimer;
  int clStopGraceMs = 3000;
  int clStopStep = 0;  // 0 running; 1 asked to close; 2 terminated; 3 killed
  TqorRdpOutput ccOutput;  // what the client's output said
  bool cbProgramDisplayed = false;
  bool cbEndReported = true;  // no client yet
};
