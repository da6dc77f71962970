#pragma once
// A session starter connected to a session server on loopback whose protocol
// channel registers "anna" (command 10) and answers the client's other
// requests with true, unless a test installs its own handler.

#include "qorProtocolCommand.h"
#include "qorRDPTunnelServerClient.h"
#include "qorSessionServer.h"
#include "qorTestPump.h"
#include "qorTestTcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono;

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
        if (ccHandler && ccHandler(s, c)) return;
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
    // The probe's connection has an I/O thread of its own: its channel may
    // report closing after the session's channel opened.
    ccServer.OnProtocolChannelClosed = [this](TqorProtocolServerEndpoint& e) {
      std::lock_guard l(ccLock);
      if (ccEndpoint == &e) ccEndpoint = nullptr;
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
  // The server goes before the fixture's members do: its threads call the
  // handlers, which use them.
  void TearDown() override {
    ccClient.Disconnect();
    ccServer.Stop();
  }

  // Sends a request from the server to the client from a thread of its own
  // (never the server's I/O thread), serving the GUI thread meanwhile;
  // returns the answered command, null when no answer came.
  TqorCommandPtr ServerSends(TqorCommandPtr pcCommand, int plTimeout = 5) {
    TqorProtocolServerEndpoint* e;
    {
      std::lock_guard l(ccLock);
      e = ccEndpoint;
    }
    if (e == nullptr) return nullptr;
    pcCommand->SetTimeout(plTimeout);
    const bool lAnswered = OffGui([&] { return e->Send(pcCommand); }, seconds(plTimeout + 5));
    return lAnswered ? pcCommand : nullptr;
  }

  // The answer's Boolean to a request without parameters.
  bool ServerAsks(int plCommand) {
    TqorCommandPtr c = ServerSends(std::make_shared<TqorProtocolCommand>(static_cast<std::uint8_t>(plCommand)));
    return c && c->ParamAs<TqorProtocolBooleanParam>(0) && c->ParamAs<TqorProtocolBooleanParam>(0)->Value();
  }

  TqorTestTcpServer ccEcho{&EchoHandler};
  TqorSessionServer ccServer{TqorSessionServerOptions{}};
  TqorRDPStarterClient ccClient;
  std::mutex ccLock;
  TqorProtocolServerEndpoint* ccEndpoint = nullptr;
  std::atomic<bool> cbRefuse{false};
  std::vector<QString> ccProgress;
  std::vector<TqorSessionFailure> ccFailures;
  int clStarted = 0;
  // Runs first on the server's I/O thread for every request; true when it
  // answered (or deliberately ignored) the request.
  std::function<bool(TqorProtocolServerEndpoint&, const TqorCommandPtr&)> ccHandler;
};

