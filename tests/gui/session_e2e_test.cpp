// The login window end to end in desktop mode: behind the tunnel FreeRDP's
// shadow server shares a virtual display; the real FreeRDP client shows it
// on another. The user types the password and presses Enter; the remote
// desktop appears; the session ends in the ways it can end, and the window
// is back in idle.
#include "qorTestPump.h"
#include "qorWindowStack.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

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

class SessionWindow : public ::testing::Test {
 protected:
  // ptRdpPassword: what the RDP server accepts for the remote login.
  void Start(const char* ptRdpPassword) {
    ccRdp = std::make_unique<TqorTestRdpServer>("anna", ptRdpPassword);
    ASSERT_TRUE(ccRdp->Valid()) << ccRdp->Errors();
    ASSERT_TRUE(ccRdp->Screen().ShowImage(Picture()));
    s.Start(ccRdp->Port(), smSession);
  }

  std::unique_ptr<TqorTestRdpServer> ccRdp;
  TqorWindowStack s;
};

}  // namespace

TEST_F(SessionWindow, TheRemoteDesktopOpensAndTheServerEndsItThreeTimesInARow) {
  ASSERT_NO_FATAL_FAILURE(Start(ctStackPassword));
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    s.ccShown.clear();
    ASSERT_NO_FATAL_FAILURE(s.LogIn());
    ASSERT_TRUE(s.WaitForState(ssSessionOpen)) << s.Log();
    EXPECT_EQ(s.Child<QLabel>("lblProgress")->text(), QStringLiteral("Sitzung ist geöffnet"));
    EXPECT_TRUE(s.ccWindow->isVisible()) << "desktop mode leaves the window underneath";
    EXPECT_TRUE(s.ccShown.contains(QStringLiteral("Tunnel wird geöffnet")));
    EXPECT_FALSE(s.ccController->UploadTimerActive()) << "scanner folders are uploaded in program mode only";
    EXPECT_EQ(ProcessesShowing(ctStackPassword), QStringList());

    if (i == 1) {
      const QImage lShared = ccRdp->Screen().Screenshot();
      double lDistance = 255;
      PumpUntil([&] {
        lDistance = ImageDistance(s.ccClientScreen.Screenshot().copy(lShared.rect()), lShared);
        return lDistance < 20;
      }, seconds(20));
      EXPECT_LT(lDistance, 20) << "the client's screen does not show the shared desktop";
    }

    ASSERT_TRUE(OffGui([&] { return s.ccHost->Terminate(ctStackMail); }).cbAnswer);
    ASSERT_TRUE(s.WaitForState(ssIdle, 30)) << s.Log();
    EXPECT_TRUE(s.ccShown.contains(QStringLiteral("Warten auf Sitzungsende")));
    EXPECT_TRUE(s.Child<QLineEdit>("edLogin")->isEnabled());
    EXPECT_TRUE(PumpUntil(NoRdpClientLeft));
  }
}

TEST_F(SessionWindow, ARefusedRemoteDesktopPasswordShowsOneMessageAndKeepsTheTexts) {
  ASSERT_NO_FATAL_FAILURE(Start("EinAnderes!"));
  EXPECT_EQ(s.LogInUntilMessage(), QStringList{QStringLiteral("Anmeldung|Der angegebene Benutzername oder das Kennwort sind falsch.")});
  EXPECT_EQ(s.Child<QLineEdit>("edLogin")->text(), QString::fromLatin1(ctStackMail));
  EXPECT_EQ(s.Child<QLineEdit>("edPassword")->text(), QString::fromLatin1(ctStackPassword));
  // Once the probe has found the server again, the user can try again.
  EXPECT_TRUE(PumpUntil([&] { return s.Child<QPushButton>("btnLogin")->isEnabled(); }, seconds(20)));
}

