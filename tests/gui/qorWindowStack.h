#pragma once
// The login window with everything real behind it, for the end-to-end
// tests: a virtual display for the FreeRDP client, the reference dispatcher
// over HTTPS and the reference session host over SSH on loopback for one
// user, the session controller and the window. The user's remote desktop
// (the tunnel's target) is the caller's.

#include "qorDispatcherServer.h"
#include "qorJsonEvents.h"
#include "qorScopedEnv.h"
#include "qorServerConfig.h"
#include "qorSessionController.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorStartWindow.h"
#include "qorTestDisplay.h"
#include "qorTestUser.h"

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* ctStackMail = ctTestMail;
inline constexpr const char* ctStackPassword = ctTestPassword;

class TqorWindowStack {
 public:
  TqorWindowStack();
  ~TqorWindowStack();

  // Anna, whose tunnel leads to 127.0.0.1:plTunnelPort, in pcMode with
  // ptStartCommand and ptScannerProfiles; the window shown with her login
  // remembered. Fails the current test when something cannot start.
  void Start(int plTunnelPort, TqorSessionMode peMode, const std::string& ptStartCommand = std::string(),
             const std::vector<std::string>& ptScannerProfiles = {});

  // The session server goes away for plAway and comes back on its port
  // with its host key; the user's registration is gone with it.
  void DropSessionServer(std::chrono::milliseconds plAway);

  // Types the password and presses Enter once the server is found.
  void LogIn();
  bool WaitForState(TqorSessionState peState, int plSeconds = 60);
  // Logs in when the login is to end with message boxes: answers each, and
  // returns "caption|text" of those shown until the window is back in idle
  // (and a moment after, so that a second one would be seen).
  QStringList LogInUntilMessage();

  template <class T>
  T* Child(const char* ptName) {
    return ccWindow->findChild<T*>(QString::fromLatin1(ptName));
  }
  std::string Log() const { return ccLog.join(u'\n').toStdString(); }

  QTemporaryDir ccDir;
  TqorTestXvfb ccClientScreen{1024, 768};
  std::unique_ptr<TqorScopedEnv> ccDisplay;
  std::unique_ptr<TqorScopedEnv> ccHome;
  std::unique_ptr<TqorSessionServer> ccServer;
  std::unique_ptr<TqorSessionHost> ccHost;
  std::unique_ptr<TqorDispatcherServer> ccDispatcher;
  std::unique_ptr<QSettings> ccSettings;
  std::unique_ptr<TqorSessionController> ccController;
  std::unique_ptr<TtfrmStart> ccWindow;
  TqorJsonEvents ccHostEvents;  // the session host's
  QStringList ccShown;  // progress texts shown, in order
  QStringList ccLog;
};

// The FreeRDP clients this process started, by process id (other tests may
// run theirs).
QList<qint64> RdpClients();
// None of them is left.
bool NoRdpClientLeft();
