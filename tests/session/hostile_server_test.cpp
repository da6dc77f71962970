// A session server that is not what it claims, or that sends what it must
// not: the client, over real SSH on loopback, refuses with a clear reason and
// loses nothing. Another server taking the port with a key of its own (at
// login and at a reconnect), a wrong challenge answer, another user of the
// machine on the tunnel, and documents whose names, kinds, sizes and handles
// try to reach beyond what the user allowed.
#include "qorControllerFixture.h"
#include "qorDocumentHandlers.h"
#include "qorTestChild.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

using namespace std::chrono;

namespace {

class HostileServer : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    QObject::connect(ccController.get(), &TqorSessionController::OnLog, ccController.get(),
                     [this](const QString& l) { ccLog << l; });
  }
  void TearDown() override {
    ccDocuments.reset();
    ControllerFixture::TearDown();
    if (ccImpostor) ccImpostor->Stop();
  }

  // The session server goes away and another one takes its port: its key
  // is one of its own.
  void ImpostorTakesThePort(TqorSessionServerOptions::TqorChallengeMode peChallenge =
                                TqorSessionServerOptions::cmCorrect) {
    TqorSessionServerOptions lOptions;
    lOptions.clPort = ccServer.Port();
    lOptions.ceChallenge = peChallenge;
    ccServer.Stop();
    ccImpostor = std::make_unique<TqorSessionServer>(lOptions);
    ccHost->Attach(*ccImpostor);
    ccImpostor->Start();
  }

  // Logged in until the remote desktop may start: the tunnel's port.
  int LogIn() {
    QSignalSpy lStart(ccController.get(), &TqorSessionController::OnSessionStartRequested);
    ReadyToLogIn(QString::fromLatin1(ctPassword));
    ccController->LoginClick();
    if (!PumpUntil([&] { return lStart.count() == 1; }, seconds(30))) return 0;
    ccController->RemoteDesktopConnected();
    return lStart.front().front().value<TqorSessionStart>().clPort;
  }

  // The server ends the session, the remote desktop with it.
  void LogOut() {
    QSignalSpy lDisconnect(ccController.get(), &TqorSessionController::OnRemoteDesktopDisconnectRequested);
    ASSERT_TRUE(OffGui([&] { return ccHost->Terminate(ctMail); }).cbAnswer);
    ASSERT_TRUE(PumpUntil([&] { return lDisconnect.count() == 1; }));
    ccController->RemoteDesktopDisconnected(0);
    ASSERT_EQ(ccController->State(), ssIdle);
  }

  QString KnownHosts() const { return KnownHostsFileFor(*ccSettings); }
  bool Registered() const { return !ccHost->Users().ccUsers.empty(); }

  // The server's documents go where the window puts them; no desktop
  // program is started.
  void HandleDocuments() {
    ctDocs = ccDir.filePath(QStringLiteral("Dokumente"));
    ccDocuments = std::make_unique<TqorDocumentHandlers>(ccController->Starter(), TqorDocumentShell{}, ctDocs,
                                                         ccDir.filePath(QStringLiteral("work")),
                                                         ccDir.filePath(QStringLiteral("Desktop")));
  }

  std::unique_ptr<TqorSessionServer> ccImpostor;
  std::unique_ptr<TqorDocumentHandlers> ccDocuments;
  QStringList ccLog;
  QString ctDocs;
};

QByteArray ReadFile(const QString& ptPath) {
  QFile lFile(ptPath);
  return lFile.open(QIODevice::ReadOnly) ? lFile.readAll() : QByteArray();
}

}  // namespace