TEST_F(SessionWindow, ARemoteDesktopServerThatDiesEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Start(ctStackPassword));
  // The client dials a lost server again for over a minute before it gives
  // up; once is enough here.
  s.ccWindow->RemoteSession().Control().SetAutoReconnectRetries(1);
  ASSERT_NO_FATAL_FAILURE(s.LogIn());
  ASSERT_TRUE(s.WaitForState(ssSessionOpen)) << s.Log();
  ccRdp->Kill();
  ASSERT_TRUE(s.WaitForState(ssIdle)) << s.Log();
  EXPECT_TRUE(s.ccShown.contains(QStringLiteral("Sitzung beendet"))) << s.ccShown.join(u'/').toStdString();
  EXPECT_FALSE(s.ccController->Starter().Active());
  EXPECT_TRUE(PumpUntil(NoRdpClientLeft));
}

namespace {

QImage OtherPicture() {
  QImage lImage(800, 600, QImage::Format_RGB32);
  lImage.fill(QColor(200, 40, 60));
  return lImage;
}

}  // namespace

// The session server goes away for 3 s: the session layer reconnects and
// reopens the tunnel on the same port, the one remote desktop client dials
// it again by itself, and the user's desktop is live again.
TEST_F(SessionWindow, ADroppedServerDoesNotEndTheRemoteDesktop) {
  ASSERT_NO_FATAL_FAILURE(Start(ctStackPassword));
  ASSERT_NO_FATAL_FAILURE(s.LogIn());
  ASSERT_TRUE(s.WaitForState(ssSessionOpen)) << s.Log();
  const QList<qint64> lClients = RdpClients();
  ASSERT_EQ(lClients.size(), 1);
  const int lPort = s.ccController->Starter().TunnelSourcePort();

  QList<qint64> lSeen;
  QTimer lWatch;  // every client process that ever ran during the drop
  QObject::connect(&lWatch, &QTimer::timeout, &lWatch, [&] {
    for (qint64 lPid : RdpClients()) {
      if (!lSeen.contains(lPid)) lSeen << lPid;
    }
    EXPECT_EQ(s.ccController->State(), ssSessionOpen);
  });
  lWatch.start(100);
  s.ccShown.clear();
  s.DropSessionServer(seconds(3));
  ASSERT_TRUE(s.ccShown.contains(QStringLiteral("Verbindung wird wiederhergestellt"))) << s.Log();
  ASSERT_TRUE(PumpUntil([&] { return s.ccShown.endsWith(QStringLiteral("Sitzung ist geöffnet")); }, seconds(60)))
      << s.Log();
  // The tunnel comes back on its port, unless another program took that
  // port during the drop (other tests running beside this one do): then
  // the remote desktop is started again on the new one.
  const bool lSamePort = s.ccController->Starter().TunnelSourcePort() == lPort;

  // The desktop is live again: a new picture on the shared display arrives.
  ASSERT_TRUE(ccRdp->Screen().ShowImage(OtherPicture()));
  const QImage lShared = ccRdp->Screen().Screenshot();
  double lDistance = 255;
  PumpUntil([&] {
    lDistance = ImageDistance(s.ccClientScreen.Screenshot().copy(lShared.rect()), lShared);
    return lDistance < 20;
  }, seconds(90));
  EXPECT_LT(lDistance, 20) << s.Log();
  lWatch.stop();
  if (lSamePort) {
    EXPECT_EQ(lSeen, lClients) << "one remote desktop client throughout";
  } else {
    EXPECT_EQ(lSeen.size(), 2) << "the client started once more, on the tunnel's new port";
    EXPECT_EQ(RdpClients().size(), 1);
  }
  EXPECT_EQ(s.ccController->State(), ssSessionOpen);
}

// A server that stays away longer than the client dials again: the session
// ends as any other, back at the login.
TEST_F(SessionWindow, AServerThatStaysAwayEndsTheSessionWhenTheClientGivesUp) {
  ASSERT_NO_FATAL_FAILURE(Start(ctStackPassword));
  s.ccWindow->RemoteSession().Control().SetAutoReconnectRetries(1);
  ASSERT_NO_FATAL_FAILURE(s.LogIn());
  ASSERT_TRUE(s.WaitForState(ssSessionOpen)) << s.Log();
  s.ccServer->Stop();
  ASSERT_TRUE(s.WaitForState(ssIdle, 120)) << s.Log();
  EXPECT_TRUE(s.ccShown.contains(QStringLiteral("Sitzung beendet"))) << s.ccShown.join(u'/').toStdString();
  EXPECT_TRUE(PumpUntil(NoRdpClientLeft));
}
