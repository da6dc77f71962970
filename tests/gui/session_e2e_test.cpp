// The login window end to end in desktop mode: behind the tunnel FreeRDP's
// shadow server shares a virtual display; the real FreeRDP client shows it
// on another. The user types the password and presses Enter; the remote
// desktop appears; the session ends in the ways it can end, and the window
// is back in idle.
#include "qorBoxAnswerer.h"
#include "qorTestPump.h"
#include "qorWindowStack.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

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
  QStringList lBoxes;
  const TqorBoxAnswerer lAnswerer([&](QMessageBox& pcBox) {
    lBoxes << pcBox.windowTitle() + u'|' + pcBox.text();
    pcBox.accept();
  });
  ASSERT_NO_FATAL_FAILURE(s.LogIn());
  ASSERT_TRUE(PumpUntil([&] { return !lBoxes.isEmpty() && s.ccController->State() == ssIdle; }, seconds(60)))
      << s.Log();
  PumpUntil([] { return false; }, milliseconds(300));
  EXPECT_EQ(lBoxes, QStringList{QStringLiteral("Anmeldung|Der angegebene Benutzername oder das Kennwort sind falsch.")});
  EXPECT_EQ(s.Child<QLineEdit>("edLogin")->text(), QString::fromLatin1(ctStackMail));
  EXPECT_EQ(s.Child<QLineEdit>("edPassword")->text(), QString::fromLatin1(ctStackPassword));
  // Once the probe has found the server again, the user can try again.
  EXPECT_TRUE(PumpUntil([&] { return s.Child<QPushButton>("btnLogin")->isEnabled(); }, seconds(20)));
}

TEST_F(SessionWindow, ARemoteDesktopServerThatDiesEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Start(ctStackPassword));
  ASSERT_NO_FATAL_FAILURE(s.LogIn());
  ASSERT_TRUE(s.WaitForState(ssSessionOpen)) << s.Log();
  ccRdp->Kill();
  ASSERT_TRUE(s.WaitForState(ssIdle)) << s.Log();
  EXPECT_TRUE(s.ccShown.contains(QStringLiteral("Sitzung beendet"))) << s.ccShown.join(u'/').toStdString();
  EXPECT_FALSE(s.ccController->Starter().Active());
  EXPECT_TRUE(PumpUntil(NoRdpClientLeft));
}
