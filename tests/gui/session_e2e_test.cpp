// The login window end to end with real parts: the reference dispatcher
// over HTTPS and the reference session host over SSH on loopback, whose
// tunnel leads to FreeRDP's shadow server on a virtual display, and the real
// FreeRDP client on another one. The user
// types the password and presses Enter; the remote desktop appears; the
// session ends in the ways it can end, and the window is back in idle.
#include "qorBoxAnswerer.h"
#include "qorDispatcherServer.h"
#include "qorServiceTestSupport.h"
#include "qorScopedEnv.h"
#include "qorServerConfig.h"
#include "qorSessionController.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorStartWindow.h"
#include "qorTestDisplay.h"
#include "qorTestPump.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono;

namespace {

constexpr const char* ctMail = "anna@example.org";
constexpr const char* ctPassword = "Geheim!";

QImage Picture() {
  QImage lImage(800, 600, QImage::Format_RGB32);
  QPainter lPainter(&lImage);
  lPainter.fillRect(0, 0, 800, 300, QColor(30, 90, 160));
  lPainter.fillRect(0, 300, 800, 300, QColor(240, 200, 40));
  return lImage;
}

// Processes whose command line or environment holds ptSecret.
QStringList ProcessesShowing(const QByteArray& ptSecret) {
  QStringList lFound;
  for (const QString& lPid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    if (lPid.toInt() <= 0) continue;
    for (const char* lName : {"cmdline", "environ"}) {
      QFile lFile(QStringLiteral("/proc/%1/%2").arg(lPid, QLatin1String(lName)));
      if (lFile.open(QIODevice::ReadOnly) && lFile.readAll().contains(ptSecret)) lFound << lPid + u'/' + lName;
    }
  }
  return lFound;
}

// No FreeRDP client of this process is left (other tests may run theirs).
bool NoRdpClientLeft() {
  for (const QString& lPid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile lFile(QStringLiteral("/proc/%1/stat").arg(lPid));
    if (!lFile.open(QIODevice::ReadOnly)) continue;
    // "pid (comm) state ppid ..."
    const QByteArray lStat = lFile.readAll();
    const qsizetype lEnd = lStat.lastIndexOf(')');
    const QList<QByteArray> lFields = lStat.mid(lEnd + 2).split(' ');
    if (lStat.contains("(xfreerdp)") && lFields.size() > 1 && lFields[1].toLongLong() == ::getpid()) return false;
  }
  return true;
}

class SessionWindow : public ::testing::Test {
 protected:
  // ptRdpPassword: what the RDP server accepts for the remote login.
  void Start(const char* ptRdpPassword) {
    ASSERT_TRUE(ccDir.isValid());
    ccRdp = std::make_unique<TqorTestRdpServer>("anna", ptRdpPassword);
    ASSERT_TRUE(ccRdp->Valid()) << ccRdp->Errors();
    ASSERT_TRUE(ccRdp->Screen().ShowImage(Picture()));
    ASSERT_TRUE(ccClientScreen.Valid());
    ccDisplay = std::make_unique<TqorScopedEnv>("DISPLAY", QString::fromStdString(ccClientScreen.Display()));
    ccHome = std::make_unique<TqorScopedEnv>("HOME", ccDir.filePath(QStringLiteral("home")));

    TqorUserConfig lAnna;
    lAnna.ctMail = ctMail;
    lAnna.ctPassword = ctPassword;
    lAnna.ctServerHost = "127.0.0.1";
    lAnna.clServerPort = 1;
    lAnna.ctTunnelHost = "127.0.0.1";
    lAnna.clTunnelPort = ccRdp->Port();
    lAnna.ceMode = smSession;
    lAnna.ctRemoteLogin = "anna";
    TqorServerConfig lConfig;
    lConfig.ccUsers.push_back(lAnna);
    TqorSessionHostOptions lOptions;
    lOptions.ctStateFolder = ccDir.filePath(QStringLiteral("state")).toStdString();
    ccHost = std::make_unique<TqorSessionHost>(lConfig, lOptions);
    ccHost->Attach(ccServer);
    ccServer.Start();

    TqorServerConfig lDispatcherConfig;
    TqorDispatcherSettings lDispatcherSettings;
    lDispatcherSettings.ctCert = TestCerts().ctServerCert.string();
    lDispatcherSettings.ctKey = TestCerts().ctServerKey.string();
    lDispatcherConfig.ccDispatcher = lDispatcherSettings;
    lAnna.clServerPort = ccServer.Port();
    lDispatcherConfig.ccUsers.push_back(lAnna);
    ccDispatcher = std::make_unique<TqorDispatcherServer>(lDispatcherConfig);
    ccDispatcher->Start();

    ccSettings = std::make_unique<QSettings>(ccDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    ccSettings->setValue(QStringLiteral("LastLogin/User"), QString::fromLatin1(ctMail));
    const QString lEndpoint = QString::fromStdString(ccDispatcher->Endpoint());
    ccController = std::make_unique<TqorSessionController>(
        *ccSettings, [lEndpoint] { return GetDelvano_RemotePortType(false, lEndpoint, TestClient(lEndpoint)); });
    ccController->SetProgramFile(ccDir.filePath(QStringLiteral("not-installed")));
    QObject::connect(ccController.get(), &TqorSessionController::OnProgressChanged, ccController.get(),
                     [this](const QString& t, bool v) {
                       if (v) ccShown << t;
                     });
    QObject::connect(ccController.get(), &TqorSessionController::OnLog, ccController.get(),
                     [this](const QString& l) { ccLog << l; });
    ccWindow = std::make_unique<TtfrmStart>(*ccController);
    ccWindow->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(ccWindow.get()));
  }

