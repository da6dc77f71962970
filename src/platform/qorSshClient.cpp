#include "qorSshClient.h"

#include "qorPeerCredentials.h"
#include "qorSocket.h"
#include "qorSshHandles.h"
#include "qorSshKnownHosts.h"

#include <libssh/callbacks.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace {

constexpr std::size_t clChunk = 64 * 1024;
constexpr int clRoundsPerPass = 16;                      // chunks a forwarded connection moves per pass
constexpr int clPacketReads = 12;                        // further reads of a streaming channel (a 32 KB packet)
constexpr std::size_t clMaxInbound = 4 * 1024 * 1024;   // direct channel, not yet read by the program
constexpr std::size_t clMaxOutbound = 1024 * 1024;      // direct channel, not yet on the wire
constexpr auto clForwardConnectTimeout = std::chrono::seconds(5);
constexpr std::size_t clMaxHostText = 100;               // the host name comes from the dispatcher

// libssh reads the socket for whichever channel is being read, and files
// what it decrypts under every channel it belongs to, where no descriptor
// shows it. These callbacks only note that something arrived (data, an end,
// room to write); the bytes stay in libssh's buffer for the channel's own
// read. ppFlag is the loop's "look again at once" flag.
int NoteChannelData(ssh_session, ssh_channel, void*, uint32_t, int, void* ppFlag) {
  *static_cast<bool*>(ppFlag) = true;
  return 0;
}
void NoteChannelEnd(ssh_session, ssh_channel, void* ppFlag) { *static_cast<bool*>(ppFlag) = true; }
int NoteChannelRoom(ssh_session, ssh_channel, uint32_t, void* ppFlag) {
  *static_cast<bool*>(ppFlag) = true;
  return 0;
}

// The callbacks of one channel. libssh keeps a pointer to them, and a
// channel freed while open lives on inside libssh until the peer confirms
// the close: they are taken off the channel before it is freed (Detach, also
// on destruction, so holders declare the watch after the channel).
struct TqorChannelWatch {
  ssh_channel_callbacks_struct ccCallbacks{};
  ssh_channel ccChannel = nullptr;  // not owned
  TqorChannelWatch() = default;
  TqorChannelWatch(const TqorChannelWatch&) = delete;
  TqorChannelWatch& operator=(const TqorChannelWatch&) = delete;
  ~TqorChannelWatch() { Detach(); }
  void Attach(ssh_channel pcChannel, bool* ppFlag) {
    Detach();
    ccCallbacks = ssh_channel_callbacks_struct{};
    ssh_callbacks_init(&ccCallbacks);
    ccCallbacks.userdata = ppFlag;
    ccCallbacks.channel_data_function = NoteChannelData;
    ccCallbacks.channel_eof_function = NoteChannelEnd;
    ccCallbacks.channel_close_function = NoteChannelEnd;
    ccCallbacks.channel_write_wontblock_function = NoteChannelRoom;
    if (ssh_set_channel_callbacks(pcChannel, &ccCallbacks) == SSH_OK) ccChannel = pcChannel;
  }
  void Detach() {
    if (ccChannel != nullptr) ssh_remove_channel_callbacks(ccChannel, &ccCallbacks);
    ccChannel = nullptr;
  }
};

// One forwarded connection: a local socket joined to an SSH channel.
struct TqorPump {
  TqorSshChannel ccChannel;
  TqorChannelWatch ccWatch;
  TqorFd ccSocket;
  std::vector<std::uint8_t> ccToSocket;
  std::size_t clToSocketPos = 0;
  bool cbConnecting = false;  // a remote forward's socket still connecting
  std::chrono::steady_clock::time_point cdtConnectDeadline;
  bool cbSocketEof = false;
  bool cbChannelEof = false;
  bool cbShutWrite = false;
  bool cbStreaming = false;  // the channel gave bytes in the last pass
};

std::string HostText(const QString& ptHost) { return ptHost.left(clMaxHostText).toStdString(); }

}  // namespace

// An eventfd that wakes a poll; Signal from any thread.
struct TqorSSHClient::TqorWakeFd {
  TqorFd ccFd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  void Signal() const {
    const std::uint64_t lOne = 1;
    [[maybe_unused]] ssize_t lRc = ::write(ccFd.Get(), &lOne, sizeof lOne);
  }
  void Drain() const {
    std::uint64_t lCount;
    [[maybe_unused]] ssize_t lRc = ::read(ccFd.Get(), &lCount, sizeof lCount);
  }
};