// First contact records the key; a later server on that port with another
// key gets no login at all, and the user learns why and what to do.
TEST_F(HostileServer, AnotherKeyOnTheServersPortGetsNoLogin) {
  ASSERT_GT(LogIn(), 0) << ccShown.join(u'/').toStdString();
  struct stat lInfo{};
  ASSERT_EQ(::stat(QFile::encodeName(KnownHosts()).constData(), &lInfo), 0);
  EXPECT_EQ(lInfo.st_mode & 0777, 0600u);
  EXPECT_TRUE(ReadFile(KnownHosts()).startsWith(QStringLiteral("[127.0.0.1]:%1 ").arg(ccServer.Port()).toLatin1()));
  ASSERT_NO_FATAL_FAILURE(LogOut());

  ImpostorTakesThePort();
  // A new start of the program: only the file knows the key.
  MakeController();
  ccMessages.clear();
  ccShown.clear();
  ReadyToLogIn(QString::fromLatin1(ctPassword));
  ccController->LoginClick();
  ASSERT_TRUE(PumpUntil([&] { return !ccMessages.isEmpty(); }, seconds(30))) << ccShown.join(u'/').toStdString();
  ASSERT_EQ(ccMessages.size(), 1);
  const QString lMessage = ccMessages.front();
  EXPECT_TRUE(lMessage.startsWith(QStringLiteral("Anmeldung|Der Schlüssel des Servers hat sich geändert"))) << lMessage.toStdString();
  const QStringList lKeys = lMessage.split(QStringLiteral("SHA256:")).mid(1);
  ASSERT_EQ(lKeys.size(), 2) << "both keys";
  EXPECT_NE(lKeys[0].left(43), lKeys[1].left(43));
  EXPECT_TRUE(lMessage.contains(KnownHosts()));
  EXPECT_EQ(ccController->State(), ssIdle);
  EXPECT_FALSE(Registered()) << "the credentials reached the impostor";
  EXPECT_FALSE(ccShown.join(u'/').contains(QStringLiteral("neuer Versuch"))) << "no retry: it cannot help";
}

// The session's server goes and an impostor answers the reconnect: the
// session ends with the reason rather than resuming with it.
TEST_F(HostileServer, AnImpostorAtTheReconnectEndsTheSession) {
  ASSERT_GT(LogIn(), 0) << ccShown.join(u'/').toStdString();
  QSignalSpy lDisconnect(ccController.get(), &TqorSessionController::OnRemoteDesktopDisconnectRequested);
  ImpostorTakesThePort();
  ASSERT_TRUE(PumpUntil([&] { return lDisconnect.count() == 1; }, seconds(60)));
  ASSERT_EQ(ccMessages.size(), 1);
  EXPECT_TRUE(ccMessages.front().contains(QStringLiteral("Der Schlüssel des Servers hat sich geändert")));
  ccController->RemoteDesktopDisconnected(0);
  EXPECT_EQ(ccController->State(), ssIdle);
  EXPECT_FALSE(Registered());
}

TEST_F(HostileServer, AWrongChallengeAnswerGetsNoRegistration) {
  ImpostorTakesThePort(TqorSessionServerOptions::cmWrong);
  ReadyToLogIn(QString::fromLatin1(ctPassword));
  ccController->LoginClick();
  ASSERT_TRUE(PumpUntil([&] { return !ccMessages.isEmpty(); }, seconds(30)));
  EXPECT_EQ(ccController->State(), ssIdle);
  EXPECT_FALSE(Registered());
}

// The tunnel's port on 127.0.0.1 is open to every user of the machine: a
// connection from another user's socket is closed at once, the user's own
// connections go on.
TEST_F(HostileServer, AnotherUserOfTheMachineCannotRideTheTunnel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const int lPort = LogIn();
  ASSERT_GT(lPort, 0);
  // As nobody: connect, send a line, print whatever comes back until the end.
  TqorTestChild lNobody({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c",
                         "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(lPort) +
                             " && echo geheim >&3 && cat <&3; echo ende"},
                        {});
  lNobody.CloseStdin();
  const std::string lSeen = lNobody.ReadUntil("ende", seconds(30));
  lNobody.WaitExit(seconds(10));
  EXPECT_EQ(lSeen.find("geheim"), std::string::npos) << "the echo behind the tunnel answered another user";
  EXPECT_NE(lSeen.find("ende"), std::string::npos);
  ASSERT_TRUE(PumpUntil([&] { return ccLog.join(u'\n').contains(QStringLiteral("von Benutzer 65534 zum Tunnel")); }))
      << ccLog.join(u'\n').toStdString();
  // The user's own remote desktop still gets through.
  TqorFd lOwn = ConnectTcp("127.0.0.1", lPort, 5000);
  ASSERT_TRUE(lOwn.Valid());
  ASSERT_EQ(::write(lOwn.Get(), "hallo", 5), 5);
  char lBack[5] = {};
  std::size_t lGot = 0;
  ASSERT_TRUE(PumpUntil([&] {
    const ssize_t n = ::recv(lOwn.Get(), lBack + lGot, sizeof lBack - lGot, MSG_DONTWAIT);
    if (n > 0) lGot += static_cast<std::size_t>(n);
    return lGot == sizeof lBack;
  }));
  EXPECT_EQ(std::string(lBack, sizeof lBack), "hallo");
}

