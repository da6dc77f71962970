// The self-update through the real program and its window: a copy of
// delvano-remote in a folder of its own, the reference server offering a
// newer build for the remembered login, the question answered Yes with the
// keyboard on a virtual display. The new build must name the offered version
// before it takes the program's place; then it is started and the old
// program ends. A build that names another version changes nothing.
#include "qorTestChild.h"
#include "qorTestDisplay.h"
#include "qorTestPump.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

using namespace std::chrono;
using nlohmann::json;

namespace {

constexpr const char* ctOffered = "0.1.0.77";

QByteArray FileBytes(const QString& ptPath) {
  QFile lFile(ptPath);
  return lFile.open(QIODevice::ReadOnly) ? lFile.readAll() : QByteArray("<missing>");
}

QByteArray Sha(const QByteArray& pcBytes) { return QCryptographicHash::hash(pcBytes, QCryptographicHash::Sha256).toHex(); }

int FreePort() { return LocalPort(ListenLoopback(0).Get()); }

class WindowUpdate : public ::testing::Test {
 protected:
  // ptAnswers: what the offered build prints for --version.
  void Start(const std::string& ptAnswers) {
    ASSERT_TRUE(ccDir.isValid());
    ASSERT_TRUE(ccScreen.Valid());
    ctDir = ccDir.path().toStdString();
    TqorTestChild lCerts({"/bin/bash", DELVANO_MAKE_TEST_CERTS, ctDir}, {});
    ASSERT_EQ(lCerts.WaitExit(seconds(60)), 0) << lCerts.Errors();

    // The offered build: says its version, and when started as the program
    // leaves a mark.
    ctMarker = ctDir + "/new-build-started";
    std::ofstream(ctDir + "/new-build.bin") << "#!/bin/sh\n"
                                               "if [ \"$1\" = --version ]; then echo " + ptAnswers + "; exit 0; fi\n"
                                               "touch '" + ctMarker + "'\n";
    // The program as a user has it: a copy in a folder the user may write.
    QDir(ccDir.path()).mkpath(QStringLiteral("bin"));
    ctProgram = ccDir.filePath(QStringLiteral("bin/delvano-remote"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(DELVANO_REMOTE), ctProgram));
    ccOldBytes = FileBytes(ctProgram);

    const int lSsh = FreePort();
    ctHttps = std::to_string(FreePort());
    std::ofstream(ctDir + "/config.json") << json{
        {"dispatcher", {{"listen", "127.0.0.1"}, {"port", std::stoi(ctHttps)}, {"cert", "server.pem"}, {"key", "server.key"}}},
        {"session_server", {{"listen", "127.0.0.1"}, {"port", lSsh}}},
        {"update", {{"version", ctOffered}, {"file", "new-build.bin"}}},
        {"users",
         {{{"mail", "anna@example.org"}, {"password", "Geheim!"}, {"server_host", "127.0.0.1"}, {"server_port", lSsh},
           {"tunnel_host", "127.0.0.1"}, {"tunnel_port", 3389}, {"mode", "session"}, {"remote_login", "anna"}}}}}
                                                 .dump(2);
    ccServer = std::make_unique<TqorTestChild>(
        std::vector<std::string>{DELVANO_SERVER, "--config", ctDir + "/config.json", "--control", ctDir + "/ctl.sock"},
        std::vector<std::string>{});
    const std::string lSeen = ccServer->ReadUntil("dispatcher listening", seconds(30));
    ASSERT_NE(lSeen.find("dispatcher listening"), std::string::npos) << lSeen << ccServer->Errors();

    // The remembered login: the check runs as soon as the window shows.
    QDir(ccDir.path()).mkpath(QStringLiteral("config/Qor Software"));
    std::ofstream(ctDir + "/config/Qor Software/DelvanoRemote.conf") << "[LastLogin]\nUser=anna@example.org\n";
    QDir(ccDir.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(ccDir.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A thread-sanitized build of the program on a real display: Qt's own
    // thread pools (not built with the sanitizer) would fill its report with
    // races inside Qt alone; the program's own threads are checked in the
    // session and window tests.
    const char* lTsan = std::getenv("TSAN_OPTIONS");
    ccProgram = std::make_unique<TqorTestChild>(
        std::vector<std::string>{ctProgram.toStdString()},
        std::vector<std::string>{"TSAN_OPTIONS=" + std::string(lTsan ? lTsan : "") + " report_bugs=0",
                                 "DISPLAY=" + ccScreen.Display(), "QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + ctDir + "/config",
                                 "XDG_RUNTIME_DIR=" + ctDir + "/runtime", "HOME=" + ctDir,
                                 "DELVANO_SERVICE_URL=https://127.0.0.1:" + ctHttps + "/delvanoremote/wsdl.php",
                                 "DELVANO_CA_FILE=" + ctDir + "/ca.pem"});
  }

  void TearDown() override {
    if (ccProgram && ccProgram->WaitExit(milliseconds(0)) == -1) {
      ccProgram->Signal(SIGTERM);
      ccProgram->WaitExit(seconds(20));
    }
    if (ccServer) {
      ccServer->Signal(SIGTERM);
      ccServer->WaitExit(seconds(20));
    }
  }

  // Presses Return in the first window titled "Programmupdate" on the
  // virtual display, once it is there (xdotool waits for it).
  bool AnswerUpdateBox() {
    TqorTestChild lKey({"/usr/bin/timeout", "60", "/bin/sh", "-c",
                        "w=$(xdotool search --sync --onlyvisible --name '^Programmupdate$' | head -n 1) && "
                        "xdotool windowfocus --sync \"$w\" key --clearmodifiers Return"},
                       {"DISPLAY=" + ccScreen.Display()});
    lKey.CloseStdin();
    return lKey.WaitExit(seconds(90)) == 0;
  }

  // Until the program's log (stderr) holds ptText.
  bool WaitForLog(const std::string& ptText) {
    return PumpUntil([&] {
      ccProgram->ReadAtLeast(1 << 20, milliseconds(20));
      return ccProgram->Errors().find(ptText) != std::string::npos;
    }, seconds(90));
  }

  QTemporaryDir ccDir;
  TqorTestXvfb ccScreen{1024, 768};
  std::string ctDir;
  std::string ctHttps;
  std::string ctMarker;
  QString ctProgram;
  QByteArray ccOldBytes;
  std::unique_ptr<TqorTestChild> ccServer;
  std::unique_ptr<TqorTestChild> ccProgram;
};

}  // namespace

TEST_F(WindowUpdate, YesInstallsTheNewBuildStartsItAndEndsTheOldProgram) {
  Start(ctOffered);
  ASSERT_TRUE(AnswerUpdateBox()) << ccProgram->Errors();
  EXPECT_EQ(ccProgram->WaitExit(seconds(90)), 0) << ccProgram->Errors();
  EXPECT_TRUE(PumpUntil([&] { return QFile::exists(QString::fromStdString(ctMarker)); }, seconds(30)))
      << "the new build was not started";
  EXPECT_EQ(FileBytes(ctProgram), FileBytes(QString::fromStdString(ctDir + "/new-build.bin")));
  EXPECT_EQ(Sha(FileBytes(ctProgram + QStringLiteral("$00"))), Sha(ccOldBytes)) << "the previous build is kept";
  EXPECT_FALSE(QFile::exists(ctProgram + QStringLiteral(".download")));
}

TEST_F(WindowUpdate, ABuildNamingAnotherVersionChangesNothing) {
  Start("9.9.9.9");
  ASSERT_TRUE(AnswerUpdateBox()) << ccProgram->Errors();
  ASSERT_TRUE(WaitForLog("Programmupdate fehlgeschlagen")) << ccProgram->Errors();
  EXPECT_NE(ccProgram->Errors().find("9.9.9.9"), std::string::npos) << ccProgram->Errors();
  EXPECT_EQ(ccProgram->WaitExit(milliseconds(0)), -1) << "the program goes on";
  EXPECT_EQ(Sha(FileBytes(ctProgram)), Sha(ccOldBytes));
  EXPECT_FALSE(QFile::exists(ctProgram + QStringLiteral("$00")));
  EXPECT_FALSE(QFile::exists(ctProgram + QStringLiteral(".download")));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(ctMarker)));
}
