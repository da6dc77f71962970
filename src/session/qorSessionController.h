#pragma once
// The login window's logic without its widgets: owns the session starter,
// holds the window's state (idle, logging in, session open, session ending),
// computes the enabling rules and the progress and availability texts, runs
// the update check, and tells the window what to show through signals.
//
// The window forwards its user actions (texts typed, buttons, focus leaving
// the login edit) and the remote desktop's events; it never sees the
// protocol's event states or touches the starter.
//
// Threads: a GUI-thread object. Every public method is called on the thread
// that made it, and every signal is emitted there: the starter's events from
// other threads (availability probe, receiving thread) are queued to it
// first. The starter's Connect serves this thread's events while it waits,
// so slots may run inside LoginClick; state is checked again after it.

#include "qorRDPTunnelServerClient.h"
#include "qorRdpOutcome.h"
#include "qorSelfUpdate.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

class QSettings;

enum TqorSessionState : std::uint8_t { ssIdle, ssLoggingIn, ssSessionOpen, ssSessionEnding };

// What the window enables; computed by the enabling rules.
struct TqorControlStates {
  bool cbLoginEdit = true;
  bool cbPasswordEdit = true;
  bool cbLoginButton = false;
  bool cbCloseButton = true;
  // While logging in the close button becomes "Abbrechen" and cancels the
  // login instead of closing the program; Escape does the same.
  bool cbCancelsLogin = false;

  bool operator==(const TqorControlStates&) const = default;
};

// What the remote desktop needs to open the session the starter prepared.
struct TqorSessionStart {
  QString ctHost;  // always the loopback end of the tunnel
  int clPort = 0;
  QString ctLogin;
  QString ctPassword;
  TqorRDPMode ceMode = rmSession;
  QString ctStartCommand;  // "program|arguments" with "%ID%" still in it
  QString ctSessionID;
};

enum TqorMessageIcon : std::uint8_t { miError, miWarning, miInformation };

// Where the session servers' keys are pinned: beside the settings file, in
// a folder named after it ("~/.config/Qor Software/DelvanoRemote/known_hosts").
QString KnownHostsFileFor(const QSettings& pcSettings);

class TqorSessionController : public QObject {
  Q_OBJECT

 public:
  // pcSettings holds the last login (organisation "Qor Software",
  // application "DelvanoRemote" in the program); it outlives this object.
  // pcServiceFactory makes a web service client for each call (dispatcher
  // query and update); it is called off the GUI thread.
  TqorSessionController(QSettings& pcSettings, TqorServiceFactory pcServiceFactory, QObject* pcParent = nullptr);
  ~TqorSessionController() override;

  // Where the running build lives and which version it is (defaults: the
  // program file and the compiled-in version); set before FormShow.
  void SetProgramFile(const QString& ptPath);
  void SetLocalVersion(const QString& ptVersion);
  // Pause before a failed login is tried again (5 s); 0: a failed login
  // ends at once with its reason (OnMessage), as the command-line front
  // wants.
  void SetRetryIntervalMs(int plMs);
  // Pause between scanner uploads while a program window shows (60 s).
  void SetUploadIntervalMs(int plMs) { ccUploadTimer.setInterval(plMs); }
  // Whether a return to idle probes the server again (the window's way);
  // the command-line front ends instead.
  void SetProbeWhenIdle(bool pbValue) { cbProbeWhenIdle = pbValue; }
  // Seconds the starter's Connect may take (0: the SSH layer's own).
  void SetConnectTimeout(int plSeconds) { clConnectTimeout = plSeconds; }

  // --- the window's actions (GUI thread) ---
  // Loads the last login (the window puts it into its edit) and runs the
  // enabling rules.
  QString FormCreate();
  // The window became visible: version text, and with a login a probe of its
  // server, the enabling rules, the focus on the password and the update
  // check.
  void FormShow();
  // The texts of the two edits, on every change.
  void SetLoginText(const QString& ptText);
  void PasswordChange(const QString& ptText);
  // The focus left the login edit.
  void LoginExit();
  // "Anmelden" (Enter): stores the login and connects.
  void LoginClick();
  // The same login without the button and without storing the login (the
  // command-line front): the texts set before are used as they are.
  void StartLogin();
  // "Schließen" (Escape) in the idle state: stores the login and asks the
  // window to close. While logging in: cancels the login.
  void CancelClick();
  // Stores the text of the login edit (also an empty one).
  void SaveLastLogin();

