#pragma once
// An SSH connection on libssh, with channels that either carry bytes for the
// program (direct), forward a local port (local forwarding) or bring the
// server's connections back to a local destination (remote forwarding).
//
// Threads:
// - Connect (name lookup, TCP connect, handshake and login) blocks the thread
//   that calls it: never the GUI thread (the session clients run it on a
//   thread of its own or on the protocol's reconnect worker). CancelConnect
//   and Disconnect, from any thread, end it promptly.
// - From then on one I/O thread owns the libssh session and every channel of
//   it, because libssh sessions are not thread-safe. It only moves bytes:
//   it reads and writes the channels and pumps the forwarded sockets; it never
//   waits on anything but poll, and never runs the program's handlers. Its
//   poll has no timeout (only a remote forward's connect sets a deadline):
//   what libssh decrypted without a descriptor showing it is noted by
//   channel callbacks and looked at again at once, so an idle connection
//   does not wake the thread at all.
//   Other threads hand it work through a task queue and wake it with an
//   eventfd; OnAsyncReceive only tells the program that bytes are waiting.
// - ccLoop and ccIoThread are replaced only under ccStateLock, by Connect
//   (after the old loop ended) and Disconnect (after joining the thread);
//   the I/O thread reaches its loop through the reference it was started
//   with, never through ccLoop.
// Locks, in this order: ccConnectLock (one Connect at a time) ->
// ccStateLock -> ccCancelLock; ccChannelLock (the channel list) -> a direct
// channel's ccBufferLock; ccTaskLock is a leaf. The I/O thread holds
// ccChannelLock while it services the channels, and no other lock.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TqorSSHChannel;

// What went wrong, so that the caller can tell the user why.
enum TqorSSHErrorKind : std::uint8_t {
  skFailed,        // anything else (libssh's reason is in the text)
  skNotResolved,   // the host name does not resolve
  skRefused,       // nothing listens on the port
  skTimedOut,      // no answer in time
  skAuthRefused,   // the server refused the account
  skKeyRefused,    // the server's key was not accepted
  skKeyChanged,    // the server shows another key than the one pinned for it
  skCancelled,     // CancelConnect or Disconnect
  skNotConnected,  // work for a connection that is gone
};

// What a cancelled connect says (German, shown to the user).
inline constexpr const char* ctConnectCancelled = "Verbindungsaufbau abgebrochen";

// The text is German and may be shown to the user.
class EqorSSHError : public std::runtime_error {
 public:
  explicit EqorSSHError(const std::string& ptText, TqorSSHErrorKind peKind = skFailed)
      : std::runtime_error(ptText), ceKind(peKind) {}
  TqorSSHErrorKind Kind() const { return ceKind; }

 private:
  TqorSSHErrorKind ceKind;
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

  // BeforeConnect / AfterConnect run on the thread that connects,
  // BeforeDisconnect on the one that disconnects; AfterDisconnect runs on the
  // I/O thread when the connection was lost rather than closed, and must not
  // block (hand the work to another thread).
  std::function<void()> BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  // The server's key as "SHA256:<base64>"; return false to refuse it.
  std::function<bool(const std::string& ptFingerprint)> OnServerKeyValidate;
  // Pins the server's key per host and port in this known_hosts file (see
  // qorSshKnownHosts.h), and for the life of this object also in memory, so
  // that a reconnect meets the key its first connect met. Empty: any key is
  // taken (OnServerKeyValidate still decides). Set before the first Connect.
  std::string KnownHostsFile;

  // Blocking; throws EqorSSHError with the reason. Refused at once while a
  // cancel is pending (see CancelConnect).
  void Connect();
  // Ends a Connect in progress on another thread, and refuses every later
  // one until AllowConnect: a reconnect that was about to start must not
  // bring back a connection that its owner just closed.
  void CancelConnect();
  void AllowConnect();
  void Disconnect();
  bool Connected() const { return cbConnected; }
  bool OnLoopThread() const { return ccIoThreadId.load() == std::this_thread::get_id(); }
  // How long a caller waits for the I/O thread to take up its work (ms).
  int LoopTimeoutMs() const { return clLoopTimeoutMs; }
  void SetLoopTimeoutMs(int plMs) { clLoopTimeoutMs = plMs; }

 private:
  friend class TqorSSHChannel;
  struct TqorLoop;
  using TqorLoopTask = std::function<void(TqorLoop&)>;

  // Runs pcTask on the I/O thread and waits for it (a plain call when already
  // there). Throws EqorSSHError when the connection is gone or the loop did
  // not take the task up in time; a task given up never runs later.
  void RunOnLoop(const TqorLoopTask& pcTask);
  void Post(TqorLoopTask pcTask);
  void Wake();
  void LoopMain(TqorLoop& pcLoop);
  void Close(TqorLoop& pcLoop);
  std::unique_ptr<TqorLoop> Handshake();
  void JoinEndedLoop();

  std::mutex ccConnectLock;
  std::map<std::string, std::string> ccSeenKeys;  // "host:port" -> fingerprint; under ccConnectLock
  std::mutex ccStateLock;
  std::unique_ptr<TqorLoop> ccLoop;
  std::thread ccIoThread;
  std::atomic<std::thread::id> ccIoThreadId;  // set by the I/O thread while it runs
  std::atomic<bool> cbConnected{false};
  std::atomic<int> clLoopTimeoutMs{20000};
  // A Connect in progress: cancelling shuts its socket down, which ends any
  // libssh wait on it, and wakes its TCP connect through ccCancelWake.
  std::mutex ccCancelLock;
  bool cbCancelled = false;
  int clHandshakeFd = -1;
  struct TqorWakeFd;
  std::unique_ptr<TqorWakeFd> ccCancelWake;
  std::unique_ptr<TqorWakeFd> ccLoopWake;
  std::mutex ccTaskLock;
  std::vector<TqorLoopTask> ccTasks;
  // Channels of this connection. The I/O thread holds ccChannelLock while it
  // services them; a channel that goes away takes it to leave its slot
  // empty, so the loop never touches a freed channel.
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
  // Bytes arrived (direct channels). Runs on the I/O thread with the channel
  // list locked: it may only signal another thread, never read or block.
  std::function<void()> OnAsyncReceive;
  // Local forwarding: forward only connections whose socket belongs to this
  // process's user (the port on 127.0.0.1 is open to every user of the
  // machine); others are closed at once and reported, with their owner's uid
  // or -1 when unknown, on the I/O thread (must not block).
  bool SameUserOnly = false;
  std::function<void(long plPeerUid)> OnForeignPeer;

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

  TqorSSHClient& ccClient;  // not owned; outlives the channel
  std::atomic<bool> cbConnected{false};
  std::atomic<bool> cbListed{false};  // in the client's channel list
  std::atomic<int> clBoundPort{0};
  std::unique_ptr<TqorState> ccState;  // I/O thread, except the buffers
};
