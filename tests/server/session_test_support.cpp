/*
 * Helpers shared by the session tests: a libssh client that connects in its constructor and logs
 * in with encoded credentials, a peer that frames protocol commands over one SSH channel, a pump
 * that streams data through a forward, and a wrapper that runs a session server and collects its
 * log lines. Credentials and challenges all pass through CodeOf with a key pair, so the server
 * receives encoded forms. The order is: build a client, call LoggedIn, then open channels. The
 * server wrapper starts the server in its constructor and stops it in its destructor.
 */
#include "session_test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "qorProtocolParams.h"
#include "qorRCXClass.h"
#include "qorSessionAuth.h"

// The text is encoded with the pair's two keys and field length, so the same text under another
// pair gives another code; CodeOfAnotherPairGetsAnEmptyAnswer relies on this.
std::string CodeOf(const QString& ptText, const TRCXKeyPair& pcPair) {
  TRCXEncoderDecoder lCoder;
  lCoder.SetKeyA(pcPair.KeyA);
  lCoder.SetKeyB(pcPair.KeyB);
  lCoder.SetFieldLen(pcPair.FieldLen);
  lCoder.SetData(ptText);
  lCoder.Encode();
  return lCoder.Encoded();
}

// The account name is widened from Latin-1, so each byte of it becomes exactly one character
// before encoding.
std::string AccountCode() {
  return CodeOf(QString::fromLatin1(ctSessionAccountName.data(), static_cast<int>(ctSessionAccountName.size())),
                CredentialKeyPair());
}

std::string PasswordCode() {
  return CodeOf(QStringLiteral("k3#dfgh.ab01.02.2026 10:11:12:13zq9%wert.y"), CredentialKeyPair());
}

// Each byte is xored into the hash, which is then multiplied, so equal inputs always give equal
// values. A 3 MiB payload is compared this way without printing it when the test fails.
std::uint64_t Checksum(std::string_view ptBytes) {
  std::uint64_t lHash = 14695981039346656037ull;
  for (const char c : ptBytes) {
    lHash ^= static_cast<unsigned char>(c);
    lHash *= 1099511628211ull;
  }
  return lHash;
}

// The same seed gives the same bytes, so a failing case repeats. Each draw fills 8 bytes, and the
// last draw copies only what is left: 13 bytes take two draws, and the second copies 5.
std::string RandomBytes(std::size_t plCount, unsigned plSeed) {
  std::mt19937_64 lRandom(plSeed);
  std::string lBytes(plCount, '\0');
  for (std::size_t i = 0; i < plCount; i += 8) {
    const std::uint64_t lValue = lRandom();
    std::memcpy(lBytes.data() + i, &lValue, std::min<std::size_t>(8, plCount - i));
  }
  return lBytes;
}

