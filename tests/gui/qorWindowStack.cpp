/*
 * Builds and tears down the whole login stack for one user. It overrides DISPLAY and HOME,
 * attaches a session host to a session server, starts a dispatcher that sends the user to that
 * server's port, and wires the controller and window to them. The other methods dereference what
 * Start creates, so Start must run first. The destructor unwinds in roughly reverse order. Two
 * free functions find this process's FreeRDP children through /proc.
 */
#include "qorWindowStack.h"

#include "qorBoxAnswerer.h"
#include "qorServiceTestSupport.h"
#include "qorTestPump.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono;

TqorWindowStack::TqorWindowStack() = default;

// The window goes first because it refers to the controller. DISPLAY and HOME are restored last,
// after every server has stopped. A failed assertion can end Start early and leave later members
// null, and the null checks let teardown still run in that case.
TqorWindowStack::~TqorWindowStack() {
  ccWindow.reset();
  ccController.reset();
  if (ccDispatcher) ccDispatcher->Stop();
  if (ccServer) ccServer->Stop();
  ccHome.reset();
  ccDisplay.reset();
}

void TqorWindowStack::Start(int plTunnelPort, TqorSessionMode peMode, const std::string& ptStartCommand,
                            const std::vector<std::string>& ptScannerProfiles) {
  // ASSERT_TRUE returns only from Start, so callers wrap Start in ASSERT_NO_FATAL_FAILURE to stop
  // the test.
  ASSERT_TRUE(ccDir.isValid());
  ASSERT_TRUE(ccClientScreen.Valid());
  ccDisplay = std::make_unique<TqorScopedEnv>("DISPLAY", QString::fromStdString(ccClientScreen.Display()));
  ccHome = std::make_unique<TqorScopedEnv>("HOME", ccDir.filePath(QStringLiteral("home")));

  TqorUserConfig lAnna = TestUser(plTunnelPort, peMode, ptStartCommand);
  lAnna.ccScannerProfiles = ptScannerProfiles;
  TqorServerConfig lConfig;
  lConfig.ccUsers.push_back(lAnna);
  TqorSessionHostOptions lOptions;
  lOptions.ctStateFolder = ccDir.filePath(QStringLiteral("state")).toStdString();
  ccHost = std::make_unique<TqorSessionHost>(lConfig, lOptions);
  // Host events are queued here and can be searched later, in the same way as the RDP server's
  // events.
  ccHost->OnEvent = [this](const std::string& ptLine) { ccHostEvents.Add(ptLine); };
  TqorSessionServerOptions lServerOptions;
  lServerOptions.ctStateFolder = ccDir.filePath(QStringLiteral("server"));  // one host key across restarts
  QDir().mkpath(lServerOptions.ctStateFolder);
  ccServer = std::make_unique<TqorSessionServer>(lServerOptions);
  ccHost->Attach(*ccServer);
  ccServer->Start();

  TqorServerConfig lDispatcherConfig;
  TqorDispatcherSettings lDispatcherSettings;
  lDispatcherSettings.ctCert = TestCerts().ctServerCert.string();
  lDispatcherSettings.ctKey = TestCerts().ctServerKey.string();
  lDispatcherConfig.ccDispatcher = lDispatcherSettings;
  // The server's port is known only after Start. So the dispatcher's copy of the user is told that
  // port, while the host's copy was pushed earlier without it.
  lAnna.clServerPort = ccServer->Port();
  lDispatcherConfig.ccUsers.push_back(lAnna);
  ccDispatcher = std::make_unique<TqorDispatcherServer>(lDispatcherConfig);
  ccDispatcher->Start();

  ccSettings = std::make_unique<QSettings>(ccDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
  ccSettings->setValue(QStringLiteral("LastLogin/User"), QString::fromLatin1(ctStackMail));
  const QString lEndpoint = QString::fromStdString(ccDispatcher->Endpoint());
  // Each call creates a new dispatcher client for the same HTTPS endpoint.
  ccController = std::make_unique<TqorSessionController>(
      *ccSettings, [lEndpoint] { return GetDelvano_RemotePortType(false, lEndpoint, TestClient(lEndpoint)); });
  ccController->SetProgramFile(ccDir.filePath(QStringLiteral("not-installed")));
  QObject::connect(ccController.get(), &TqorSessionController::OnProgressChanged, ccController.get(),
                   [this](const QString& t, bool v) {
                     // Only shown texts (v true) are recorded, in the order they arrive.
                     if (v) ccShown << t;
                   });
  QObject::connect(ccController.get(), &TqorSessionController::OnLog, ccController.get(),
                   [this](const QString& l) { ccLog << l; });
  ccWindow = std::make_unique<TtfrmStart>(*ccController);
  ccWindow->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(ccWindow.get()));
}