struct TqorSSHChannel::TqorState {
  // direct channel
  TqorSshChannel ccDirect;
  TqorChannelWatch ccDirectWatch;
  mutable std::mutex ccBufferLock;
  std::deque<std::uint8_t> ccIn;
  std::deque<std::uint8_t> ccOut;
  // local forwarding
  TqorFd ccListener;
  // remote forwarding: the destination, looked up before the loop sees it
  bool cbRemoteListening = false;
  std::vector<TqorSocketAddress> ccDestAddresses;
  std::vector<std::unique_ptr<TqorPump>> ccPumps;
};

struct TqorSSHClient::TqorLoop {
  TqorSshSession ccSession;
  bool cbStop = false;
  bool cbLost = false;
  bool cbPending = false;  // a channel has bytes in libssh's buffers
  std::vector<std::uint8_t> ccScratch = std::vector<std::uint8_t>(clChunk);

  std::string Error() const { return ssh_get_error(ccSession.get()); }

  // libssh takes a packet in from the socket in several reads of a few KB,
  // and a channel sees nothing of it until it is whole. While a channel is
  // streaming (pbStreaming: its last read gave bytes), a read that finds
  // nothing yet looks a few times more, each a non-blocking read of the
  // socket, so that a packet is taken in one pass instead of one poll of
  // every descriptor per piece. A quiet channel is read once.
  static int ReadChannel(ssh_channel pcChannel, void* ppData, std::size_t plCount, bool pbStreaming) {
    const auto lCount = static_cast<std::uint32_t>(plCount);
    int n = ssh_channel_read_nonblocking(pcChannel, ppData, lCount, 0);
    for (int i = 0; n == 0 && pbStreaming && i < clPacketReads; ++i) {
      n = ssh_channel_read_nonblocking(pcChannel, ppData, lCount, 0);
    }
    return n;
  }

  // Moves what can move without blocking; false when the pump is finished.
  bool Service(TqorPump& p) {
    if (p.cbConnecting) {
      pollfd lPoll{p.ccSocket.Get(), POLLOUT, 0};
      if (::poll(&lPoll, 1, 0) <= 0) return std::chrono::steady_clock::now() < p.cdtConnectDeadline;
      if (FinishConnect(p.ccSocket.Get()) != 0) return false;
      p.cbConnecting = false;
      SetNoDelay(p.ccSocket.Get());
    }
    ssh_channel c = p.ccChannel.get();
    // Several chunks a pass while both ends keep up (each pass costs a poll
    // over every descriptor), but a bounded number, so that one busy tunnel
    // does not starve the others or the protocol channel.
    // channel -> socket
    bool lGot = false;
    for (int lRound = 0; lRound < clRoundsPerPass; ++lRound) {
      if (p.clToSocketPos == p.ccToSocket.size() && !p.cbChannelEof) {
        p.ccToSocket.resize(clChunk);
        const int n = ReadChannel(c, p.ccToSocket.data(), clChunk, lGot || p.cbStreaming);
        lGot = lGot || n > 0;
        p.ccToSocket.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        p.clToSocketPos = 0;
        if (n == SSH_ERROR) return false;
        if (n <= 0 && (ssh_channel_is_eof(c) || ssh_channel_is_closed(c))) p.cbChannelEof = true;
      }
      if (p.clToSocketPos == p.ccToSocket.size()) break;  // nothing more from the channel now
      const ssize_t w = ::send(p.ccSocket.Get(), p.ccToSocket.data() + p.clToSocketPos,
                               p.ccToSocket.size() - p.clToSocketPos, MSG_NOSIGNAL);
      if (w > 0) {
        p.clToSocketPos += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
      if (p.clToSocketPos < p.ccToSocket.size()) break;  // the local reader is slower: POLLOUT
    }
    p.cbStreaming = lGot;
    if (p.cbChannelEof && p.clToSocketPos == p.ccToSocket.size() && !p.cbShutWrite) {
      ::shutdown(p.ccSocket.Get(), SHUT_WR);
      p.cbShutWrite = true;
    }
    // socket -> channel, no more than the peer's window allows
    for (int lRound = 0; lRound < clRoundsPerPass && !p.cbSocketEof; ++lRound) {
      const std::uint32_t lWindow = ssh_channel_window_size(c);
      if (lWindow == 0) break;  // the window adjustment comes on the SSH descriptor
      const std::size_t lWant = std::min<std::size_t>(clChunk, lWindow);
      const ssize_t r = ::recv(p.ccSocket.Get(), ccScratch.data(), lWant, 0);
      if (r > 0) {
        if (ssh_channel_write(c, ccScratch.data(), static_cast<std::uint32_t>(r)) == SSH_ERROR) return false;
        if (static_cast<std::size_t>(r) < lWant) break;  // drained for now
      } else if (r == 0) {
        p.cbSocketEof = true;
        ssh_channel_send_eof(c);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      } else {
        break;
      }
    }
    return !(p.cbSocketEof && p.cbChannelEof && p.clToSocketPos == p.ccToSocket.size());
  }
};

// A task handed to the I/O thread: whoever posted it may stop waiting before
// the loop takes it up, and then it must never run (its captures may be gone).
namespace {

struct TqorLoopCall {
  enum TqorCallState : std::uint8_t { csQueued, csRunning, csFinished, csAbandoned, csDropped };
  std::mutex ccLock;
  std::condition_variable ccChanged;
  TqorCallState ceState = csQueued;
  std::exception_ptr ccError;

