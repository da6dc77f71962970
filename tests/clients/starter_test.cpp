#include "echo_server.h"
#include "qorTestPump.h"
#include "qorProtocolCommand.h"
#include "qorRDPTunnelServerClient.h"
#include "qorSessionServer.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace std::chrono;

namespace {


// A session server whose protocol channel registers "anna" (command 10) and
// answers the client's check-alive (30) and terminate (32).
class StarterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ccServer.OnProtocolChannel = [this](TqorProtocolServerEndpoint& e) {
      {
        std::lock_guard l(ccLock);
        ccEndpoint = &e;
      }
      e.OnCommand = [this](TqorProtocolServerEndpoint& s, const TqorCommandPtr& c) {
        const int lId = c->Command();
        const auto* lMailParam = c->ParamAs<TqorProtocolStringParam>(0);
        const std::string lMail = lMailParam != nullptr ? lMailParam->Value() : std::string();
        c->ClearParams();
        if (lId == 10) {
          const bool lKnown = lMail == "anna@example.org" && !cbRefuse;
          c->Add<TqorProtocolBooleanParam>(lKnown);
          if (lKnown) {
            c->Add<TqorProtocolStringParam>("127.0.0.1");
            c->Add<TqorProtocolIntegerParam>(ccEcho.Port());
            c->Add<TqorProtocolByteParam>(rmProgram);
            c->Add<TqorProtocolStringParam>("anna");
            c->Add<TqorProtocolStringParam>("notepad %ID%");
          }
        } else {
          c->Add<TqorProtocolBooleanParam>(true);
        }
        s.SendAnswer(c);
      };
    };
    ccServer.OnProtocolChannelClosed = [this](TqorProtocolServerEndpoint&) {
      std::lock_guard l(ccLock);
      ccEndpoint = nullptr;
    };
    ccServer.Start();
    ccClient.SetMail(QStringLiteral("anna@example.org"));
    ccClient.SetPasswd(QStringLiteral("Geheim!"));
    ccClient.OnQueryDispatcher = [this](TqorRDPStarterClient&, const QString& ptMail, QString& ptHost, int& plPort) {
      if (ptMail.isEmpty()) return;
      ptHost = QStringLiteral("127.0.0.1");
      plPort = ccServer.Port();
    };
    ccClient.OnProgressMessage = [this](TqorRDPStarterClient&, const QString& m) { ccProgress.push_back(m); };
    ccClient.OnStartSession = [this](TqorRDPStarterClient&) { ++clStarted; };
    ccClient.OnSessionFailed = [this](TqorRDPStarterClient&, TqorSessionFailure f, const QString& m) {
      if (getenv("DELVANO_TEST_TRACE")) fprintf(stderr, "failed: %s\n", m.toUtf8().constData());
      ccFailures.push_back(f);
    };
    ccClient.OnDebug = [](TqorBaseProtocolClient&, const QString& m, TqorEventState&) {
      if (getenv("DELVANO_TEST_TRACE")) fprintf(stderr, "%s\n", m.toUtf8().constData());
    };
  }
  void TearDown() override { ccClient.Disconnect(); }

  // Sends a request from the server to the client (from this thread, not
  // the server's I/O thread) and returns its answer's Boolean.
  bool ServerAsks(int plCommand) {
    TqorProtocolServerEndpoint* e;
    {
      std::lock_guard l(ccLock);
      e = ccEndpoint;
    }
    if (e == nullptr) return false;
    auto c = std::make_shared<TqorProtocolCommand>(static_cast<std::uint8_t>(plCommand));
    c->SetTimeout(5);
    bool lAnswer = false;
    std::thread t([&] { lAnswer = e->Send(c) && c->ParamAs<TqorProtocolBooleanParam>(0) && c->ParamAs<TqorProtocolBooleanParam>(0)->Value(); });
    PumpUntil([&] { return false; }, milliseconds(50));
    t.join();
    return lAnswer;
  }

  TEchoServer ccEcho;
  TqorSessionServer ccServer{TqorSessionServerOptions{}};
  TqorRDPStarterClient ccClient;
  std::mutex ccLock;
  TqorProtocolServerEndpoint* ccEndpoint = nullptr;
  std::atomic<bool> cbRefuse{false};
  std::vector<QString> ccProgress;
  std::vector<TqorSessionFailure> ccFailures;
  int clStarted = 0;
};

}  // namespace

TEST_F(StarterFixture, ConnectRegistersOpensTheTunnelAndStartsTheSession) {
  EXPECT_TRUE(ccClient.SessionID().isEmpty());
  ASSERT_TRUE(ccClient.Connect(10)) << ccClient.LastError().toStdString();
  ASSERT_TRUE(PumpUntil([&] { return clStarted == 1; }, seconds(5)));
  EXPECT_EQ(ccProgress, (std::vector<QString>{"Verbinde mit Server", "Anmeldung bei Server", "Tunnel wird geöffnen",
                                              "Sitzung wird gestartet", "Sitzung startet"}));
  EXPECT_EQ(ccClient.SessionID(), QString::fromLatin1(TqorRDPStarterClient::ctFixedSessionID));
  EXPECT_EQ(ccClient.TunnelHost(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(ccClient.TunnelDestPort(), ccEcho.Port());
  EXPECT_EQ(ccClient.Mode(), rmProgram);
  EXPECT_EQ(ccClient.Login(), QStringLiteral("anna"));
  EXPECT_EQ(ccClient.StartCommand(), QStringLiteral("notepad %ID%"));
  EXPECT_GE(ccClient.TunnelSourcePort(), 11000);
  EXPECT_LT(ccClient.TunnelSourcePort(), 11300);
  EXPECT_TRUE(ConnectTcp("127.0.0.1", ccClient.TunnelSourcePort(), 1000).Valid()) << "the tunnel listens";
  EXPECT_TRUE(ccFailures.empty());
  EXPECT_TRUE(ccClient.CheckAlive());
  EXPECT_TRUE(ccClient.RequestTerminate());
}

TEST_F(StarterFixture, RefusedRegistrationStopsTheSequence) {
  cbRefuse = true;
  ccClient.Connect(10);
  ASSERT_TRUE(PumpUntil([&] { return !ccFailures.empty(); }, seconds(5)));
  EXPECT_EQ(ccFailures, std::vector<TqorSessionFailure>{sfRegistrationRefused});
  EXPECT_EQ(clStarted, 0);
  EXPECT_FALSE(ccClient.Active());
  EXPECT_TRUE(ccClient.TunnelHost().isEmpty()) << "a refusal changes no tunnel data";
}

TEST_F(StarterFixture, NoServerFromTheDispatcherMeansNoConnect) {
  ccClient.SetMail(QString());
  EXPECT_FALSE(ccClient.Connect(10));
  EXPECT_TRUE(ccProgress.empty());
}

TEST_F(StarterFixture, CheckAliveAndTerminateFromTheServer) {
  int lTerminated = 0;
  ccClient.OnTerminate = [&](TqorRDPStarterClient&) { ++lTerminated; };
  ASSERT_TRUE(ccClient.Connect(10));
  EXPECT_TRUE(ServerAsks(30));
  const auto lStart = steady_clock::now();
  EXPECT_TRUE(ServerAsks(32));
  ASSERT_TRUE(PumpUntil([&] { return lTerminated > 0; }, seconds(3)));
  EXPECT_GE(steady_clock::now() - lStart, milliseconds(100));
  PumpUntil([] { return false; }, milliseconds(300));
  EXPECT_EQ(lTerminated, 1);
}
