// The real FreeRDP client, supervised by the control, against FreeRDP's
// shadow server sharing a virtual display: the session appears, ends in the
// ways it can end, and leaves nothing behind.
#include "qorRemoteDesktop.h"
#include "qorScopedEnv.h"
#include "qorTestDisplay.h"
#include "qorTestPump.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono;

namespace {

// The fixture's shadow server writes its SAM file for this pair, and the control logs in with the
// same pair.
constexpr const char* ctUser = "anna";
constexpr const char* ctPassword = "Geheim!RDP";

// True once /proc has no entry for the pid; a pid of 0 or less never counts as gone.
bool ProcessGone(qint64 plPid) { return plPid > 0 && !QFile::exists(QStringLiteral("/proc/%1").arg(plPid)); }

// Contents of a /proc file of the process, such as cmdline or environ; empty when it cannot be
// opened.
QByteArray ProcFile(qint64 plPid, const char* ptName) {
  QFile lFile(QStringLiteral("/proc/%1/%2").arg(plPid).arg(QLatin1String(ptName)));
  return lFile.open(QIODevice::ReadOnly) ? lFile.readAll() : QByteArray();
}

// Something to recognise on the shared display.
QImage Picture() {
  // The 800 by 600 size matches the shadow server's display. The blue left half and the yellow and
  // red right quarters give the grid comparison distinct cells.
  QImage lImage(800, 600, QImage::Format_RGB32);
  QPainter lPainter(&lImage);
  lPainter.fillRect(0, 0, 400, 600, QColor(30, 90, 160));
  lPainter.fillRect(400, 0, 400, 300, QColor(240, 200, 40));
  lPainter.fillRect(400, 300, 400, 300, QColor(200, 40, 60));
  return lImage;
}

// Members are built before SetUp and destroyed after TearDown: the server with its display, the
// client's Xvfb and a fresh home folder.
class RemoteDesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ccServer.Valid()) << ccServer.Errors();
    ASSERT_TRUE(ccClientScreen.Valid());
    ASSERT_TRUE(ccHome.isValid());
    // DISPLAY and HOME are replaced for the test's duration, so the client draws on ccClientScreen
    // and sees the temporary folder as its home.
    ccDisplay = std::make_unique<TqorScopedEnv>("DISPLAY", QString::fromStdString(ccClientScreen.Display()));
    ccHomeEnv = std::make_unique<TqorScopedEnv>("HOME", ccHome.path());
    ccDesktop = std::make_unique<TqorRemoteDesktop>();
    ccDesktop->SetServer(QStringLiteral("127.0.0.1"));
    ccDesktop->SetRDPPort(ccServer.Port());
    ccDesktop->SetUserName(QString::fromLatin1(ctUser));
    ccDesktop->SetClearTextPassword(QString::fromLatin1(ctPassword));
    ccDesktop->SetStopGraceMs(3000);
    // Every log line of the control is collected, so a failure can print the whole log through
    // Log().
    QObject::connect(ccDesktop.get(), &TqorRemoteDesktop::OnLog, ccDesktop.get(),
                     [this](const QString& l) { ccLog << l; });
  }
  void TearDown() override {
    // The control goes first, while DISPLAY and HOME still point at the test's display and folder;
    // the variables are restored afterwards.
    ccDesktop.reset();
    ccHomeEnv.reset();
    ccDisplay.reset();
  }

  std::string Log() const { return ccLog.join(u'\n').toStdString(); }

  TqorTestRdpServer ccServer{ctUser, ctPassword};
  TqorTestXvfb ccClientScreen{1024, 768};
  QTemporaryDir ccHome;
  std::unique_ptr<TqorScopedEnv> ccDisplay;
  std::unique_ptr<TqorScopedEnv> ccHomeEnv;
  std::unique_ptr<TqorRemoteDesktop> ccDesktop;
  QStringList ccLog;
};

}  // namespace

