// The session starter against the reference session host over real SSH on
// loopback: login, documents both ways, file names, terminate, check-alive.
#include "qorRDPTunnelServerClient.h"
#include "qorServerConfig.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorTestPump.h"
#include "qorTestTcp.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono;

namespace {

constexpr const char* ctMail = "anna@example.org";

// Builds deterministic bytes, each one seed + 7*i + i/2048 truncated to char; for example, seed 1
// at i = 2048 gives 1 + 14336 + 1, which truncates to 2.
QByteArray Document(qsizetype plSize, char pcSeed) {
  QByteArray lData(plSize, Qt::Uninitialized);
  for (qsizetype i = 0; i < plSize; ++i) lData[i] = static_cast<char>(pcSeed + i * 7 + (i >> 11));
  return lData;
}

// Compares hex SHA-256 strings, so a failed EXPECT_EQ prints two short hashes instead of whole
// buffers.
QByteArray Sha(const QByteArray& pcData) { return QCryptographicHash::hash(pcData, QCryptographicHash::Sha256).toHex(); }

QByteArray FileBytes(const std::filesystem::path& ptFile) {
  QFile lFile(QString::fromStdString(ptFile.string()));
  // A file that can't be opened yields the marker "<missing>", so the hash comparison fails
  // instead of the read.
  return lFile.open(QIODevice::ReadOnly) ? lFile.readAll() : QByteArray("<missing>");
}

// Wires one user into a session host attached to a session server, plus a starter client whose
// dispatcher query points at that server; callbacks count session starts and collect failures for
// the tests to check.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TqorUserConfig lAnna;
    lAnna.ctMail = ctMail;
    lAnna.ctPassword = "Geheim!";
    lAnna.ctServerHost = "127.0.0.1";
    lAnna.clServerPort = 1;
    lAnna.ctTunnelHost = "127.0.0.1";
    // The user's tunnel target is the echo server, so bytes sent into the tunnel come back
    // unchanged.
    lAnna.clTunnelPort = ccEcho.Port();
    lAnna.ceMode = smProgram;
    lAnna.ctRemoteLogin = "anna";
    lAnna.ctStartCommand = "writer %ID%";
    lAnna.ccScannerProfiles = {"Scan", "Fax"};
    TqorServerConfig lConfig;
    lConfig.ccUsers.push_back(lAnna);
    TqorSessionHostOptions lOptions;
    lOptions.ctStateFolder = ccState.path().toStdString();
    lOptions.clAnswerTimeoutSeconds = 5;
    lOptions.clFileNameTimeoutSeconds = 5;
    ccHost = std::make_unique<TqorSessionHost>(lConfig, lOptions);
    ccHost->Attach(ccServer);
    ccServer.Start();

    ccClient.SetMail(QString::fromLatin1(ctMail));
    ccClient.SetPasswd(QStringLiteral("Geheim!"));
    // The server's port is read when the client asks, which happens after Start in SetUp.
    ccClient.OnQueryDispatcher = [this](TqorRDPStarterClient&, const QString&, QString& h, int& p) {
      h = QStringLiteral("127.0.0.1");
      p = ccServer.Port();
    };
    ccClient.OnStartSession = [this](TqorRDPStarterClient&) { ++clStarted; };
    ccClient.OnSessionFailed = [this](TqorRDPStarterClient&, TqorSessionFailure f, const QString&) {
      ccFailures.push_back(f);
    };
  }
  void TearDown() override {
    ccClient.Disconnect();
    ccServer.Stop();
  }

  // Login needs all three steps: Connect succeeds, OnStartSession fires exactly once while the
  // event loop is pumped, and the host registers the mail.
  void Login() {
    ASSERT_TRUE(ccClient.Connect(10)) << ccClient.LastError().toStdString();
    ASSERT_TRUE(PumpUntil([&] { return clStarted == 1; }));
    ASSERT_TRUE(ccHost->WaitForUser(ctMail, seconds(5)));
  }

  QTemporaryDir ccState;
  TqorTestTcpServer ccEcho{&EchoHandler};
  TqorSessionServer ccServer{TqorSessionServerOptions{}};
  std::unique_ptr<TqorSessionHost> ccHost;
  TqorRDPStarterClient ccClient;
  int clStarted = 0;
  std::vector<TqorSessionFailure> ccFailures;
};

}  // namespace

