#pragma once
// One accepted SSH connection of the session server and the thread that owns
// it: key exchange, login, the channels and forwards, and the time limits.
//
// Everything below "I/O thread only" is touched by that thread alone, including
// from the libssh callbacks, which run nested in the libssh calls it makes.
// Other threads may only call RequestStop (through the wake signal) and write
// to protocol endpoints (through their out-queues).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qorSessionChannels.h"
#include "qorSessionServer.h"
#include "qorSshServerHandles.h"

// Host and port of a socket address, for logs and for the originator of a
// forwarded channel.
struct TqorEndpointName {
  std::string ctHost;  // dotted or plain IPv6, without brackets
  int clPort = 0;
  std::string Text() const;  // "host:port", "[v6]:port"
};
TqorEndpointName NameOf(const sockaddr* pcAddress);

// What a connection needs of the server that accepted it. Called from
// connection threads; implementations are thread-safe.
class TqorSessionConnectionHost {
 public:
  virtual const TqorSessionServerOptions& Options() const = 0;
  virtual void Log(std::string_view ptEvent, std::string_view ptPeer, std::string_view ptDetail) = 0;
  virtual void ProtocolChannelOpened(TqorProtocolServerEndpoint& pcEndpoint) = 0;
  virtual void ProtocolChannelClosed(TqorProtocolServerEndpoint& pcEndpoint) = 0;
  // The very last call a connection thread makes.
  virtual void ConnectionEnded() = 0;

 protected:
  ~TqorSessionConnectionHost() = default;
};

class TqorSessionConnection final : private TqorChannelOwner {
 public:
  // pcSession is already bound to the accepted socket (ssh_bind_accept_fd).
  TqorSessionConnection(TqorSessionConnectionHost& pcHost, TqorSshSession pcSession, std::string ptPeer);
  ~TqorSessionConnection();  // RequestStop and Join
  TqorSessionConnection(const TqorSessionConnection&) = delete;
  TqorSessionConnection& operator=(const TqorSessionConnection&) = delete;

  void Start();
  // Any thread: the I/O thread ends the connection at its next turn.
  void RequestStop();
  void Join();
  bool Finished() const { return cbFinished.load(); }

 private:
  struct TqorRemoteListener {
    TqorFd ccSocket;
    TqorEventFdLink ccWatch;  // set up by the loop, not by the callback that made the listener
    std::string ctAddress;    // as the client asked for it; named again in every channel it opens
    int clPort = 0;           // the bound port
    bool cbCancelled = false;
  };

  static int AuthPassword(ssh_session pcSession, const char* ptUser, const char* ptPassword, void* pcUserData) noexcept;
  static int HandleMessage(ssh_session pcSession, ssh_message pcMessage, void* pcUserData) noexcept;
  static int NoteWake(socket_t plFd, int plEvents, void* pcUserData) noexcept;

  void Run();
  std::string Serve();
  void Prepare();
  bool SessionGone() const;
  std::optional<std::string> DeadlinePassed(std::chrono::steady_clock::time_point pdtNow) const;
  int NextTimeoutMs(bool pbBusy, std::chrono::steady_clock::time_point pdtNow) const;

  int OnPassword(const char* ptUser, const char* ptPassword);
  int OnMessage(ssh_message pcMessage);
  int OpenDirect(ssh_message pcMessage);
  int ListenRemote(ssh_message pcMessage);
  int CancelRemote(ssh_message pcMessage);
  void AcceptRemote(TqorRemoteListener& pcListener);

  void Adopt();
  void ServiceChannels(bool& pbBusy);
  void Watch();
  std::size_t ChannelCount() const;
  void Teardown();

  void ChannelLog(std::string_view ptEvent, std::string_view ptDetail) override;
  void Log(std::string_view ptEvent, std::string_view ptDetail);

  static constexpr int clMaxLoginAttempts = 10;
  static constexpr std::size_t clMaxChannels = 64;
  static constexpr std::size_t clMaxListeners = 8;

  TqorSessionConnectionHost& ccHost;
  const TqorSessionServerOptions& ccOptions;
  const std::string ctPeer;
  const std::chrono::steady_clock::time_point cdtAccepted;
  // Shared with the out-queues of the protocol channels, which may outlive
  // the connection's own reference while another thread is inside a write.
  const std::shared_ptr<TqorWakeSignal> ccWake;
  std::atomic<bool> cbStop{false};
  std::atomic<bool> cbFinished{false};
  std::thread ccThread;

  // ---- I/O thread only. Destroyed bottom-up: channels before the session,
  // links before what they link, the event last.
  ssh_server_callbacks_struct ccCallbacks{};
  TqorSshEvent ccEvent;
  TqorSshSession ccSession;
  TqorEventFdLink ccWakeWatch;
  TqorEventSessionLink ccSessionLink;
  std::vector<std::unique_ptr<TqorRemoteListener>> ccListeners;
  std::vector<std::unique_ptr<TqorProtocolChannel>> ccProtocols;
  std::vector<std::unique_ptr<TqorForwardPump>> ccForwards;
  // Made inside libssh callbacks, while the lists above may be mid-iteration;
  // the loop adopts them.
  std::vector<std::unique_ptr<TqorProtocolChannel>> ccNewProtocols;
  std::vector<std::unique_ptr<TqorForwardPump>> ccNewForwards;
  bool cbKeyExchanged = false;
  bool cbAuthenticated = false;
  int clLoginAttempts = 0;
  std::chrono::steady_clock::time_point cdtLastInUse;
};
