#pragma once
// The reference session server: the SSH end that the client logs in to, proves
// itself on, speaks the command protocol with and tunnels through.
//
// What it serves:
// - Password login only, for the fixed account: the user name must be the RCX
//   code (credential key pair) of the account name, the password any code that
//   passes the credential check. Every other attempt is refused.
// - A direct-tcpip channel to destination port 65535 is a protocol channel.
//   The client asks for port -1 (all 32 bits set); libssh keeps the low 16
//   bits, so a real forward to port 65535 cannot be told apart and is taken
//   for a protocol channel too.
// - Every other direct-tcpip channel is a TCP forward to the host and port it
//   names; tcpip-forward requests listen on loopback at the requested port and
//   open a forwarded-tcpip channel back to the client for each connection.
// - On a protocol channel, command 100 (the challenge) is answered by the
//   server itself: the plain text of the challenge and the version text.
//   Every other request goes to the handler that OnProtocolChannel installed
//   as the endpoint's OnCommand; without one it gets no answer at all.
//
// Threads:
// - "accept" thread: waits for connections, hands each to a connection thread
//   and joins connection threads that have ended.
// - one I/O thread per connection: owns that connection's libssh session, its
//   channels, its forward sockets and listeners, and runs every callback below
//   for that connection. libssh sessions are not thread-safe; nothing else
//   touches them.
// - any thread may write to a protocol endpoint (Send, SendAnswer): the bytes
//   go to a bounded out-queue of the channel and the I/O thread is woken to put
//   them on the wire.
//
// Callbacks are read by the server's threads without a lock: set them before
// Start and leave them alone until Stop has returned.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "qorProtocolServer.h"

class EqorSessionServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TqorSessionServerOptions {
  QString ctListenAddress = QStringLiteral("127.0.0.1");
  int clPort = 0;  // 0: a free port; Port() tells which
  // The host key is "ssh_host_ed25519_key" in this folder, made on first start.
  // With neither a folder nor ctHostKeyFile, every Start makes a fresh key
  // that lives in memory only.
  QString ctStateFolder;
  QString ctHostKeyFile;                      // an existing private key file; wins over ctStateFolder
  QString ctVersion = QStringLiteral("1.0");  // answered to command 100
  // How command 100 is answered; all but cmCorrect make a client refuse the
  // server. cmWrong: the text with the letter case swapped; cmSilent: no answer;
  // cmOneParam: the plain text without the version.
  enum TqorChallengeMode { cmCorrect, cmWrong, cmSilent, cmOneParam } ceChallenge = cmCorrect;
  // > 0: every connection is dropped this long after it was accepted.
  int clDropAfterSeconds = 0;
  // Misbehaviour: a new connection gets its SSH banner (and with it the key
  // exchange) only this long after its TCP connect was accepted. Changeable
  // while running (SetBannerDelay).
  int clBannerDelaySeconds = 0;
  // A connection must log in within this time, and is dropped when it has had
  // no channel and no remote forward open for this long. <= 0: no limit.
  int clIdleTimeoutSeconds = 60;
  // A protocol command announcing more parameter bytes than this closes its
  // channel, so that no peer makes the server buffer without bound.
  int clMaxCommandBytes = 16 * 1024 * 1024;
  int clMaxConnections = 64;
};

class TqorSessionServer {
 public:
  explicit TqorSessionServer(TqorSessionServerOptions pcOptions);
  ~TqorSessionServer();  // Stop()
  TqorSessionServer(const TqorSessionServer&) = delete;
  TqorSessionServer& operator=(const TqorSessionServer&) = delete;

  // Loads or makes the host key, binds (SO_REUSEADDR, so a restart on the same
  // port binds at once) and starts the accept thread. Throws
  // EqorSessionServerError with the reason, naming address and port or file.
  void Start();
  // Closes every connection, joins every thread and releases the port;
  // returns promptly also while clients are connected. Idempotent.
  void Stop();

  bool Running() const;
  int Port() const;  // the bound port; 0 when not running
  int ConnectionCount() const;
  // "SHA256:..." of the host key; empty when not running.
  std::string HostKeyFingerprint() const;
  const TqorSessionServerOptions& Options() const;

  // Misbehaviour, any thread: connections accepted from now on wait this
  // long before their banner (logged as "banner-delayed"); each keeps the
  // delay of its accept. The accept thread keeps them aside meanwhile, so a
  // waiting connection holds up neither the others nor Stop.
  void SetBannerDelay(std::chrono::milliseconds plDelay);
  std::chrono::milliseconds BannerDelay() const;

  // On the connection's I/O thread, once per protocol channel, before its
  // first command is read. Set pcEndpoint.OnCommand to handle requests other
  // than 100; the handler runs on the I/O thread and must not wait there for
  // an answer from the client (that answer is read by the same thread): send
  // with a timeout of 0, -1 or -2 there, or wait from another thread.
  std::function<void(TqorProtocolServerEndpoint& pcEndpoint)> OnProtocolChannel;
  // On the I/O thread when the channel is gone (closed by the client, dropped,
  // or at Stop). The endpoint is destroyed right after: no thread may use it
  // afterwards. Writes between the channel's end and this call are dropped.
  std::function<void(TqorProtocolServerEndpoint& pcEndpoint)> OnProtocolChannelClosed;
  // One JSON object per line: {"event":..., "peer":"ip:port" or "", "detail":...}.
  // Calls are serialised; any server thread may make them.
  std::function<void(const std::string& ptJsonLine)> OnLog;

 private:
  struct TqorImpl;
  std::unique_ptr<TqorImpl> ccImpl;
};