// The condition is checked at least once, even with a zero wait, and then every 10 ms until it
// holds or the deadline passes.
bool Eventually(const std::function<bool()>& pcCondition, std::chrono::milliseconds plWait) {
  const auto lDeadline = std::chrono::steady_clock::now() + plWait;
  while (!pcCondition()) {
    if (std::chrono::steady_clock::now() >= lDeadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- TqorTestSshClient ------------------------------------------------------

TqorTestSshClient::TqorTestSshClient(int plPort) : ccSession(ssh_new()) {
  if (!ccSession) throw std::runtime_error("ssh_new failed");
  // ssh_options_set reads the port through an unsigned int pointer and the timeout through a long
  // pointer, so these local types must match.
  const unsigned int lPort = static_cast<unsigned int>(plPort);
  const long lTimeout = 10;
  const bool lNoConfig = false;
  ssh_options_set(ccSession.get(), SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(ccSession.get(), SSH_OPTIONS_PORT, &lPort);
  ssh_options_set(ccSession.get(), SSH_OPTIONS_TIMEOUT, &lTimeout);
  // Hermetic: no ~/.ssh/config, no known_hosts; every host key is taken, as
  // the client does.
  ssh_options_set(ccSession.get(), SSH_OPTIONS_PROCESS_CONFIG, &lNoConfig);
  ssh_options_set(ccSession.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  // Nagle's delay on either side turns each protocol round trip into tens of
  // milliseconds; the client switches it off as the server does.
  const int lNoDelay = 1;
  ssh_options_set(ccSession.get(), SSH_OPTIONS_NODELAY, &lNoDelay);
  // Connecting happens here and a failure throws with libssh's message, so a test never holds a
  // client that is not connected.
  if (ssh_connect(ccSession.get()) != SSH_OK) {
    throw std::runtime_error(std::string("ssh_connect: ") + ssh_get_error(ccSession.get()));
  }
}

// libssh's result is returned rather than thrown, so tests can check a refused login themselves.
int TqorTestSshClient::Login(const std::string& ptUser, const std::string& ptPassword) {
  ssh_options_set(ccSession.get(), SSH_OPTIONS_USER, ptUser.c_str());
  return ssh_userauth_password(ccSession.get(), nullptr, ptPassword.c_str());
}

// Returning *this lets a call chain straight into OpenProtocolChannel.
TqorTestSshClient& TqorTestSshClient::LoggedIn() {
  if (Login(AccountCode(), PasswordCode()) != SSH_AUTH_SUCCESS) {
    throw std::runtime_error(std::string("login refused: ") + ssh_get_error(ccSession.get()));
  }
  return *this;
}

// On failure this returns an empty channel instead of throwing. The address and port 50000 are
// only the origin that the open request reports.
TqorSshChannel TqorTestSshClient::OpenForward(const std::string& ptHost, int plPort) {
  TqorSshChannel lChannel(ssh_channel_new(ccSession.get()));
  if (!lChannel) return lChannel;
  if (ssh_channel_open_forward(lChannel.get(), ptHost.c_str(), plPort, "127.0.0.1", 50000) != SSH_OK) lChannel.reset();
  return lChannel;
}

// The protocol channel is a forward request whose target port is -1.
TqorSshChannel TqorTestSshClient::OpenProtocolChannel() { return OpenForward("127.0.0.1", -1); }

// The session counts as connected only when no closed flag is set and ssh_is_connected agrees.
bool TqorTestSshClient::Connected() const {
  return (ssh_get_status(ccSession.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0 &&
         ssh_is_connected(ccSession.get()) != 0;
}

// ---- TqorTestProtocolPeer ---------------------------------------------------

void TqorTestProtocolPeer::Send(TqorBaseProtocolCommand& pcCommand) {
  pcCommand.Write();
  SendRaw(
      std::string_view(reinterpret_cast<const char*>(pcCommand.Data()), static_cast<std::size_t>(pcCommand.Size())));
  pcCommand.ReadData(nullptr, static_cast<std::size_t>(pcCommand.Size()));
}

void TqorTestProtocolPeer::SendRaw(std::string_view ptBytes) {
  std::size_t lDone = 0;
  while (lDone < ptBytes.size()) {
    const int lWritten =
        ssh_channel_write(ccChannel, ptBytes.data() + lDone, static_cast<std::uint32_t>(ptBytes.size() - lDone));
    // ssh_channel_write may take fewer bytes than offered, so the loop goes on until all are
    // taken. A zero or negative result throws, which RandomBytesNeverBringTheServerDown catches.
    if (lWritten <= 0) throw std::runtime_error("channel write failed");
    lDone += static_cast<std::size_t>(lWritten);
  }
}

std::unique_ptr<TqorBaseProtocolCommand> TqorTestProtocolPeer::Receive(std::chrono::milliseconds plWait) {
  const auto lDeadline = std::chrono::steady_clock::now() + plWait;
  std::array<char, 16 * 1024> laBuffer;
  while (true) {
    // A command already buffered by an earlier read is returned before reading again, so two
    // commands that arrive in one read are both delivered.
    if (std::unique_ptr<TqorBaseProtocolCommand> lCommand = ccReader.ReadCommand()) {
      lCommand->ReadParams();
      return lCommand;
    }
    const auto lLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(lDeadline - std::chrono::steady_clock::now());
    // Returning null at the deadline is what the tests that expect silence rely on.
    if (lLeft <= 0ms) return nullptr;
    const int lRead =
        ssh_channel_read_timeout(ccChannel, laBuffer.data(), laBuffer.size(), 0, static_cast<int>(lLeft.count()));
    if (lRead > 0) {
      ccReader.AddData(laBuffer.data(), lRead);
    } else if (lRead < 0 || ssh_channel_is_eof(ccChannel) != 0 || ssh_channel_is_closed(ccChannel) != 0) {
      return nullptr;
    }
  }
}

bool TqorTestProtocolPeer::WaitEnded(std::chrono::milliseconds plWait) {
  const auto lDeadline = std::chrono::steady_clock::now() + plWait;
  std::array<char, 4096> laBuffer;
  while (std::chrono::steady_clock::now() < lDeadline) {
    if (ssh_channel_is_eof(ccChannel) != 0 || ssh_channel_is_closed(ccChannel) != 0) return true;
    // Reading in 50 ms slices lets libssh process the server's EOF or close; any data read here is
    // dropped.
    const int lRead = ssh_channel_read_timeout(ccChannel, laBuffer.data(), laBuffer.size(), 0, 50);
    if (lRead < 0) return true;
  }
  return ssh_channel_is_eof(ccChannel) != 0 || ssh_channel_is_closed(ccChannel) != 0;
}

std::unique_ptr<TqorProtocolCommand> ChallengeCommand(const std::string& ptCode, int plMessageID) {
  auto lCommand = std::make_unique<TqorProtocolCommand>(100);
  lCommand->Add<TqorProtocolStringParam>(ptCode);
  lCommand->Add<TqorProtocolStringParam>(std::string("1.0"));
  lCommand->SetMessageID(plMessageID);
  lCommand->SetTimeout(15);
  return lCommand;
}

// Writing and reading take turns in one loop until plExpected bytes are back or the limit passes.
// What arrived is returned, and it may be short.
std::string PumpThrough(ssh_channel pcChannel, const std::string& ptData, std::size_t plExpected,
                        std::chrono::seconds plLimit) {
  const auto lDeadline = std::chrono::steady_clock::now() + plLimit;
  std::array<char, 32 * 1024> laBuffer;
  std::string lReceived;
  std::size_t lSent = 0;
  bool lEofSent = false;
  while (lReceived.size() < plExpected && std::chrono::steady_clock::now() < lDeadline) {
    bool lProgress = false;
    if (lSent < ptData.size()) {
      // Never more than the window: a blocking write beyond it would wait for
      // the server while nobody here reads what the server sends back.
      const std::uint32_t lWindow = ssh_channel_window_size(pcChannel);
      if (lWindow > 0) {
        const std::uint32_t lCount =
            static_cast<std::uint32_t>(std::min<std::size_t>({ptData.size() - lSent, lWindow, laBuffer.size()}));
        const int lWritten = ssh_channel_write(pcChannel, ptData.data() + lSent, lCount);
        if (lWritten < 0) break;
        lSent += static_cast<std::size_t>(lWritten);
        lProgress = lWritten > 0;
      }
    } else if (!lEofSent) {
      // EOF goes out once, only after every byte has been written, so the server sees the end
      // after the last byte.
      ssh_channel_send_eof(pcChannel);
      lEofSent = true;
    }
    const int lRead = ssh_channel_read_nonblocking(pcChannel, laBuffer.data(), laBuffer.size(), 0);
    if (lRead > 0) {
      lReceived.append(laBuffer.data(), static_cast<std::size_t>(lRead));
      lProgress = true;
    } else if (lRead < 0) {
      break;
    }
    // Without progress, this waits up to 5 ms for incoming data instead of spinning.
    if (!lProgress) ssh_channel_poll_timeout(pcChannel, 5, 0);
  }
  // What was expected may be back before the end was sent.
  if (!lEofSent && lSent == ptData.size()) ssh_channel_send_eof(pcChannel);
  return lReceived;
}

// ---- TqorTestServer ---------------------------------------------------------

TqorTestServer::TqorTestServer(TqorSessionServerOptions pcOptions)
    : ccServer(std::make_unique<TqorSessionServer>(std::move(pcOptions))) {
  // Server threads call OnLog, so appends are guarded by ccLogLock, and readers get a copy through
  // LogLines.
  ccServer->OnLog = [this](const std::string& ptLine) {
    std::lock_guard lLock(ccLogLock);
    ccLog.push_back(ptLine);
  };
  // OnLog is installed before Start, as the server's callbacks require.
  ccServer->Start();
}

TqorTestServer::~TqorTestServer() { ccServer->Stop(); }

std::vector<std::string> TqorTestServer::LogLines() const {
  std::lock_guard lLock(ccLogLock);
  return ccLog;
}

bool TqorTestServer::WaitForEvent(const std::string& ptEvent, std::chrono::milliseconds plWait) const {
  return Eventually(
      [&] {
        for (const std::string& lLine : LogLines()) {
          // Parsing does not throw, and lines that are not JSON objects are skipped. Every line so
          // far is searched, including those logged before the call.
          const nlohmann::json lObject = nlohmann::json::parse(lLine, nullptr, false);
          if (lObject.is_object() && lObject.value("event", "") == ptEvent) return true;
        }
        return false;
      },
      plWait);
}

bool TqorTestServer::WaitForConnections(int plCount, std::chrono::milliseconds plWait) const {
  // The count must match exactly, not merely reach plCount.
  return Eventually([&] { return ccServer->ConnectionCount() == plCount; }, plWait);
}