  void Set(TqorCallState peState) {
    {
      std::lock_guard lLock(ccLock);
      ceState = peState;
    }
    ccChanged.notify_all();
  }
};

// Destroyed with the last copy of the queued task: a task the loop dropped
// without running it (the connection ended) releases its waiter at once.
struct TqorDropNotice {
  std::shared_ptr<TqorLoopCall> ccCall;
  TqorDropNotice() = default;
  TqorDropNotice(const TqorDropNotice&) = delete;
  TqorDropNotice& operator=(const TqorDropNotice&) = delete;
  ~TqorDropNotice() {
    if (!ccCall) return;
    std::lock_guard lLock(ccCall->ccLock);
    if (ccCall->ceState == TqorLoopCall::csQueued) ccCall->ceState = TqorLoopCall::csDropped;
    ccCall->ccChanged.notify_all();
  }
};

}  // namespace

// ---- client ----------------------------------------------------------------------

TqorSSHClient::TqorSSHClient()
    : ccCancelWake(std::make_unique<TqorWakeFd>()), ccLoopWake(std::make_unique<TqorWakeFd>()) {
  if (!ccCancelWake->ccFd.Valid() || !ccLoopWake->ccFd.Valid()) {
    throw EqorSSHError(std::string("SSH: eventfd: ") + std::strerror(errno));
  }
}

TqorSSHClient::~TqorSSHClient() {
  CancelConnect();
  Disconnect();
  std::lock_guard lLock(ccStateLock);
  if (ccIoThread.joinable()) {
    if (OnLoopThread()) {
      ccIoThread.detach();
    } else {
      ccIoThread.join();
    }
  }
}

void TqorSSHClient::CancelConnect() {
  std::lock_guard lLock(ccCancelLock);
  cbCancelled = true;
  ccCancelWake->Signal();
  if (clHandshakeFd >= 0) ::shutdown(clHandshakeFd, SHUT_RDWR);
}

void TqorSSHClient::AllowConnect() {
  std::lock_guard lLock(ccCancelLock);
  cbCancelled = false;
  ccCancelWake->Drain();
}

void TqorSSHClient::JoinEndedLoop() {
  // A loop that ended by itself (connection lost) is joined here; Disconnect
  // joins the others.
  std::lock_guard lLock(ccStateLock);
  if (ccIoThread.joinable() && !OnLoopThread()) ccIoThread.join();
  if (!ccIoThread.joinable()) ccLoop.reset();
}

std::unique_ptr<TqorSSHClient::TqorLoop> TqorSSHClient::Handshake() {
  const std::string lHost = HostText(HostName);
  const std::string lWhere = lHost + ":" + std::to_string(Port);
  const int lTimeout = Timeout > 0 ? Timeout : 15;

  const TqorTcpConnect lTcp = ConnectTcpUntil(HostName.toStdString(), Port, lTimeout * 1000, ccCancelWake->ccFd.Get());
  switch (lTcp.ceResult) {
    case crConnected:
      break;
    case crNotResolved:
      throw EqorSSHError("Der Server \"" + lHost + "\" wurde nicht gefunden.", skNotResolved);
    case crRefused:
      throw EqorSSHError("Der Server " + lWhere + " nimmt keine Verbindung an.", skRefused);
    case crTimedOut:
      throw EqorSSHError("Der Server " + lWhere + " antwortet nicht.", skTimedOut);
    case crCancelled:
      throw EqorSSHError(ctConnectCancelled, skCancelled);
    case crFailed:
      throw EqorSSHError("Keine Verbindung zum Server " + lWhere + ": " + std::strerror(lTcp.clError));
  }

  // libssh gets a descriptor of its own (it closes it); ours stays open until
  // the handshake is over so that a cancel can shut the socket down without
  // ever touching a descriptor number that was closed and reused meanwhile.
  TqorFd lLibsshFd(::dup(lTcp.ccSocket.Get()));
  if (!lLibsshFd.Valid()) throw EqorSSHError(std::string("SSH: dup: ") + std::strerror(errno));
  ::fcntl(lLibsshFd.Get(), F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard lLock(ccCancelLock);
    if (cbCancelled) throw EqorSSHError(ctConnectCancelled, skCancelled);
    clHandshakeFd = lTcp.ccSocket.Get();
  }
  struct TqorHandshakeEnd {
    TqorSSHClient& c;
    ~TqorHandshakeEnd() {
      std::lock_guard lLock(c.ccCancelLock);
      c.clHandshakeFd = -1;
    }
  } lEnd{*this};
  auto Cancelled = [this] {
    std::lock_guard lLock(ccCancelLock);
    return cbCancelled;
  };

  auto lLoop = std::make_unique<TqorLoop>();
  lLoop->ccSession.reset(ssh_new());
  ssh_session s = lLoop->ccSession.get();
  if (s == nullptr) throw EqorSSHError("SSH: cannot create a session");
  // libssh's blocking calls want a blocking socket.
  ::fcntl(lLibsshFd.Get(), F_SETFL, ::fcntl(lLibsshFd.Get(), F_GETFL, 0) & ~O_NONBLOCK);
  const std::string lHostName = HostName.toStdString();
  const long lTimeoutLong = lTimeout;
  const unsigned int lPort = static_cast<unsigned int>(Port);
  const int lNoConfig = 0;
  const socket_t lFd = lLibsshFd.Get();
  // ~/.ssh/config must not change where or as whom we log in.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &lNoConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, lHostName.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &lPort) != SSH_OK ||  // known hosts are per port
      ssh_options_set(s, SSH_OPTIONS_USER, User.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &lTimeoutLong) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_FD, &lFd) != SSH_OK) {
    throw EqorSSHError("SSH: invalid connection settings: " + lLoop->Error());
  }
  lLibsshFd.Release();
  if (ssh_connect(s) != SSH_OK) {
    if (Cancelled()) throw EqorSSHError(ctConnectCancelled, skCancelled);
    throw EqorSSHError("Die SSH-Verbindung zum Server " + lWhere + " ist fehlgeschlagen: " + lLoop->Error());
  }

  ssh_key lRawKey = nullptr;
  std::string lFingerprint;
  if (ssh_get_server_publickey(s, &lRawKey) == SSH_OK) {
    const TqorSshKey lKey(lRawKey);
    lFingerprint = SshKeyFingerprint(lKey.get());
  }
  if (!KnownHostsFile.empty()) {
    // Whatever the file says by now, a reconnect must meet the key that the
    // first connect met.
    const auto lSeen = ccSeenKeys.find(lWhere);
    if (lSeen != ccSeenKeys.end() && lSeen->second != lFingerprint) {
      throw EqorSSHError(KeyChangedText(lWhere, lSeen->second, lFingerprint, KnownHostsFile), skKeyChanged);
    }
    CheckKnownHost(s, KnownHostsFile, lWhere);
    ccSeenKeys[lWhere] = lFingerprint;
  }
  if (OnServerKeyValidate && !OnServerKeyValidate(lFingerprint)) {
    throw EqorSSHError("Der Schlüssel " + lFingerprint + " des Servers " + lHost + " wurde nicht angenommen.",
                       skKeyRefused);
  }
  const int lAuth = ssh_userauth_password(s, nullptr, Password.c_str());
  if (Cancelled()) throw EqorSSHError(ctConnectCancelled, skCancelled);
  if (lAuth == SSH_AUTH_DENIED || lAuth == SSH_AUTH_PARTIAL) {
    throw EqorSSHError("Der Server " + lHost + " hat die Anmeldung abgelehnt.", skAuthRefused);
  }
  if (lAuth != SSH_AUTH_SUCCESS) {
    throw EqorSSHError("Die Anmeldung am Server " + lHost + " ist fehlgeschlagen: " + lLoop->Error());
  }
  SetNoDelay(ssh_get_fd(s));
  SetKeepAlive(ssh_get_fd(s), 10, 5, 3);
  return lLoop;
}