void TqorWindowStack::LogIn() {
  auto* lPassword = Child<QLineEdit>("edPassword");
  lPassword->clear();
  QTest::keyClicks(lPassword, QString::fromLatin1(ctStackPassword));
  // Enter is pressed only once the login button is enabled, meaning the probe found the server; a
  // disabled button ignores the key.
  ASSERT_TRUE(PumpUntil([&] { return Child<QPushButton>("btnLogin")->isEnabled(); }, seconds(20)));
  QTest::keyClick(lPassword, Qt::Key_Return);
}

void TqorWindowStack::DropSessionServer(std::chrono::milliseconds plAway) {
  TqorSessionServerOptions lOptions = ccServer->Options();
  // The copied options are pinned to the port the server actually bound, so the restarted server
  // listens where the open tunnel points.
  lOptions.clPort = ccServer->Port();
  ccServer->Stop();
  ccServer.reset();
  // The outage itself, not a wait for something to happen.
  PumpUntil([] { return false; }, plAway);
  ccServer = std::make_unique<TqorSessionServer>(lOptions);
  // The host was attached to the deleted server, so it must be attached again to the new one.
  ccHost->Attach(*ccServer);
  ccServer->Start();
}

QStringList TqorWindowStack::LogInUntilMessage() {
  QStringList lBoxes;
  const TqorBoxAnswerer lAnswerer([&](QMessageBox& pcBox) {
    lBoxes << pcBox.windowTitle() + u'|' + pcBox.text();
    pcBox.accept();
  });
  LogIn();
  // The wait needs both a box and the idle state, because a box can appear before the controller
  // has returned to idle.
  EXPECT_TRUE(PumpUntil([&] { return !lBoxes.isEmpty() && ccController->State() == ssIdle; }, seconds(60))) << Log();
  PumpUntil([] { return false; }, milliseconds(300));
  return lBoxes;
}

bool TqorWindowStack::WaitForState(TqorSessionState peState, int plSeconds) {
  return PumpUntil([&] { return ccController->State() == peState; }, seconds(plSeconds));
}

QList<qint64> RdpClients() {
  QList<qint64> lPids;
  for (const QString& lPid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile lFile(QStringLiteral("/proc/%1/stat").arg(lPid));
    if (!lFile.open(QIODevice::ReadOnly)) continue;
    // "pid (comm) state ppid ..."
    const QByteArray lStat = lFile.readAll();
    // Fields are split after the last ')' because the command name may hold spaces or parentheses.
    // The +2 skips ") ", so field 0 is the state and field 1 is the parent pid. For example, "123
    // (xfreerdp) S 456 ..." gives {"S", "456", ...}.
    const QList<QByteArray> lFields = lStat.mid(lStat.lastIndexOf(')') + 2).split(' ');
    // A process counts only if its parent pid equals getpid().
    if (lStat.contains("(xfreerdp)") && lFields.size() > 1 && lFields[1].toLongLong() == ::getpid()) {
      lPids << lPid.toLongLong();
    }
  }
  return lPids;
}

bool NoRdpClientLeft() { return RdpClients().isEmpty(); }
