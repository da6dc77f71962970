#pragma once
// The session controller without widgets, logged in over real SSH against the
// reference session host: a stand-in dispatcher that names the host, the
// user's tunnel leading to an echo server, and what the controller shows.

#include "qorServerConfig.h"
#include "qorSessionController.h"
#include "qorSessionHost.h"
#include "qorSessionServer.h"
#include "qorSocket.h"
#include "qorTestPump.h"
#include "qorTestTcp.h"
#include "qorTestUser.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

inline constexpr const char* ctMail = ctTestMail;
inline constexpr const char* ctPassword = ctTestPassword;


// The dispatcher's answers, counted. Shared with the stand-in service
// objects, which the controller makes on other threads.
struct TDispatcherState {
  std::atomic<int> clQueries{0};
  std::atomic<int> clVersionQueries{0};
  std::atomic<int> clPort{0};
};

class TStandInService : public Delvano_RemotePortType {
 public:
  explicit TStandInService(std::shared_ptr<TDispatcherState> pcState) : ccState(std::move(pcState)) {}
  std::optional<DispatchData> QueryDispatcher(const QString&) override {
    ++ccState->clQueries;
    if (ccState->clPort == 0) return std::nullopt;
    DispatchData lData;
    lData.Host = QStringLiteral("127.0.0.1");
    lData.Port = ccState->clPort;
    return lData;
  }
  QString ReadUpdateVersion(const QString&) override {
    ++ccState->clVersionQueries;
    return QString();
  }
  QString ReadUpdateChunk(const QString&, qint32) override { return QString(); }
  qint32 ReadUpdateSize(const QString&) override { return 0; }

 private:
  std::shared_ptr<TDispatcherState> ccState;
};

class ControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ccDir.isValid());
    TqorServerConfig lConfig;
    lConfig.ccUsers.push_back(TestUser(ccEcho.Port(), smProgram, "writer|%ID%"));
    TqorSessionHostOptions lOptions;
    lOptions.ctStateFolder = ccDir.filePath(QStringLiteral("state")).toStdString();
    ccHost = std::make_unique<TqorSessionHost>(lConfig, lOptions);
    ccHost->Attach(ccServer);
    ccServer.Start();
    ccDispatcher->clPort = ccServer.Port();
    MakeController();
  }
  void TearDown() override {
    ccController.reset();
    ccServer.Stop();
  }

  void MakeController() {
    ccController.reset();
    ccSettings = std::make_unique<QSettings>(ccDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    std::shared_ptr<TDispatcherState> lState = ccDispatcher;
    ccController = std::make_unique<TqorSessionController>(
        *ccSettings, [lState] { return std::make_unique<TStandInService>(lState); });
    ccController->Starter().SetSSHTimeout(10);
    // The test binary is no program to update; nothing replaces it.
    ccController->SetProgramFile(ccDir.filePath(QStringLiteral("not-installed/delvano-remote")));
    QObject::connect(ccController.get(), &TqorSessionController::OnProgressChanged, ccController.get(),
                     [this](const QString& t, bool v) {
                       if (v) ccShown << t;
                     });
    QObject::connect(ccController.get(), &TqorSessionController::OnMessage, ccController.get(),
                     [this](const QString& c, const QString& t) { ccMessages << c + u'|' + t; });
  }

  void Remember(const QString& ptLogin) {
    QSettings lSettings(ccDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    lSettings.setValue(QStringLiteral("LastLogin/User"), ptLogin);
  }
  QVariant Stored() {
    QSettings lSettings(ccDir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    return lSettings.value(QStringLiteral("LastLogin/User"));
  }

  // The login typed and its server found reachable, then the password.
  void ReadyToLogIn(const QString& ptPassword) {
    TqorSessionController& c = *ccController;
    c.FormCreate();
    c.SetLoginText(QString::fromLatin1(ctMail));
    c.LoginExit();
    ASSERT_TRUE(WaitReady());
    c.PasswordChange(ptPassword);
  }

  // Until the probe has found the server reachable.
  bool WaitReady() {
    return PumpUntil([&] { return ccShown.contains(QStringLiteral("Server ist bereit")); });
  }

  QTemporaryDir ccDir;
  TqorTestTcpServer ccEcho{&EchoHandler};
  TqorSessionServer ccServer{TqorSessionServerOptions{}};
  std::unique_ptr<TqorSessionHost> ccHost;
  std::shared_ptr<TDispatcherState> ccDispatcher = std::make_shared<TDispatcherState>();
  std::unique_ptr<QSettings> ccSettings;
  std::unique_ptr<TqorSessionController> ccController;
  QStringList ccShown;
  QStringList ccMessages;
};