void TqorSSHClient::Connect() {
  std::lock_guard lConnecting(ccConnectLock);
  if (cbConnected) return;
  {
    std::lock_guard lLock(ccCancelLock);
    if (cbCancelled) throw EqorSSHError(ctConnectCancelled, skCancelled);
  }
  JoinEndedLoop();
  if (BeforeConnect) BeforeConnect();
  std::unique_ptr<TqorLoop> lLoop = Handshake();
  {
    std::lock_guard lState(ccStateLock);
    {
      // Checked under the state lock: a Disconnect that cancelled us either
      // ran before (we stop here) or runs after and finds the loop to stop.
      std::lock_guard lLock(ccCancelLock);
      if (cbCancelled) throw EqorSSHError(ctConnectCancelled, skCancelled);
    }
    {
      // Work left for an earlier connection (its stop request above all) must
      // not reach this one.
      std::lock_guard lLock(ccTaskLock);
      ccTasks.clear();
    }
    ccLoopWake->Drain();
    ccLoop = std::move(lLoop);
    cbConnected = true;
    TqorLoop& lRunning = *ccLoop;
    ccIoThread = std::thread([this, &lRunning] { LoopMain(lRunning); });
  }
  if (AfterConnect) AfterConnect();
}

void TqorSSHClient::Disconnect() {
  const bool lOnLoop = OnLoopThread();
  if (cbConnected && BeforeDisconnect) BeforeDisconnect();
  const bool lWasConnected = cbConnected.exchange(false);
  Post([](TqorLoop& l) { l.cbStop = true; });
  if (lOnLoop) return;  // the loop ends when the current task returns
  {
    std::lock_guard lLock(ccStateLock);
    if (ccIoThread.joinable()) ccIoThread.join();
    ccLoop.reset();
  }
  if (lWasConnected && AfterDisconnect) AfterDisconnect();
}