TEST_F(HostFixture, LoginRegistersAndOpensTheTunnelToTheUsersTarget) {
  Login();
  EXPECT_EQ(ccClient.TunnelHost(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(ccClient.TunnelDestPort(), ccEcho.Port());
  EXPECT_EQ(ccClient.Mode(), rmProgram);
  EXPECT_EQ(ccClient.Login(), QStringLiteral("anna"));
  EXPECT_EQ(ccClient.StartCommand(), QStringLiteral("writer %ID%"));
  EXPECT_GE(ccClient.TunnelSourcePort(), 11000);
  EXPECT_EQ(ccClient.TunnelCount(), 1);
  EXPECT_TRUE(ccFailures.empty());
  // The tunnel reaches the user's target: the echo server answers through it.
  TqorFd lSocket = ConnectTcp("127.0.0.1", ccClient.TunnelSourcePort(), 2000);
  ASSERT_TRUE(lSocket.Valid());
  ASSERT_EQ(::send(lSocket.Get(), "hallo", 5, 0), 5);
  char laBack[5] = {};
  std::size_t lGot = 0;
  // Reads without blocking and pumps the event loop for 20 ms between tries, so the client can
  // move tunnel data; it stops after 100 tries or once all 5 bytes have arrived.
  for (int i = 0; i < 100 && lGot < 5; ++i) {
    const ssize_t n = ::recv(lSocket.Get(), laBack + lGot, 5 - lGot, MSG_DONTWAIT);
    if (n > 0) lGot += static_cast<std::size_t>(n);
    PumpUntil([] { return false; }, milliseconds(20));
  }
  EXPECT_EQ(std::string(laBack, lGot), "hallo");

  QStringList lProfiles;
  ccClient.OnScannerProfilesReceived = [&](TqorRDPStarterClient&, const QStringList& l) { lProfiles = l; };
  EXPECT_TRUE(ccClient.ReadScannerProfiles());
  EXPECT_EQ(lProfiles, (QStringList{QStringLiteral("Scan"), QStringLiteral("Fax")}));
}

// A refused registration must report exactly one sfRegistrationRefused, never start a session or
// open a tunnel, and leave the host with no registered users.
TEST_F(HostFixture, AWrongPasswordEndsInSessionFailedWithoutATunnel) {
  ccClient.SetPasswd(QStringLiteral("falsch"));
  ccClient.Connect(10);
  ASSERT_TRUE(PumpUntil([&] { return !ccFailures.empty(); }));
  EXPECT_EQ(ccFailures, std::vector<TqorSessionFailure>{sfRegistrationRefused});
  EXPECT_EQ(clStarted, 0);
  EXPECT_EQ(ccClient.TunnelCount(), 0);
  EXPECT_TRUE(ccHost->Users().ccUsers.empty());
}

TEST_F(HostFixture, DocumentsArriveByteIdenticalBothWays) {
  Login();
  QByteArray lReceived;
  QString lReceivedInfo;
  ccClient.OnFileReceived = [&](TqorRDPStarterClient&, const QString& i, QIODevice& d, TqorEventState& s) {
    // Only the threaded event state reads the stream, so the data is taken exactly once per
    // delivery.
    if (s != iesThreaded) return;
    lReceivedInfo = i;
    lReceived = d.readAll();
  };
  QByteArray lOffered;
  ccClient.OnFileLoad = [&](TqorRDPStarterClient&, const QString&, QIODevice& d, TqorEventState&) { d.write(lOffered); };

  // Sizes cover empty, one byte, exactly 102400, and twice that plus one; each size also seeds
  // different content.
  for (const qsizetype lSize : {qsizetype{0}, qsizetype{1}, qsizetype{102400}, qsizetype{2 * 102400 + 1}}) {
    SCOPED_TRACE(lSize);
    const QByteArray lDoc = Document(lSize, static_cast<char>(lSize));
    // Server -> client.
    lReceived = QByteArray("<none>");
    const TqorPushOutcome lPush = OffGui([&] { return ccHost->PushDocument(ctMail, lDoc, "SAVE=Bericht.pdf"); });
    EXPECT_TRUE(lPush.cbOk) << lPush.JsonLine();
    EXPECT_EQ(lPush.ctInfo, "SAVE=Bericht.pdf");
    EXPECT_EQ(Sha(lReceived), Sha(lDoc));
    EXPECT_EQ(lReceivedInfo, QStringLiteral("SAVE=Bericht.pdf"));
    // Client -> server (an upload), stored by the server.
    std::filesystem::remove_all(ccHost->UploadFolder());
    EXPECT_TRUE(ccClient.SendDocument(QStringLiteral("SCANNER=Scan|seite.pdf"), lDoc));
    // An empty upload is sent, but nothing is checked on disk for it.
    if (lSize > 0) {
      std::vector<std::filesystem::path> lStored;
      for (const auto& e : std::filesystem::directory_iterator(ccHost->UploadFolder())) {
        // Each stored document has a sibling file, named with .info appended, that holds the info
        // string.
        if (e.path().extension() != ".info") lStored.push_back(e.path());
      }
      ASSERT_EQ(lStored.size(), 1u);
      EXPECT_EQ(Sha(FileBytes(lStored[0])), Sha(lDoc));
      EXPECT_EQ(FileBytes(lStored[0].string() + ".info"), QByteArray("SCANNER=Scan|seite.pdf"));
    }
    // The server pulls a file.
    lOffered = lDoc;
    const TqorPullOutcome lPull = OffGui([&] { return ccHost->Pull(ctMail, "LOAD=brief.odt"); });
    ASSERT_TRUE(lPull.cbOk) << lPull.JsonLine();
    EXPECT_EQ(lPull.clSize, lSize);
    EXPECT_EQ(Sha(FileBytes(lPull.ctFile)), Sha(lDoc));
  }
  // Every transfer must be finished before the test ends.
  EXPECT_TRUE(PumpUntil([&] { return ccClient.TransferCount() == 0; }));
}

TEST_F(HostFixture, ABrokenPushIsRefusedAndNothingIsDelivered) {
  Login();
  int lDelivered = 0;
  ccClient.OnFileReceived = [&](TqorRDPStarterClient&, const QString&, QIODevice&, TqorEventState&) { ++lDelivered; };
  const QByteArray lDoc = Document(150000, 'b');
  TqorPushOverrides lUnknown;
  lUnknown.cbUnknownHandle = true;
  TqorPushOverrides lTooSmall;
  lTooSmall.clWrongTotal = 1000;
  // Each override spoils the first chunk, one with an unknown handle and one declaring 1000 bytes
  // for a 150000-byte document; the host must stop after that single refused chunk, and the client
  // must never fire OnFileReceived.
  for (const TqorPushOverrides& o : {lUnknown, lTooSmall}) {
    const TqorPushOutcome lPush = OffGui([&] { return ccHost->PushDocument(ctMail, lDoc, "SAVE=x.pdf", o); });
    EXPECT_FALSE(lPush.cbOk) << lPush.JsonLine();
    EXPECT_EQ(lPush.clChunks, 1) << "the first chunk is already refused";
  }
  EXPECT_EQ(lDelivered, 0);
}

TEST_F(HostFixture, FileNamesAreAskedAndAnswered) {
  Login();
  bool lCancel = false;
  ccClient.OnRequestFileName = [&](TqorRDPStarterClient&, TqorFileRequestType, const QString&, const QString&,
                                   QString& n, bool& c) {
    n = QStringLiteral("/home/anna/Brief.pdf");
    c = lCancel;
  };
  // The first round answers with a name and the second sets cancel; a cancel still counts as a
  // successful exchange, with cbChosen false and an empty name.
  for (const bool lCancelNow : {false, true}) {
    lCancel = lCancelNow;
    const TqorFileNameOutcome lAsk = OffGui([&] { return ccHost->AskFileName(ctMail, ifrSave, "PDF|*.pdf", "pdf"); });
    EXPECT_TRUE(lAsk.cbOk) << lAsk.JsonLine();
    EXPECT_EQ(lAsk.cbChosen, !lCancelNow);
    EXPECT_EQ(lAsk.ctFileName, lCancelNow ? "" : "/home/anna/Brief.pdf");
  }
}

TEST_F(HostFixture, CheckAliveWhileTheGuiIsBusyAndTerminateOnce) {
  Login();
  // Nothing serves the GUI thread while the host asks.
  const TqorAliveOutcome lAlive = std::async(std::launch::async, [&] { return ccHost->CheckAlive(ctMail); }).get();
  EXPECT_TRUE(lAlive.cbOk && lAlive.cbAlive) << lAlive.JsonLine();

  std::atomic<int> lTerminated{0};
  ccClient.OnTerminate = [&](TqorRDPStarterClient&) { ++lTerminated; };
  const auto lStart = steady_clock::now();
  const TqorAnswerOutcome lEnd = OffGui([&] { return ccHost->Terminate(ctMail); });
  EXPECT_TRUE(lEnd.cbOk && lEnd.cbAnswer) << lEnd.JsonLine();
  ASSERT_TRUE(PumpUntil([&] { return lTerminated > 0; }));
  // At least 100 ms must pass between the Terminate call and the callback firing.
  EXPECT_GE(steady_clock::now() - lStart, milliseconds(100));
  // Pumping another 300 ms shows that OnTerminate is not fired a second time.
  PumpUntil([] { return false; }, milliseconds(300));
  EXPECT_EQ(lTerminated, 1);
}