TEST_F(RemoteDesktopFixture, TheDesktopAppearsAndAClosedWindowEndsItCleanly) {
  ASSERT_TRUE(ccServer.Screen().ShowImage(Picture()));
  QSignalSpy lConnected(ccDesktop.get(), &TqorRemoteDesktop::OnConnected);
  QSignalSpy lDisconnected(ccDesktop.get(), &TqorRemoteDesktop::OnDisconnected);
  ASSERT_TRUE(ccDesktop->Connect()) << Log();
  const qint64 lPid = ccDesktop->ProcessId();
  // Up to 30 seconds for the login and the first connected signal.
  ASSERT_TRUE(lConnected.wait(30000)) << Log();
  EXPECT_TRUE(ccDesktop->Connected());

  // The password is in no argument and no variable of the client.
  EXPECT_FALSE(ProcFile(lPid, "cmdline").contains(ctPassword));
  EXPECT_FALSE(ProcFile(lPid, "environ").contains(ctPassword));
  EXPECT_TRUE(ProcFile(lPid, "cmdline").contains("xfreerdp"));

  // What the client shows is what the server's display holds (the codec
  // is lossy, so near enough). The shared display is smaller than the
  // client's screen and shown in its top left corner.
  const QImage lShared = ccServer.Screen().Screenshot();
  // Starts at the largest distance, so the check fails if no comparison ever runs.
  double lDistance = 255;
  PumpUntil([&] {
    // The client screen is cut to the shared display's rectangle at the top left before comparing.
    // The comparison is retried for up to 20 seconds because frames arrive over time.
    lDistance = ImageDistance(ccClientScreen.Screenshot().copy(lShared.rect()), lShared);
    return lDistance < 20;
  }, seconds(20));
  EXPECT_LT(lDistance, 20) << "client screen differs from the shared one";

  ccDesktop->Disconnect();
  ASSERT_TRUE(lDisconnected.wait(20000)) << Log();
  EXPECT_EQ(lDisconnected.count(), 1);
  // clDiscLocal marks a session ended from this side.
  EXPECT_EQ(lDisconnected.front().front().toInt(), clDiscLocal);
  // Closed through its window, not by a signal.
  EXPECT_TRUE(ccLog.last().contains(QStringLiteral("Status 0"))) << Log();
  EXPECT_TRUE(PumpUntil([&] { return ProcessGone(lPid); }));
}

TEST_F(RemoteDesktopFixture, AWrongPasswordIsReportedOnceAsRefusedCredentials) {
  ccDesktop->SetClearTextPassword(QStringLiteral("falsch"));
  QSignalSpy lConnected(ccDesktop.get(), &TqorRemoteDesktop::OnConnected);
  QSignalSpy lDisconnected(ccDesktop.get(), &TqorRemoteDesktop::OnDisconnected);
  ASSERT_TRUE(ccDesktop->Connect());
  ASSERT_TRUE(lDisconnected.wait(30000)) << Log();
  EXPECT_EQ(lDisconnected.front().front().toInt(), clDiscBadCredentials) << Log();
  // Events are pumped for 200 ms more, so a second OnDisconnected would be caught.
  PumpUntil([] { return false; }, milliseconds(200));
  EXPECT_EQ(lDisconnected.count(), 1);
  EXPECT_EQ(lConnected.count(), 0);
}

TEST_F(RemoteDesktopFixture, AServerThatGoesAwayEndsTheSessionWithoutCredentialsMessage) {
  // The client dials a lost server again for over a minute before it gives
  // up; once is enough here.
  ccDesktop->SetAutoReconnectRetries(1);
  QSignalSpy lConnected(ccDesktop.get(), &TqorRemoteDesktop::OnConnected);
  QSignalSpy lDisconnected(ccDesktop.get(), &TqorRemoteDesktop::OnDisconnected);
  ASSERT_TRUE(ccDesktop->Connect());
  ASSERT_TRUE(lConnected.wait(30000)) << Log();
  // The server is killed while the session is connected. The test checks only which reasons must
  // not appear, not the exact one.
  ccServer.Kill();
  // 60 seconds cover the single reconnect attempt before the client gives up.
  ASSERT_TRUE(lDisconnected.wait(60000)) << Log();
  const int lReason = lDisconnected.front().front().toInt();
  EXPECT_NE(lReason, clDiscBadCredentials) << Log();
  EXPECT_NE(lReason, clDiscLocal) << Log();
}