  // --- the remote desktop's events (GUI thread) ---
  void RemoteDesktopConnected();
  void RemoteDesktopDisconnected(int plReason);
  void RemoteProgramDisplayed(bool pbDisplayed);

  // --- the update question and its dialog ---
  void AcceptUpdate();
  void DeclineUpdate();

  TqorSessionState State() const { return ceState; }
  bool Connected() const { return cbConnected; }
  TqorControlStates Controls() const { return ccControls; }
  QString ProgressText() const { return ctProgress; }
  bool ProgressVisible() const { return cbProgressVisible; }
  QString VersionText() const;
  TqorRDPStarterClient& Starter() { return *ccStarter; }
  TqorSelfUpdate& Update() { return *ccUpdate; }

  // The scanner upload's timer: runs while a remote program's window is
  // displayed (every 60 s).
  bool UploadTimerActive() const { return ccUploadTimer.isActive(); }

 signals:
  void OnStateChanged(TqorSessionState peState);
  void OnControlsChanged(const TqorControlStates& pcControls);
  // The text of the progress label and whether it shows.
  void OnProgressChanged(const QString& ptText, bool pbVisible);
  void OnVersionChanged(const QString& ptText);
  void OnPasswordFocusRequested();
  // A modal message box the window shows and waits for.
  void OnMessage(const QString& ptCaption, const QString& ptText, TqorMessageIcon peIcon);
  // Show the window and bring it to the front.
  void OnShowWindowRequested();
  void OnHideWindowRequested();
  void OnCloseRequested();
  // The tunnel is open: the window connects the remote desktop.
  void OnSessionStartRequested(const TqorSessionStart& pcStart);
  void OnRemoteDesktopDisconnectRequested();
  // A newer build is offered: the window asks, then calls AcceptUpdate or
  // DeclineUpdate.
  void OnUpdateOffered(const QString& ptVersion);
  // The update runs (modal progress dialog, busy cursor) or has ended.
  void OnUpdateRunning(bool pbRunning);
  void OnUpdateProgress(int plPercent);
  // The new build was started: the program ends.
  void OnQuitRequested();
  // One line for the program's log (stderr).
  void OnLog(const QString& ptLine);
  // Time to upload the scanner folders.
  void OnScannerUploadDue();
  // The connection to the session server broke while a login or session
  // ran; the starter connects again by itself.
  void OnConnectionLost();

 private:
  template <class TFn>
  void OnOwnThread(TFn pcFn);
  void WireStarter();
  void SetState(TqorSessionState peState);
  void UpdateControls();
  void ShowProgress(const QString& ptText);
  void HideProgress();
  void CheckConnect();
  void BeginLogin();
  void ConnectStarter();
  void RetryLogin();
  void CancelLogin();
  // Ends a login that retrying cannot help: message box, then idle.
  void EndLogin(const QString& ptReason);
  void ReturnToIdle();
  void CheckForUpdate();
  // Starter events, always on the GUI thread (QueryDispatcher is called
  // there by the starter itself).
  void QueryDispatcher(const QString& ptMail, QString& ptHost, int& plPort);
  void StarterProgressMessage(const QString& ptMessage);
  void StarterServerAvailableChanged();
  void StarterStartSession();
  void StarterTerminate();
  void StarterSessionFailed(TqorSessionFailure peReason, const QString& ptMessage);
  void StarterDisconnected();
  void UpdateAvailable(const QString& ptVersion);
  void UpdateInstalled();
  void UpdateFailed(const QString& ptMessage);

  QSettings& ccSettings;  // not owned
  TqorServiceFactory chServiceFactory;
  std::unique_ptr<TqorRDPStarterClient> ccStarter;
  std::unique_ptr<TqorSelfUpdate> ccUpdate;
  QTimer ccRetryTimer;
  QTimer ccUploadTimer;
  QString ctProgramFile;
  QString ctLocalVersion;
  QString ctLogin;
  QString ctPassword;
  TqorSessionState ceState = ssIdle;
  bool cbConnected = false;
  int clConnectTimeout = 0;
  bool cbProbeWhenIdle = true;
  bool cbConnectRunning = false;  // inside the starter's Connect
  int clAttempt = 0;              // counts logins begun and ended, so a returning Connect knows its own
  QString ctDispatcherError;      // why the last dispatcher query failed, empty when it did not
  TqorControlStates ccControls;
  QString ctProgress;
  bool cbProgressVisible = false;
};