  void TearDown() override {
    ccWindow.reset();
    ccController.reset();
    if (ccDispatcher) ccDispatcher->Stop();
    ccServer.Stop();
    ccHome.reset();
    ccDisplay.reset();
  }

  template <class T>
  T* Child(const char* ptName) {
    return ccWindow->findChild<T*>(QString::fromLatin1(ptName));
  }

  // Types the password and presses Enter once the server is found.
  void LogIn() {
    auto* lPassword = Child<QLineEdit>("edPassword");
    lPassword->clear();
    QTest::keyClicks(lPassword, QString::fromLatin1(ctPassword));
    ASSERT_TRUE(PumpUntil([&] { return Child<QPushButton>("btnLogin")->isEnabled(); }, seconds(20)));
    QTest::keyClick(lPassword, Qt::Key_Return);
  }

  std::string Log() const { return ccLog.join(u'\n').toStdString(); }

  QTemporaryDir ccDir;
  TqorTestXvfb ccClientScreen{1024, 768};
  std::unique_ptr<TqorTestRdpServer> ccRdp;
  std::unique_ptr<TqorScopedEnv> ccDisplay;
  std::unique_ptr<TqorScopedEnv> ccHome;
  TqorSessionServer ccServer{TqorSessionServerOptions{}};
  std::unique_ptr<TqorSessionHost> ccHost;
  std::unique_ptr<TqorDispatcherServer> ccDispatcher;
  std::unique_ptr<QSettings> ccSettings;
  std::unique_ptr<TqorSessionController> ccController;
  std::unique_ptr<TtfrmStart> ccWindow;
  QStringList ccShown;
  QStringList ccLog;
};

}  // namespace

TEST_F(SessionWindow, TheRemoteDesktopOpensAndTheServerEndsItThreeTimesInARow) {
  Start(ctPassword);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ccShown.clear();
    LogIn();
    ASSERT_TRUE(PumpUntil([&] { return ccController->State() == ssSessionOpen; }, seconds(60))) << Log();
    EXPECT_EQ(Child<QLabel>("lblProgress")->text(), QStringLiteral("Sitzung ist geöffnet"));
    EXPECT_TRUE(ccWindow->isVisible()) << "desktop mode leaves the window underneath";
    EXPECT_TRUE(ccShown.contains(QStringLiteral("Tunnel wird geöffnet")));
    EXPECT_EQ(ProcessesShowing(ctPassword), QStringList());

    if (i == 1) {
      const QImage lShared = ccRdp->Screen().Screenshot();
      double lDistance = 255;
      PumpUntil([&] {
        lDistance = ImageDistance(ccClientScreen.Screenshot().copy(lShared.rect()), lShared);
        return lDistance < 20;
      }, seconds(20));
      EXPECT_LT(lDistance, 20) << "the client's screen does not show the shared desktop";
    }

    ASSERT_TRUE(OffGui([&] { return ccHost->Terminate(ctMail); }).cbAnswer);
    ASSERT_TRUE(PumpUntil([&] { return ccController->State() == ssIdle; }, seconds(30))) << Log();
    EXPECT_TRUE(ccShown.contains(QStringLiteral("Warten auf Sitzungsende")));
    EXPECT_TRUE(Child<QLineEdit>("edLogin")->isEnabled());
    EXPECT_TRUE(PumpUntil(NoRdpClientLeft));
  }
}

TEST_F(SessionWindow, ARefusedRemoteDesktopPasswordShowsOneMessageAndKeepsTheTexts) {
  Start("EinAnderes!");
  QStringList lBoxes;
  const TqorBoxAnswerer lAnswerer([&](QMessageBox& pcBox) {
    lBoxes << pcBox.windowTitle() + u'|' + pcBox.text();
    pcBox.accept();
  });
  LogIn();
  ASSERT_TRUE(PumpUntil([&] { return !lBoxes.isEmpty() && ccController->State() == ssIdle; }, seconds(60))) << Log();
  PumpUntil([] { return false; }, milliseconds(300));
  EXPECT_EQ(lBoxes, QStringList{QStringLiteral("Anmeldung|Der angegebene Benutzername oder das Kennwort sind falsch.")});
  EXPECT_EQ(Child<QLineEdit>("edLogin")->text(), QString::fromLatin1(ctMail));
  EXPECT_EQ(Child<QLineEdit>("edPassword")->text(), QString::fromLatin1(ctPassword));
  // Once the probe has found the server again, the user can try again.
  EXPECT_TRUE(PumpUntil([&] { return Child<QPushButton>("btnLogin")->isEnabled(); }, seconds(20)));
}

TEST_F(SessionWindow, ARemoteDesktopServerThatDiesEndsTheSession) {
  Start(ctPassword);
  LogIn();
  ASSERT_TRUE(PumpUntil([&] { return ccController->State() == ssSessionOpen; }, seconds(60))) << Log();
  ccRdp->Kill();
  ASSERT_TRUE(PumpUntil([&] { return ccController->State() == ssIdle; }, seconds(60))) << Log();
  EXPECT_TRUE(ccShown.contains(QStringLiteral("Sitzung beendet"))) << ccShown.join(u'/').toStdString();
  EXPECT_FALSE(ccController->Starter().Active());
  EXPECT_TRUE(PumpUntil(NoRdpClientLeft));
}
