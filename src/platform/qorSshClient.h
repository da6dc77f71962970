#pragma once
// An SSH connection on libssh, with channels that either carry bytes for the
// program (direct), forward a local port (local forwarding) or bring the
// server's connections back to a local destination (remote forwarding).
//
// Threads: Connect (handshake and login) runs on the caller's thread; from
// then on one I/O thread owns the libssh session and every channel of it,
// because libssh sessions are not thread-safe. Other threads hand it work
// through a task queue and wake it with an eventfd. A channel's received
// bytes are buffered by the I/O thread and its OnAsyncReceive runs there;
// writes are queued (bounded) and go out from the I/O thread.
// Locks: ccChannelLock (the channel list; held by the I/O thread while it
// services the channels) -> a direct channel's ccBufferLock (its buffers);
// ccTaskLock (task queue) is never held with another lock.

#include <QString>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TqorSSHChannel;

class EqorSSHError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TqorSSHClient {
 public:
  TqorSSHClient();
  ~TqorSSHClient();
  TqorSSHClient(const TqorSSHClient&) = delete;
  TqorSSHClient& operator=(const TqorSSHClient&) = delete;

  QString HostName;
  int Port = 22;
  std::string User;
  std::string Password;
  int Timeout = 15;  // seconds, covers the whole connect and login

  // Run on the thread that connects / disconnects; AfterDisconnect runs on
  // the I/O thread when the connection was lost rather than closed.
  std::function<void()> BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  // The server's key as "SHA256:<base64>"; return false to refuse it.
  std::function<bool(const std::string& ptFingerprint)> OnServerKeyValidate;

  // Blocking; throws EqorSSHError with the reason.
  void Connect();
  void Disconnect();
  bool Connected() const { return cbConnected; }

 private:
  friend class TqorSSHChannel;
  struct TqorLoop;

  // Runs pcTask on the I/O thread and waits for its result (a plain call when
  // already there). Throws EqorSSHError when the connection is gone.
  void RunOnLoop(const std::function<void()>& pcTask);
  void Post(std::function<void()> pcTask);
  void Wake();
  void LoopMain();
  void Close(bool pbLost);

  std::unique_ptr<TqorLoop> ccLoop;
  std::atomic<bool> cbConnected{false};
  std::thread ccIoThread;
  std::mutex ccTaskLock;
  std::vector<std::function<void()>> ccTasks;
  // Channels of this connection. The I/O thread holds ccChannelLock while it
  // services them (their callbacks included); a channel that goes away takes
  // it to leave its slot empty, so the loop never touches a freed channel.
  std::recursive_mutex ccChannelLock;
  std::vector<TqorSSHChannel*> ccChannels;
};

class TqorSSHChannel {
 public:
  explicit TqorSSHChannel(TqorSSHClient& pcClient);
  ~TqorSSHChannel();
  TqorSSHChannel(const TqorSSHChannel&) = delete;
  TqorSSHChannel& operator=(const TqorSSHChannel&) = delete;

  // direct: a channel to DestHost:DestPort read and written by the program;
  // neither: listen on 127.0.0.1:SourcePort and forward each connection;
  // remote: the server listens on SourcePort and its connections come back
  // to DestHost:DestPort.
  bool Direct = false;
  bool Remote = false;
  int SourcePort = 0;
  QString DestHost;
  int DestPort = 0;
  // Bytes arrived (direct channels); runs on the I/O thread.
  std::function<void()> OnAsyncReceive;

  void Connect();  // throws EqorSSHError
  void Disconnect();
  bool Connected() const { return cbConnected; }
  int InCount() const;
  int ReadNoWait(std::uint8_t* ppData, int plCount);
  // Queues up to plCount bytes and returns how many were taken (0 while the
  // queue is full: the connection is slower than the writer).
  int WriteBuffer(const std::uint8_t* ppData, int plCount);
  // The local port a local-forwarding channel listens on.
  int BoundPort() const { return clBoundPort; }

 private:
  friend class TqorSSHClient;
  friend struct TqorSSHClient::TqorLoop;
  struct TqorState;

  TqorSSHClient& ccClient;
  std::atomic<bool> cbConnected{false};
  std::atomic<int> clBoundPort{0};
  std::unique_ptr<TqorState> ccState;  // I/O thread, except the buffers
};