// What the server names is only a file name inside the documents folder;
// what it cannot name at all is refused, and the session goes on.
TEST_F(HostileServer, DocumentsStayInsideWhatTheUserAllowed) {
  HandleDocuments();
  ASSERT_GT(LogIn(), 0);
  const QString lOutside = ccDir.filePath(QStringLiteral("draussen.txt"));
  ASSERT_TRUE(QDir().mkpath(ctDocs));
  {
    QFile lFile(lOutside);
    ASSERT_TRUE(lFile.open(QIODevice::WriteOnly));
    lFile.write("unberührt");
  }
  ASSERT_TRUE(QFile::link(lOutside, QDir(ctDocs).filePath(QStringLiteral("Ziel.txt"))));
  ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(ctDocs).filePath(QStringLiteral("Rohr"))).constData(), 0600), 0);

  struct Case {
    const char* ctInfo;
    const char* ctLandsAs;  // in the documents folder; null: refused
  };
  const Case lCases[] = {
      {"SAVE=..\\..\\Ausbruch.txt", "Ausbruch.txt"},
      {"SAVE=/etc/../tmp/Brief.txt", "Brief.txt"},
      {"SAVE=C:\\Users\\anna\\.bashrc", nullptr},
      {"SAVE=C:\\Users\\anna\\", nullptr},
      {"SAVE=..", nullptr},
      {"SAVE=Rechnung\x1b[2J.txt", nullptr},
      {"SAVE=Ziel.txt", "Ziel.txt"},  // replaces the planted link, not what it points to
  };
  for (const Case& c : lCases) {
    SCOPED_TRACE(c.ctInfo);
    const QByteArray lBytes = QByteArray("Inhalt für ") + c.ctInfo;
    ASSERT_TRUE(OffGui([&] { return ccHost->PushDocument(ctMail, lBytes, c.ctInfo); }).cbOk);
    if (c.ctLandsAs != nullptr) {
      const QString lPath = QDir(ctDocs).filePath(QString::fromLatin1(c.ctLandsAs));
      EXPECT_TRUE(PumpUntil([&] { return ReadFile(lPath) == lBytes; })) << lPath.toStdString();
      EXPECT_FALSE(QFileInfo(lPath).isSymLink());
    }
  }
  // Only what the table let in, nothing beside or above the folder.
  EXPECT_EQ(QDir(ctDocs).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
            (QStringList{"Ausbruch.txt", "Brief.txt", "Rohr", "Ziel.txt"}));
  EXPECT_EQ(ReadFile(lOutside), QByteArray("unberührt"));
  EXPECT_FALSE(QFileInfo::exists(ccDir.filePath(QStringLiteral("Ausbruch.txt"))));

  // A FIFO would block the reader forever; a name that climbs out finds nothing.
  for (const char* lInfo : {"LOAD=Rohr", "LOAD=..\\draussen.txt", "LOAD=C:\\Windows\\win.ini"}) {
    SCOPED_TRACE(lInfo);
    const TqorPullOutcome lPull = OffGui([&] { return ccHost->Pull(ctMail, lInfo); });
    EXPECT_EQ(lPull.clSize, 0) << lPull.JsonLine();
  }

  // Sizes and handles the client never gave out are refused chunk by chunk.
  TqorPushOverrides lHuge;
  lHuge.clWrongTotal = INT32_MAX;
  TqorPushOverrides lUnknown;
  lUnknown.cbUnknownHandle = true;
  for (const TqorPushOverrides& lOverrides : {lHuge, lUnknown}) {
    const TqorPushOutcome lPush =
        OffGui([&] { return ccHost->PushDocument(ctMail, QByteArray(300000, 'x'), "SAVE=gross.bin", lOverrides); });
    EXPECT_FALSE(lPush.cbOk) << lPush.JsonLine();
  }
  EXPECT_FALSE(QFileInfo::exists(QDir(ctDocs).filePath(QStringLiteral("gross.bin"))));
  EXPECT_TRUE(OffGui([&] { return ccHost->CheckAlive(ctMail); }).cbAlive);
  EXPECT_EQ(ccController->State(), ssSessionOpen);
}