void TqorSSHClient::Wake() { ccLoopWake->Signal(); }

void TqorSSHClient::Post(TqorLoopTask pcTask) {
  {
    std::lock_guard lLock(ccTaskLock);
    ccTasks.push_back(std::move(pcTask));
  }
  Wake();
}

void TqorSSHClient::RunOnLoop(const TqorLoopTask& pcTask) {
  if (!cbConnected) throw EqorSSHError("SSH: not connected", skNotConnected);
  if (OnLoopThread()) {
    // The loop is alive while its own thread runs: no lock needed to reach it.
    pcTask(*ccLoop);
    return;
  }
  auto lCall = std::make_shared<TqorLoopCall>();
  auto lNotice = std::make_shared<TqorDropNotice>();
  lNotice->ccCall = lCall;
  Post([pcTask, lCall, lNotice](TqorLoop& l) {
    {
      std::lock_guard lLock(lCall->ccLock);
      if (lCall->ceState != TqorLoopCall::csQueued) return;  // given up: its captures may be gone
      lCall->ceState = TqorLoopCall::csRunning;
    }
    std::exception_ptr lError;
    try {
      pcTask(l);
    } catch (...) {
      lError = std::current_exception();
    }
    {
      std::lock_guard lLock(lCall->ccLock);
      lCall->ccError = lError;
      lCall->ceState = TqorLoopCall::csFinished;
    }
    lCall->ccChanged.notify_all();
  });
  lNotice.reset();
  std::unique_lock lLock(lCall->ccLock);
  const auto lDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(clLoopTimeoutMs.load());
  while (lCall->ceState == TqorLoopCall::csQueued || lCall->ceState == TqorLoopCall::csRunning) {
    if (lCall->ceState == TqorLoopCall::csQueued &&
        lCall->ccChanged.wait_until(lLock, lDeadline) == std::cv_status::timeout &&
        lCall->ceState == TqorLoopCall::csQueued) {
      lCall->ceState = TqorLoopCall::csAbandoned;
      throw EqorSSHError("SSH: the connection does not respond");
    }
    // A task that started is waited for: it only does non-blocking work.
    if (lCall->ceState == TqorLoopCall::csRunning) lCall->ccChanged.wait(lLock);
  }
  if (lCall->ceState == TqorLoopCall::csDropped) throw EqorSSHError("SSH: not connected", skNotConnected);
  if (lCall->ccError) std::rethrow_exception(lCall->ccError);
}

void TqorSSHClient::Close(TqorLoop& pcLoop) {
  // Channels go before the session (libssh wants them freed first).
  std::lock_guard lLock(ccChannelLock);
  std::erase(ccChannels, nullptr);
  for (TqorSSHChannel* c : ccChannels) {
    c->cbConnected = false;
    c->ccState->ccPumps.clear();
    c->ccState->ccDirectWatch.Detach();
    c->ccState->ccDirect.reset();
    c->ccState->ccListener.Reset();
    c->ccState->cbRemoteListening = false;
  }
  pcLoop.ccSession.reset();
}

