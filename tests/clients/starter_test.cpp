#include "starter_fixture.h"
#include "qorHostileCommands.h"
#include "qorTestPorts.h"

#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono;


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

// Nothing answers on a port that another socket holds without listening, so
// it looks free, yet the tunnel cannot listen there: the same as a port that
// another program takes between the look and the listen.
TEST_F(StarterFixture, APortTakenBeforeTheTunnelListensIsPassedOver) {
  const TqorRefusingPort lHeld(11000);
  ASSERT_LT(lHeld.Port(), 11299);
  ASSERT_TRUE(ccClient.Connect(10)) << ccClient.LastError().toStdString();
  ASSERT_TRUE(PumpUntil([&] { return clStarted == 1; }, seconds(5)));
  // Not "above": tests running beside this one may free a lower port meanwhile.
  EXPECT_NE(ccClient.TunnelSourcePort(), lHeld.Port());
  EXPECT_TRUE(ConnectTcp("127.0.0.1", ccClient.TunnelSourcePort(), 1000).Valid()) << "the tunnel listens";
  EXPECT_TRUE(ccFailures.empty());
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

// A hostile server: a command that would cost the client much memory, or one
// carrying a kind no server sends, is dropped unread and the session goes on.
TEST_F(StarterFixture, OversizedCommandsFromTheServerAreRefusedAndTheSessionGoesOn) {
  TqorReadBudget lBudget = ccClient.Protocol().ReadBudget();
  lBudget.clMaxValueBytes = 1 << 20;
  lBudget.clMaxParams = 64;
  ccClient.Protocol().SetReadBudget(lBudget);
  // Shared with the handler: the client logs until the fixture disconnects it.
  struct TLog {
    std::mutex ccLock;
    std::vector<std::string> ccLines;
  };
  const auto lLog = std::make_shared<TLog>();
  ccClient.OnDebug = [lLog](TqorBaseProtocolClient&, const QString& m, TqorEventState&) {
    std::lock_guard l(lLog->ccLock);
    lLog->ccLines.push_back(m.toStdString());
  };
  const auto lLogged = [lLog](const char* ptPart) {
    std::lock_guard l(lLog->ccLock);
    return std::any_of(lLog->ccLines.begin(), lLog->ccLines.end(),
                       [&](const std::string& s) { return s.find(ptPart) != s.npos; });
  };
  ASSERT_TRUE(ccClient.Connect(10)) << ccClient.LastError().toStdString();
  TqorProtocolServerEndpoint* e;
  {
    std::lock_guard l(ccLock);
    e = ccEndpoint;
  }
  ASSERT_NE(e, nullptr);

  // 8 MiB of zeros travel as about 8 KiB.
  for (const TqorHostileCase& c : HostileCommandCases(8 << 20, 64)) {
    SCOPED_TRACE(c.name);
    // A check-alive: the client would answer it at once, had it read it.
    auto lHostile = std::make_shared<TqorProtocolCommand>(30);
    c.fill(*lHostile);
    lHostile->SetTimeout(-1);  // registered, not waited for
    const TqorBaseProtocolParam* lSent = &lHostile->GetParam(0);
    ASSERT_TRUE(e->Send(lHostile));
    ASSERT_TRUE(PumpUntil([&] { return lLogged(c.refusal.c_str()); }));
    EXPECT_TRUE(ServerAsks(30)) << "the session goes on";
    // Answers come in order: had the hostile one been answered, its answer
    // would have replaced its parameters by now.
    EXPECT_EQ(&lHostile->GetParam(0), lSent) << "never answered";
  }
  EXPECT_TRUE(ccClient.Active());
}
