/*
 * Builds each protocol test around a client and a loopback server joined in process, with helpers
 * that build and read single-integer commands. SetUp installs a server that records each command
 * code and, unless a test sets chServerHandler, answers by adding 1000 to the integer; it also
 * collects the client's debug lines. Each record has its own mutex, and tests read it only through
 * copying accessors.
 */
#pragma once
// A protocol client on the test's main thread (its GUI thread), joined to a
// scriptable server endpoint through the in-process transport.

#include "qorLoopbackTransport.h"
#include "qorTestPump.h"
#include "qorProtocolCommand.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline TqorCommandPtr MakeCommand(std::uint8_t poCommand, int plTimeout, int plValue) {
  auto lCommand = std::make_shared<TqorProtocolCommand>(poCommand);
  lCommand->SetTimeout(plTimeout);
  lCommand->Add<TqorProtocolIntegerParam>(plValue);
  return lCommand;
}

inline int IntOf(const TqorBaseProtocolCommand& pcCommand, int plIndex = 0) {
  auto* lParam = pcCommand.ParamAs<TqorProtocolIntegerParam>(plIndex);
  // -999999 is what a lookup returns when ParamAs yields null, so it shows up as a plain mismatch
  // in an expectation.
  return lParam != nullptr ? lParam->Value() : -999999;
}

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server answers a request by adding 1000 to its integer.
    ccServer.OnAccept = [this](TqorProtocolServerEndpoint& s) {
      s.OnCommand = [this](TqorProtocolServerEndpoint& pcServer, const TqorCommandPtr& pcCommand) {
        {
          std::lock_guard lLock(ccSeenLock);
          ccServerSeen.push_back(pcCommand->Command());
        }
        if (chServerHandler) {
          chServerHandler(pcServer, pcCommand);
          return;
        }
        const int lValue = IntOf(*pcCommand);
        pcCommand->ClearParams();
        pcCommand->Add<TqorProtocolIntegerParam>(lValue + 1000);
        // Commands with timeout 0 or -2 get no answer; any other, e.g. 15, gets value+1000 back,
        // so 5 returns as 1005.
        if (pcCommand->Timeout() != 0 && pcCommand->Timeout() != -2) pcServer.SendAnswer(pcCommand);
      };
    };
    ccClient.OnDebug = [this](TqorBaseProtocolClient&, const QString& ptLine, TqorEventState&) {
      std::lock_guard lLock(ccLogLock);
      ccLog.push_back(ptLine.toStdString());
    };
  }

  void TearDown() override {
    ccClient.Disconnect();
    // The log members are declared after the client and so are destroyed before it; clearing the
    // callback keeps later client lines away from them.
    ccClient.OnDebug = nullptr;
  }

  std::vector<std::string> Log() {
    std::lock_guard lLock(ccLogLock);
    return ccLog;
  }
  bool Logged(const std::string& ptLine) {
    const auto lLog = Log();
    return std::find(lLog.begin(), lLog.end(), ptLine) != lLog.end();
  }
  std::vector<int> ServerSeen() {
    std::lock_guard lLock(ccSeenLock);
    return ccServerSeen;
  }

  TqorLoopbackServer ccServer;
  TqorBaseProtocolClient ccClient;
  // Must stay declared after ccClient and ccServer, since members are initialized in declaration
  // order and the transport is built from both.
  TqorLoopbackTransport ccTransport{ccClient, ccServer};
  std::function<void(TqorProtocolServerEndpoint&, const TqorCommandPtr&)> chServerHandler;

 private:
  std::mutex ccLogLock;
  std::vector<std::string> ccLog;
  std::mutex ccSeenLock;
  std::vector<int> ccServerSeen;
};