void TqorSSHClient::LoopMain(TqorLoop& l) {
  ccIoThreadId = std::this_thread::get_id();
  pthread_setname_np(pthread_self(), "qor-ssh-io");
  ssh_session s = l.ccSession.get();
  std::vector<pollfd> lFds;
  std::vector<TqorLoopTask> lTasks;
  while (!l.cbStop) {
    lFds.clear();
    lFds.push_back({ccLoopWake->ccFd.Get(), POLLIN, 0});
    lFds.push_back({ssh_get_fd(s), POLLIN, 0});
    // Nothing here polls on a clock: the loop sleeps until a descriptor, the
    // wake-up (work from another thread, room made by the reader) or the
    // deadline of a remote forward's connect needs it. What libssh holds
    // without a descriptor showing it is looked at again at once
    // (cbPending, set by the channel callbacks and the passes).
    int lTimeoutMs = -1;
    {
      const auto lNow = std::chrono::steady_clock::now();
      std::lock_guard lLock(ccChannelLock);
      std::erase(ccChannels, nullptr);
      for (TqorSSHChannel* c : ccChannels) {
        TqorSSHChannel::TqorState& st = *c->ccState;
        if (st.ccDirect) {
          // Bytes to send and room for them at the peer (the room may have
          // come after this channel's turn in the last pass).
          std::lock_guard lBufferLock(st.ccBufferLock);
          if (!st.ccOut.empty() && ssh_channel_window_size(st.ccDirect.get()) > 0) l.cbPending = true;
        }
        if (st.ccListener.Valid()) lFds.push_back({st.ccListener.Get(), POLLIN, 0});
        for (auto& p : st.ccPumps) {
          short lEvents = 0;
          if (p->cbConnecting) {
            lEvents = POLLOUT;
            const auto lLeft = std::chrono::ceil<std::chrono::milliseconds>(p->cdtConnectDeadline - lNow).count();
            const int lMs = static_cast<int>(std::clamp<long long>(lLeft, 0, 60000));
            lTimeoutMs = lTimeoutMs < 0 ? lMs : std::min(lTimeoutMs, lMs);
          } else {
            if (!p->cbSocketEof && ssh_channel_window_size(p->ccChannel.get()) > 0) lEvents |= POLLIN;
            if (p->clToSocketPos < p->ccToSocket.size()) lEvents |= POLLOUT;
          }
          lFds.push_back({p->ccSocket.Get(), lEvents, 0});
        }
      }
    }
    ::poll(lFds.data(), lFds.size(), l.cbPending ? 0 : lTimeoutMs);
    l.cbPending = false;
    if (lFds[0].revents & POLLIN) ccLoopWake->Drain();
    {
      std::lock_guard lLock(ccTaskLock);
      lTasks.swap(ccTasks);
    }
    for (auto& t : lTasks) t(l);
    lTasks.clear();
    if (l.cbStop) break;
    if ((lFds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) || !ssh_is_connected(s)) {
      l.cbLost = true;
      break;
    }

    std::lock_guard lChannelsLock(ccChannelLock);
    // By index, and looked up again after every callback: a callback may
    // free a channel (its slot becomes null) or add one.
    for (std::size_t i = 0; i < ccChannels.size(); ++i) {
      TqorSSHChannel* c = ccChannels[i];
      if (c == nullptr) continue;
      TqorSSHChannel::TqorState& st = *c->ccState;
      if (st.ccDirect) {
        bool lGot = false;
        ssh_channel d = st.ccDirect.get();
        while (true) {
          std::size_t lRoom;
          {
            std::lock_guard lLock(st.ccBufferLock);
            lRoom = clMaxInbound > st.ccIn.size() ? clMaxInbound - st.ccIn.size() : 0;
          }
          if (lRoom == 0) break;  // the reader wakes us when it made room
          const int n = TqorLoop::ReadChannel(d, l.ccScratch.data(), std::min(lRoom, clChunk), lGot);
          if (n == SSH_ERROR) {
            l.cbLost = true;
            break;
          }
          if (n <= 0) break;
          std::lock_guard lLock(st.ccBufferLock);
          st.ccIn.insert(st.ccIn.end(), l.ccScratch.begin(), l.ccScratch.begin() + n);
          lGot = true;
        }
        if (ssh_channel_is_eof(d) || ssh_channel_is_closed(d)) l.cbLost = true;
        {
          std::lock_guard lLock(st.ccBufferLock);
          if (st.ccIn.size() < clMaxInbound && ssh_channel_poll(d, 0) > 0) l.cbPending = true;
        }
        {
          std::lock_guard lLock(st.ccBufferLock);
          const std::size_t lWindow = ssh_channel_window_size(d);
          const std::size_t n = std::min({st.ccOut.size(), lWindow, clChunk});
          if (n > 0) {
            std::copy_n(st.ccOut.begin(), n, l.ccScratch.begin());
            st.ccOut.erase(st.ccOut.begin(), st.ccOut.begin() + static_cast<std::ptrdiff_t>(n));
          }
          if (n > 0 && ssh_channel_write(d, l.ccScratch.data(), static_cast<std::uint32_t>(n)) == SSH_ERROR) l.cbLost = true;
          // The rest goes in the next pass: at once while the peer has room,
          // else when its window adjustment arrives (the SSH descriptor).
        }
        if (lGot && c->OnAsyncReceive) c->OnAsyncReceive();
        if (ccChannels[i] != c) continue;
      }
      if (st.ccListener.Valid()) {
        while (true) {
          TqorFd lAccepted(::accept4(st.ccListener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          if (!lAccepted.Valid()) break;
          if (c->SameUserOnly) {
            const std::optional<unsigned> lUid = TcpPeerUid(lAccepted.Get());
            if (lUid != ::geteuid()) {
              if (c->OnForeignPeer) c->OnForeignPeer(lUid ? static_cast<long>(*lUid) : -1);
              continue;  // closed by lAccepted
            }
          }
          SetNoDelay(lAccepted.Get());
          TqorSshChannel lChannel(ssh_channel_new(s));
          const std::string lDest = c->DestHost.toStdString();
          if (!lChannel || ssh_channel_open_forward(lChannel.get(), lDest.c_str(), c->DestPort, "127.0.0.1",
                                                   c->clBoundPort) != SSH_OK) {
            continue;  // the connection is closed: the server would not forward it
          }
          auto p = std::make_unique<TqorPump>();
          p->ccChannel = std::move(lChannel);
          p->ccWatch.Attach(p->ccChannel.get(), &l.cbPending);
          p->ccSocket = std::move(lAccepted);
          st.ccPumps.push_back(std::move(p));
        }
      }
      if (st.cbRemoteListening) {
        // A connection the server forwards may have been filed while a
        // later channel's read took packets in: one more pass after every
        // pass that read the socket finds it.
        if (lFds[1].revents & POLLIN) l.cbPending = true;
        while (ssh_channel lIncoming = ssh_channel_open_forward_port(s, 0, nullptr, nullptr, nullptr)) {
          TqorSshChannel lChannel(lIncoming);
          // Connected without waiting: the pump finishes the connect when
          // the socket turns writable (or gives up after a while).
          TqorFd lSocket = st.ccDestAddresses.empty() ? TqorFd() : StartConnect(st.ccDestAddresses.front());
          if (!lSocket.Valid()) continue;
          auto p = std::make_unique<TqorPump>();
          p->ccChannel = std::move(lChannel);
          p->ccWatch.Attach(p->ccChannel.get(), &l.cbPending);
          p->ccSocket = std::move(lSocket);
          p->cbConnecting = true;
          p->cdtConnectDeadline = std::chrono::steady_clock::now() + clForwardConnectTimeout;
          st.ccPumps.push_back(std::move(p));
        }
      }
      std::erase_if(st.ccPumps, [&](const std::unique_ptr<TqorPump>& p) { return !l.Service(*p); });
      for (const auto& p : st.ccPumps) {
        // Only a pump that could take more now counts, or the loop would spin
        // while a slow local reader holds the rest back.
        if (!p->cbConnecting && p->clToSocketPos == p->ccToSocket.size() && !p->cbChannelEof &&
            ssh_channel_poll(p->ccChannel.get(), 0) > 0) {
          l.cbPending = true;
        }
      }
    }
    if (l.cbLost) break;
  }
  const bool lLost = l.cbLost && !l.cbStop;
  Close(l);
  {
    // Whoever still waits for a task of this loop learns that it will not run.
    std::vector<TqorLoopTask> lDropped;
    std::lock_guard lLock(ccTaskLock);
    lDropped.swap(ccTasks);
  }
  if (lLost) {
    cbConnected = false;
    if (AfterDisconnect) AfterDisconnect();
  }
  ccIoThreadId = std::thread::id();
}

// ---- channel ---------------------------------------------------------------------

TqorSSHChannel::TqorSSHChannel(TqorSSHClient& pcClient) : ccClient(pcClient), ccState(std::make_unique<TqorState>()) {}

TqorSSHChannel::~TqorSSHChannel() {
  Disconnect();
  // A channel the loop never listed is none of its business: no need to wait
  // for the loop's pass (which may be slow) to let go of the list.
  if (!cbListed) return;
  std::lock_guard lLock(ccClient.ccChannelLock);
  std::replace(ccClient.ccChannels.begin(), ccClient.ccChannels.end(), this, static_cast<TqorSSHChannel*>(nullptr));
}

void TqorSSHChannel::Connect() {
  // Looked up here, on the caller's thread: the I/O thread never waits for a
  // name server.
  std::vector<TqorSocketAddress> lDestAddresses;
  if (Remote) lDestAddresses = ResolveTcp(DestHost.toStdString(), DestPort);
  ccClient.RunOnLoop([this, &lDestAddresses](TqorSSHClient::TqorLoop& l) {
    ssh_session s = l.ccSession.get();
    TqorState& st = *ccState;
    if (Direct) {
      TqorSshChannel lChannel(ssh_channel_new(s));
      const std::string lDest = DestHost.toStdString();
      // A port of -1 goes out as 0xFFFFFFFF: the server's sign for the protocol channel.
      if (!lChannel || ssh_channel_open_forward(lChannel.get(), lDest.c_str(), DestPort, "127.0.0.1", 0) != SSH_OK) {
        throw EqorSSHError("SSH: channel to " + lDest + " refused: " + l.Error());
      }
      st.ccDirectWatch.Detach();
      st.ccDirect = std::move(lChannel);
      st.ccDirectWatch.Attach(st.ccDirect.get(), &l.cbPending);
    } else if (Remote) {
      int lBound = 0;
      if (ssh_channel_listen_forward(s, "127.0.0.1", SourcePort, &lBound) != SSH_OK) {
        throw EqorSSHError("SSH: the server refused to listen on port " + std::to_string(SourcePort));
      }
      st.cbRemoteListening = true;
      st.ccDestAddresses = std::move(lDestAddresses);
      clBoundPort = lBound != 0 ? lBound : SourcePort;
    } else {
      try {
        st.ccListener = ListenLoopback(SourcePort);
      } catch (const std::exception& e) {
        throw EqorSSHError(std::string("SSH: cannot forward local ") + e.what());
      }
      clBoundPort = LocalPort(st.ccListener.Get());
    }
    std::lock_guard lLock(ccClient.ccChannelLock);
    if (std::find(ccClient.ccChannels.begin(), ccClient.ccChannels.end(), this) == ccClient.ccChannels.end()) {
      ccClient.ccChannels.push_back(this);
      cbListed = true;
    }
    cbConnected = true;
  });
}

void TqorSSHChannel::Disconnect() {
  if (!cbConnected) return;
  cbConnected = false;
  try {
    ccClient.RunOnLoop([this](TqorSSHClient::TqorLoop& l) {
      TqorState& st = *ccState;
      st.ccPumps.clear();
      st.ccDirectWatch.Detach();
      st.ccDirect.reset();
      st.ccListener.Reset();
      if (st.cbRemoteListening) {
        ssh_channel_cancel_forward(l.ccSession.get(), "127.0.0.1", SourcePort);
        st.cbRemoteListening = false;
      }
    });
  } catch (const EqorSSHError&) {
    // the connection is gone, and with it the channel
  }
  std::lock_guard lLock(ccState->ccBufferLock);
  ccState->ccIn.clear();
  ccState->ccOut.clear();
}

int TqorSSHChannel::InCount() const {
  std::lock_guard lLock(ccState->ccBufferLock);
  return static_cast<int>(ccState->ccIn.size());
}

int TqorSSHChannel::ReadNoWait(std::uint8_t* ppData, int plCount) {
  bool lWasFull = false;
  std::size_t n = 0;
  {
    std::lock_guard lLock(ccState->ccBufferLock);
    lWasFull = ccState->ccIn.size() >= clMaxInbound;
    n = std::min(ccState->ccIn.size(), static_cast<std::size_t>(std::max(plCount, 0)));
    std::copy_n(ccState->ccIn.begin(), n, ppData);
    ccState->ccIn.erase(ccState->ccIn.begin(), ccState->ccIn.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The loop stopped reading this channel while the buffer was full.
  if (lWasFull && n > 0) ccClient.Wake();
  return static_cast<int>(n);
}

int TqorSSHChannel::WriteBuffer(const std::uint8_t* ppData, int plCount) {
  if (!cbConnected || plCount <= 0) return 0;
  std::size_t n;
  {
    std::lock_guard lLock(ccState->ccBufferLock);
    const std::size_t lRoom = clMaxOutbound > ccState->ccOut.size() ? clMaxOutbound - ccState->ccOut.size() : 0;
    n = std::min(lRoom, static_cast<std::size_t>(plCount));
    ccState->ccOut.insert(ccState->ccOut.end(), ppData, ppData + n);
  }
  if (n > 0) ccClient.Wake();
  return static_cast<int>(n);
}