TEST_F(RemoteDesktopFixture, AClientKilledFromOutsideIsAFatalErrorAndADisconnection) {
  QSignalSpy lConnected(ccDesktop.get(), &TqorRemoteDesktop::OnConnected);
  QSignalSpy lFatal(ccDesktop.get(), &TqorRemoteDesktop::OnFatalError);
  QSignalSpy lDisconnected(ccDesktop.get(), &TqorRemoteDesktop::OnDisconnected);
  ASSERT_TRUE(ccDesktop->Connect());
  ASSERT_TRUE(lConnected.wait(30000)) << Log();
  ::kill(static_cast<pid_t>(ccDesktop->ProcessId()), SIGKILL);
  ASSERT_TRUE(lDisconnected.wait(20000)) << Log();
  // The outside SIGKILL appears as exactly one fatal error carrying the signal number, plus a
  // disconnection as client failure.
  ASSERT_EQ(lFatal.count(), 1);
  EXPECT_EQ(lFatal.front().front().toInt(), SIGKILL);
  EXPECT_EQ(lDisconnected.front().front().toInt(), clDiscClientFailed);
}

TEST_F(RemoteDesktopFixture, SessionsFollowEachOtherAndNoneOutlivesTheControl) {
  QSignalSpy lConnected(ccDesktop.get(), &TqorRemoteDesktop::OnConnected);
  QSignalSpy lDisconnected(ccDesktop.get(), &TqorRemoteDesktop::OnDisconnected);
  // Each of three rounds connects, sees a second Connect refused, disconnects and waits for the
  // process to exit. The spies count across rounds, hence the comparison with i.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ccDesktop->Connect()) << Log();
    EXPECT_FALSE(ccDesktop->Connect()) << "a second client while one runs";
    const qint64 lPid = ccDesktop->ProcessId();
    ASSERT_TRUE(PumpUntil([&] { return lConnected.count() == i; }, seconds(30))) << Log();
    ccDesktop->Disconnect();
    ASSERT_TRUE(PumpUntil([&] { return lDisconnected.count() == i; }, seconds(20))) << Log();
    EXPECT_TRUE(PumpUntil([&] { return ProcessGone(lPid); }));
  }
  // A running client goes with the control.
  ASSERT_TRUE(ccDesktop->Connect());
  const qint64 lPid = ccDesktop->ProcessId();
  ASSERT_TRUE(PumpUntil([&] { return lConnected.count() == 4; }, seconds(30))) << Log();
  // Destroying the control while it is connected must end its client process as well.
  ccDesktop.reset();
  EXPECT_TRUE(PumpUntil([&] { return ProcessGone(lPid); }));
}

TEST(RemoteDesktop, AMissingClientProgramEndsAtOnceWithAReason) {
  TqorRemoteDesktop lDesktop;
  lDesktop.SetClientProgram(QStringLiteral("/nonexistent/xfreerdp"));
  QSignalSpy lDisconnected(&lDesktop, &TqorRemoteDesktop::OnDisconnected);
  EXPECT_FALSE(lDesktop.Connect());
  // Connect fails at once, but the disconnection may already have been emitted or may still come,
  // hence the count or the wait.
  ASSERT_TRUE(lDisconnected.count() == 1 || lDisconnected.wait(5000));
  EXPECT_EQ(lDisconnected.count(), 1);
  EXPECT_EQ(lDisconnected.front().front().toInt(), clDiscClientFailed);
}
