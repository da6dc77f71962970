#pragma once
// What the session server tests share: a libssh client as the peer, the
// command protocol spoken by hand over one of its channels, small TCP servers
// as forward destinations, and a server fixture that keeps its log.

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qorProtocolCommand.h"
#include "qorProtocolCommandHandler.h"
#include "qorRCXKeys.h"
#include "qorSessionServer.h"
#include "qorSshServerHandles.h"
#include "qorTestChild.h"
#include "qorTestTcp.h"

using namespace std::chrono_literals;

// RCX code of ptText with the pair and its FieldLen, as the client makes it.
std::string CodeOf(const QString& ptText, const TRCXKeyPair& pcPair);
// The credentials a genuine client sends.
std::string AccountCode();
std::string PasswordCode();

// FNV-1a, to name a large byte block in a failure message.
std::uint64_t Checksum(std::string_view ptBytes);
std::string RandomBytes(std::size_t plCount, unsigned plSeed);

// A libssh client connection (blocking mode) to 127.0.0.1:plPort.
class TqorTestSshClient {
 public:
  // Connects and runs the key exchange; throws std::runtime_error.
  explicit TqorTestSshClient(int plPort);
  // SSH_AUTH_SUCCESS, SSH_AUTH_DENIED, ...
  int Login(const std::string& ptUser, const std::string& ptPassword);
  // Login with the genuine credentials; throws when refused.
  TqorTestSshClient& LoggedIn();
  // A direct-tcpip channel; null when the server refused it.
  TqorSshChannel OpenForward(const std::string& ptHost, int plPort);
  // The protocol channel, asked for as the client does: destination port -1.
  TqorSshChannel OpenProtocolChannel();
  ssh_session Session() const { return ccSession.get(); }
  bool Connected() const;

 private:
  TqorSshSession ccSession;
};

// The command protocol spoken by hand over a client channel.
class TqorTestProtocolPeer {
 public:
  explicit TqorTestProtocolPeer(ssh_channel pcChannel) : ccChannel(pcChannel) {}
  void Send(TqorBaseProtocolCommand& pcCommand);
  void SendRaw(std::string_view ptBytes);
  // The next command with its parameters read; null when none came in time or
  // the channel ended.
  std::unique_ptr<TqorBaseProtocolCommand> Receive(std::chrono::milliseconds plWait);
  // True when the server closes or ends the channel within plWait.
  bool WaitEnded(std::chrono::milliseconds plWait);

 private:
  ssh_channel ccChannel;
  TqorBaseProtocolCommandHandler ccReader;
};

// Command 100 as the client sends it.
std::unique_ptr<TqorProtocolCommand> ChallengeCommand(const std::string& ptCode, int plMessageID);

// Sends data through a forward channel and reads until the channel ends or
// plExpected bytes came back. Sends EOF after the data.
std::string PumpThrough(ssh_channel pcChannel, const std::string& ptData, std::size_t plExpected,
                        std::chrono::seconds plLimit);


// A server under test on an ephemeral port, with its log kept.
class TqorTestServer {
 public:
  explicit TqorTestServer(TqorSessionServerOptions pcOptions = {});
  ~TqorTestServer();
  TqorSessionServer& operator*() { return *ccServer; }
  TqorSessionServer* operator->() { return ccServer.get(); }
  int Port() const { return ccServer->Port(); }
  std::vector<std::string> LogLines() const;
  // True when a log line of that event shows up within plWait.
  bool WaitForEvent(const std::string& ptEvent, std::chrono::milliseconds plWait) const;
  bool WaitForConnections(int plCount, std::chrono::milliseconds plWait) const;

 private:
  std::unique_ptr<TqorSessionServer> ccServer;
  mutable std::mutex ccLogLock;
  std::vector<std::string> ccLog;
};

// Polls pcCondition until it holds or plWait passes.
bool Eventually(const std::function<bool()>& pcCondition, std::chrono::milliseconds plWait);
