// delvano-remote --headless against the whole local stack, each a real
// process: delvano-server (dispatcher over HTTPS, SSH session server,
// control socket) and the client, which logs in, opens the tunnel, saves a
// pushed document, serves a pulled file and ends when the server says so.
#include "qorSocket.h"
#include "qorTestChild.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using namespace std::chrono;
using nlohmann::json;

namespace {

// The port number the system assigns to a loopback listener opened on port 0.
int FreePort() { return LocalPort(ListenLoopback(0).Get()); }

// A client of the server's control socket: one request line out, the
// outcome line of that action back (event lines in between are skipped).
class TControl {
 public:
  // The path is cut to fit sun_path with its last byte left zero; when connect fails the
  // descriptor is reset, so Connected reports false.
  explicit TControl(const std::string& ptPath) : ccFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un lAddr{};
    lAddr.sun_family = AF_UNIX;
    ptPath.copy(lAddr.sun_path, sizeof lAddr.sun_path - 1);
    if (::connect(ccFd.Get(), reinterpret_cast<sockaddr*>(&lAddr), sizeof lAddr) != 0) ccFd.Reset();
  }
  bool Connected() const { return static_cast<bool>(ccFd); }

  // Returns an empty json when sending fails, the peer closes, or no line with the request's
  // action arrives within 30 s; lines of other actions and lines that do not parse as an object
  // are dropped, and bytes after a taken line wait in ctBuffer for the next call.
  json Ask(const json& pcRequest) {
    const std::string lLine = pcRequest.dump() + "\n";
    // MSG_NOSIGNAL turns a closed peer into a send error instead of SIGPIPE.
    if (::send(ccFd.Get(), lLine.data(), lLine.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lLine.size())) return {};
    const auto lDeadline = steady_clock::now() + seconds(30);
    while (steady_clock::now() < lDeadline) {
      const std::size_t lEnd = ctBuffer.find('\n');
      if (lEnd != std::string::npos) {
        const json lGot = json::parse(ctBuffer.substr(0, lEnd), nullptr, false);
        ctBuffer.erase(0, lEnd + 1);
        if (lGot.is_object() && lGot.value("action", "") == pcRequest.value("action", "")) return lGot;
        continue;
      }
      pollfd lWatch{ccFd.Get(), POLLIN, 0};
      // Polling in 100 ms slices lets the loop check the deadline while the server is silent.
      if (::poll(&lWatch, 1, 100) <= 0) continue;
      char laBuffer[4096];
      const ssize_t n = ::recv(ccFd.Get(), laBuffer, sizeof laBuffer, 0);
      if (n <= 0) return {};
      ctBuffer.append(laBuffer, static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  TqorFd ccFd;
  std::string ctBuffer;
};

class HeadlessFixture : public ::testing::Test {
 protected:
  // Certificates, the documents folder, two free ports and a config with one user come first; the
  // server is started with them, and the test goes on only once its log reports the dispatcher
  // listening.
  void SetUp() override {
    ASSERT_TRUE(ccDir.isValid());
    ctDir = ccDir.path().toStdString();
    TqorTestChild lCerts({"/bin/bash", DELVANO_MAKE_TEST_CERTS, ctDir}, {});
    ASSERT_EQ(lCerts.WaitExit(seconds(60)), 0) << lCerts.Errors();
    QDir(ccDir.path()).mkdir(QStringLiteral("documents"));
    const int lSsh = FreePort();
    ctHttps = std::to_string(FreePort());
    std::ofstream(ctDir + "/config.json") << json{
        {"dispatcher", {{"listen", "127.0.0.1"}, {"port", std::stoi(ctHttps)}, {"cert", "server.pem"}, {"key", "server.key"}}},
        {"session_server", {{"listen", "127.0.0.1"}, {"port", lSsh}, {"check_alive_seconds", 1}}},
        {"users",
         {{{"mail", "anna@example.org"}, {"password", "Geheim!"}, {"server_host", "127.0.0.1"}, {"server_port", lSsh},
           {"tunnel_host", "127.0.0.1"}, {"tunnel_port", 3389}, {"mode", "program"}, {"remote_login", "anna"},
           {"start_command", "writer %ID%"}}}}}.dump(2);
    ccServer = std::make_unique<TqorTestChild>(
        std::vector<std::string>{DELVANO_SERVER, "--config", ctDir + "/config.json", "--control", ctDir + "/ctl.sock"},
        std::vector<std::string>{});
    const std::string lSeen = ccServer->ReadUntil("dispatcher listening", seconds(30));
    ASSERT_NE(lSeen.find("dispatcher listening"), std::string::npos) << lSeen << ccServer->Errors();
  }
  void TearDown() override {
    if (ccServer) {
      // The server must end with status 0 on SIGTERM, or the test fails in teardown.
      ccServer->Signal(SIGTERM);
      EXPECT_EQ(ccServer->WaitExit(seconds(20)), 0) << ccServer->Errors();
    }
  }

  std::vector<std::string> ClientEnvironment() const {
    // HOME and XDG_CONFIG_HOME point into the temporary folder, so the client's settings are read
    // and written there.
    return {"DELVANO_SERVICE_URL=https://127.0.0.1:" + ctHttps + "/delvanoremote/wsdl.php",
            "DELVANO_CA_FILE=" + ctDir + "/ca.pem", "HOME=" + ctDir, "XDG_CONFIG_HOME=" + ctDir + "/config"};
  }

  std::unique_ptr<TqorTestChild> StartClient(const std::string& ptPassword) {
    auto lClient = std::make_unique<TqorTestChild>(
        std::vector<std::string>{DELVANO_REMOTE, "--headless", "--login", "anna@example.org", "--password-stdin",
                                 "--documents", ctDir + "/documents"},
        ClientEnvironment());
    // --password-stdin takes the password as one line on standard input.
    lClient->Write(ptPassword + "\n");
    return lClient;
  }

  QTemporaryDir ccDir;
  std::string ctDir;
  std::string ctHttps;
  std::unique_ptr<TqorTestChild> ccServer;
};

}  // namespace

TEST_F(HeadlessFixture, LogsInKeepsTheSessionExchangesDocumentsAndEndsWhenTheServerSaysSo) {
  auto lClient = StartClient("Geheim!");
  // Reading stops at the line that announces the session start, so everything before it, the
  // tunnel line included, is in lLogin.
  const std::string lLogin = lClient->ReadUntil("Sitzung startet", seconds(60));
  ASSERT_NE(lLogin.find("Tunnel offen: 127.0.0.1:1"), std::string::npos) << lLogin << lClient->Errors();
  // The %ID% in start_command reaches the client's output replaced by an identifier in braces.
  EXPECT_NE(lLogin.find("Startbefehl: writer {5E2D7C10-3F84-4B9A-8C61-0D4E9A7B3F52}"), std::string::npos) << lLogin;

  TControl lControl(ctDir + "/ctl.sock");
  ASSERT_TRUE(lControl.Connected());
  // The SAVE= path is in Windows form; the document lands in the client's documents folder under
  // its last name part, Gruss.txt.
  const json lPush = lControl.Ask({{"action", "push"},
                                   {"user", "anna@example.org"},
                                   {"text", "Grüße aus der Sitzung"},
                                   {"info", "SAVE=C:\\Users\\anna\\Gruss.txt"}});
  ASSERT_EQ(lPush.value("ok", false), true) << lPush.dump();
  QFile lSaved(QString::fromStdString(ctDir + "/documents/Gruss.txt"));
  ASSERT_TRUE(lSaved.open(QIODevice::ReadOnly));
  EXPECT_EQ(lSaved.readAll(), QByteArray("Grüße aus der Sitzung"));

  std::ofstream(ctDir + "/documents/Antwort.txt") << "Antwort";
  const json lPull = lControl.Ask({{"action", "pull"}, {"user", "anna@example.org"}, {"info", "LOAD=Antwort.txt"}});
  ASSERT_EQ(lPull.value("ok", false), true) << lPull.dump();
  // 7 is the byte length of "Antwort", written just before.
  EXPECT_EQ(lPull.value("size", -1), 7);

  const json lAsk = lControl.Ask(
      {{"action", "ask_file_name"}, {"user", "anna@example.org"}, {"type", "save"}, {"filter", "*.pdf"}, {"default", "pdf"}});
  EXPECT_EQ(lAsk.value("ok", false), true) << lAsk.dump();
  // A headless client has no window for the save dialog: the action succeeds but nothing is
  // chosen.
  EXPECT_EQ(lAsk.value("chosen", true), false) << "refused without a window";

  // The server's periodic check-alive (every second here) is answered.
  const json lAlive = lControl.Ask({{"action", "check_alive"}, {"user", "anna@example.org"}});
  EXPECT_EQ(lAlive.value("alive", false), true) << lAlive.dump();

  const json lEnd = lControl.Ask({{"action", "terminate"}, {"user", "anna@example.org"}});
  EXPECT_EQ(lEnd.value("answer", false), true) << lEnd.dump();
  // After terminate the client must exit with status 0 within 20 s; its remaining output is
  // collected once it has ended.
  EXPECT_EQ(lClient->WaitExit(seconds(20)), 0) << lClient->Errors();
  const std::string lRest = lClient->ReadAtLeast(1 << 20, milliseconds(200));
  EXPECT_NE(lRest.find("Dokument gespeichert"), std::string::npos) << lRest;
  EXPECT_NE(lRest.find("Der Server hat die Sitzung beendet"), std::string::npos) << lRest;
}

TEST_F(HeadlessFixture, AWrongPasswordEndsWithTheReasonAndAFailureStatus) {
  auto lClient = StartClient("falsch");
  // A refused login must end the client with status 1 and no tunnel opened.
  EXPECT_EQ(lClient->WaitExit(seconds(60)), 1) << lClient->Errors();
  const std::string lOut = lClient->ReadAtLeast(1 << 20, milliseconds(200));
  EXPECT_NE(lOut.find("Die Anmeldung am Server wurde abgelehnt"), std::string::npos) << lOut;
  EXPECT_EQ(lOut.find("Tunnel offen"), std::string::npos) << lOut;
}

TEST_F(HeadlessFixture, CtrlCEndsTheSessionCleanly) {
  auto lClient = StartClient("Geheim!");
  const std::string lLogin = lClient->ReadUntil("Sitzung startet", seconds(60));
  ASSERT_NE(lLogin.find("Tunnel offen"), std::string::npos) << lLogin << lClient->Errors();
  lClient->Signal(SIGINT);
  // 130 is 128 plus SIGINT's number 2, the status expected after the interrupt.
  EXPECT_EQ(lClient->WaitExit(seconds(20)), 130) << lClient->Errors();
  EXPECT_NE(lClient->ReadAtLeast(1 << 20, milliseconds(200)).find("Abbruch durch den Benutzer"), std::string::npos);
}

TEST_F(HeadlessFixture, ThePasswordIsTypedAtAPromptWithoutEcho) {
  // util-linux's script gives the client a terminal of its own and copies
  // everything the terminal shows to its stdout.
  const std::string lCommand = std::string(DELVANO_REMOTE) +
                               " --headless --login anna@example.org --documents '" + ctDir + "/documents'";
  // script runs the command through a shell, hence the quoted documents path; -e passes on the
  // child's exit status, -f flushes output at once, and the typescript goes to /dev/null.
  TqorTestChild lClient({"/usr/bin/script", "-qefc", lCommand, "/dev/null"}, ClientEnvironment());
  std::string lShown;
  const auto lDeadline = steady_clock::now() + seconds(30);
  // The prompt is awaited in 100 ms reads for up to 30 s, as it may arrive in pieces.
  while (lShown.find("Passwort für anna@example.org:") == std::string::npos && steady_clock::now() < lDeadline) {
    lShown += lClient.ReadAtLeast(1, milliseconds(100));
  }
  ASSERT_NE(lShown.find("Passwort für anna@example.org:"), std::string::npos) << lShown << lClient.Errors();
  lClient.Write("Geheim!\n");
  lShown += lClient.ReadUntil("Sitzung startet", seconds(60));
  EXPECT_NE(lShown.find("Tunnel offen"), std::string::npos) << lShown;
  // The password was typed at the terminal, so finding it in the copy of the terminal's output
  // would mean it was echoed.
  EXPECT_EQ(lShown.find("Geheim!"), std::string::npos) << "the terminal must not show the password: " << lShown;
  // Only cleanup here: the exit status is not checked.
  lClient.Signal(SIGTERM);
  lClient.WaitExit(seconds(20));
}

// What the server says reaches the terminal as text: nothing in it may
// retitle the window, clear the screen or forge a line of its own.
TEST_F(HeadlessFixture, ServerTextsReachTheTerminalWithoutControlCharacters) {
  auto lClient = StartClient("Geheim!");
  const std::string lLogin = lClient->ReadUntil("Sitzung startet", seconds(60));
  ASSERT_NE(lLogin.find("Tunnel offen"), std::string::npos) << lLogin << lClient->Errors();
  TControl lControl(ctDir + "/ctl.sock");
  ASSERT_TRUE(lControl.Connected());
  // The URL carries escape sequences, a BEL and a newline followed by a line shaped like one of
  // the client's own log lines.
  const json lUrl = lControl.Ask({{"action", "open_url"},
                                  {"user", "anna@example.org"},
                                  {"url", "https://example.org/\x1b]0;owned\x07\x1b[2J\n10:00:00 Fehler: gefälscht"}});
  ASSERT_EQ(lUrl.value("ok", false), true) << lUrl.dump();
  // The info text of this push carries an escape sequence and a carriage return.
  const json lPush = lControl.Ask(
      {{"action", "push"}, {"user", "anna@example.org"}, {"text", "x"}, {"info", "PRINT\x1b[31m\rrot"}});
  ASSERT_EQ(lPush.value("ok", false), true) << lPush.dump();
  lControl.Ask({{"action", "terminate"}, {"user", "anna@example.org"}});
  EXPECT_EQ(lClient->WaitExit(seconds(20)), 0) << lClient->Errors();
  const std::string lOut = lClient->ReadAtLeast(1 << 20, milliseconds(200));
  // The escape byte shows up as the three bytes checked here, while the printable rest of the
  // sequence stays as text.
  EXPECT_NE(lOut.find("https://example.org/\xEF\xBF\xBD]0;owned"), std::string::npos) << lOut;
  for (const char lControlChar : {'\x1b', '\x07', '\r'}) EXPECT_EQ(lOut.find(lControlChar), std::string::npos) << lOut;
  // The forged text must not follow a newline, so it cannot appear as a line of its own.
  EXPECT_EQ(lOut.find("\n10:00:00 Fehler: gefälscht"), std::string::npos) << lOut;
}
