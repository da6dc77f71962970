#include "qorSshClient.h"

#include "qorSocket.h"

#include <libssh/libssh.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <netinet/in.h>

namespace {

constexpr std::size_t clChunk = 64 * 1024;
constexpr std::size_t clMaxInbound = 4 * 1024 * 1024;   // direct channel, not yet read by the program
constexpr std::size_t clMaxOutbound = 1024 * 1024;      // direct channel, not yet on the wire

struct TqorSessionDeleter {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using TqorSessionPtr = std::unique_ptr<ssh_session_struct, TqorSessionDeleter>;

struct TqorChannelDeleter {
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using TqorChannelPtr = std::unique_ptr<ssh_channel_struct, TqorChannelDeleter>;

// One forwarded connection: a local socket joined to an SSH channel.
struct TqorPump {
  TqorChannelPtr ccChannel;
  TqorFd ccSocket;
  std::vector<std::uint8_t> ccToSocket;
  std::size_t clToSocketPos = 0;
  bool cbSocketEof = false;
  bool cbChannelEof = false;
  bool cbShutWrite = false;
  bool cbDead = false;
};

}  // namespace

struct TqorSSHChannel::TqorState {
  // direct channel
  TqorChannelPtr ccDirect;
  mutable std::mutex ccBufferLock;
  std::deque<std::uint8_t> ccIn;
  std::deque<std::uint8_t> ccOut;
  // local forwarding
  TqorFd ccListener;
  // remote forwarding
  bool cbRemoteListening = false;
  std::vector<std::unique_ptr<TqorPump>> ccPumps;
};

struct TqorSSHClient::TqorLoop {
  TqorSessionPtr ccSession;
  TqorFd ccWake;
  bool cbStop = false;
  bool cbLost = false;
  std::vector<std::uint8_t> ccScratch = std::vector<std::uint8_t>(clChunk);

  std::string Error() const { return ssh_get_error(ccSession.get()); }

  // Moves what can move without blocking; false when the pump is finished.
  bool Service(TqorPump& p) {
    ssh_channel c = p.ccChannel.get();
    // channel -> socket
    if (p.clToSocketPos == p.ccToSocket.size() && !p.cbChannelEof) {
      p.ccToSocket.resize(clChunk);
      const int n = ssh_channel_read_nonblocking(c, p.ccToSocket.data(), clChunk, 0);
      p.ccToSocket.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      p.clToSocketPos = 0;
      if (n == SSH_ERROR) return false;
      if (n <= 0 && (ssh_channel_is_eof(c) || ssh_channel_is_closed(c))) p.cbChannelEof = true;
    }
    if (p.clToSocketPos < p.ccToSocket.size()) {
      const ssize_t w = ::send(p.ccSocket.Get(), p.ccToSocket.data() + p.clToSocketPos,
                               p.ccToSocket.size() - p.clToSocketPos, MSG_NOSIGNAL);
      if (w > 0) {
        p.clToSocketPos += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
    }
    if (p.cbChannelEof && p.clToSocketPos == p.ccToSocket.size() && !p.cbShutWrite) {
      ::shutdown(p.ccSocket.Get(), SHUT_WR);
      p.cbShutWrite = true;
    }
    // socket -> channel, no more than the peer's window allows
    if (!p.cbSocketEof) {
      const std::uint32_t lWindow = ssh_channel_window_size(c);
      if (lWindow > 0) {
        const ssize_t r = ::recv(p.ccSocket.Get(), ccScratch.data(), std::min<std::size_t>(clChunk, lWindow), 0);
        if (r > 0) {
          if (ssh_channel_write(c, ccScratch.data(), static_cast<std::uint32_t>(r)) == SSH_ERROR) return false;
        } else if (r == 0) {
          p.cbSocketEof = true;
          ssh_channel_send_eof(c);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return false;
        }
      }
    }
    return !(p.cbSocketEof && p.cbChannelEof && p.clToSocketPos == p.ccToSocket.size());
  }
};

// ---- client ----------------------------------------------------------------------

TqorSSHClient::TqorSSHClient() = default;

TqorSSHClient::~TqorSSHClient() {
  Disconnect();
  if (ccIoThread.joinable()) {
    if (ccIoThread.get_id() == std::this_thread::get_id()) {
      ccIoThread.detach();
    } else {
      ccIoThread.join();
    }
  }
}

void TqorSSHClient::Connect() {
  if (cbConnected) return;
  if (ccIoThread.joinable() && ccIoThread.get_id() != std::this_thread::get_id()) ccIoThread.join();
  if (BeforeConnect) BeforeConnect();

  auto lLoop = std::make_unique<TqorLoop>();
  lLoop->ccSession.reset(ssh_new());
  ssh_session s = lLoop->ccSession.get();
  if (s == nullptr) throw EqorSSHError("SSH: cannot create a session");
  const std::string lHost = HostName.toStdString();
  const unsigned int lPort = static_cast<unsigned int>(Port);
  const long lTimeout = Timeout > 0 ? Timeout : 15;
  const int lNoDelay = 1;
  const int lNoConfig = 0;
  // ~/.ssh/config must not change where or as whom we log in.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &lNoConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, lHost.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &lPort) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, User.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &lTimeout) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_NODELAY, &lNoDelay) != SSH_OK) {
    throw EqorSSHError("SSH: invalid connection settings: " + lLoop->Error());
  }
  if (ssh_connect(s) != SSH_OK) throw EqorSSHError("SSH: cannot connect to " + lHost + ": " + lLoop->Error());

  ssh_key lKey = nullptr;
  std::string lFingerprint;
  if (ssh_get_server_publickey(s, &lKey) == SSH_OK) {
    unsigned char* lHash = nullptr;
    std::size_t lLen = 0;
    if (ssh_get_publickey_hash(lKey, SSH_PUBLICKEY_HASH_SHA256, &lHash, &lLen) == 0) {
      char* lText = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, lHash, lLen);
      if (lText != nullptr) lFingerprint = lText;
      ssh_string_free_char(lText);
      ssh_clean_pubkey_hash(&lHash);
    }
    ssh_key_free(lKey);
  }
  if (OnServerKeyValidate && !OnServerKeyValidate(lFingerprint)) {
    throw EqorSSHError("SSH: the server's key " + lFingerprint + " was not accepted");
  }
  if (ssh_userauth_password(s, nullptr, Password.c_str()) != SSH_AUTH_SUCCESS) {
    throw EqorSSHError("SSH: login refused by " + lHost + ": " + lLoop->Error());
  }
  SetNoDelay(ssh_get_fd(s));
  SetKeepAlive(ssh_get_fd(s), 10, 5, 3);

  lLoop->ccWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!lLoop->ccWake.Valid()) throw EqorSSHError(std::string("SSH: eventfd: ") + std::strerror(errno));
  {
    // Work left for an earlier connection (its stop request above all) must
    // not reach this one.
    std::lock_guard lLock(ccTaskLock);
    ccTasks.clear();
  }
  ccLoop = std::move(lLoop);
  cbConnected = true;
  ccIoThread = std::thread([this] { LoopMain(); });
  if (AfterConnect) AfterConnect();
}

void TqorSSHClient::Disconnect() {
  if (!ccLoop) return;
  const bool lOnLoop = ccIoThread.get_id() == std::this_thread::get_id();
  if (cbConnected && BeforeDisconnect) BeforeDisconnect();
  const bool lWasConnected = cbConnected.exchange(false);
  Post([this] { ccLoop->cbStop = true; });
  if (lOnLoop) return;  // the loop ends when the current callback returns
  if (ccIoThread.joinable()) ccIoThread.join();
  ccLoop.reset();
  if (lWasConnected && AfterDisconnect) AfterDisconnect();
}

void TqorSSHClient::Wake() {
  if (!ccLoop) return;
  const std::uint64_t lOne = 1;
  [[maybe_unused]] ssize_t lRc = ::write(ccLoop->ccWake.Get(), &lOne, sizeof lOne);
}

void TqorSSHClient::Post(std::function<void()> pcTask) {
  {
    std::lock_guard lLock(ccTaskLock);
    ccTasks.push_back(std::move(pcTask));
  }
  Wake();
}

void TqorSSHClient::RunOnLoop(const std::function<void()>& pcTask) {
  if (!cbConnected || !ccLoop) throw EqorSSHError("SSH: not connected");
  if (ccIoThread.get_id() == std::this_thread::get_id()) {
    pcTask();
    return;
  }
  auto lDone = std::make_shared<std::promise<void>>();
  std::future<void> lResult = lDone->get_future();
  Post([pcTask, lDone] {
    try {
      pcTask();
      lDone->set_value();
    } catch (...) {
      lDone->set_exception(std::current_exception());
    }
  });
  if (lResult.wait_for(std::chrono::seconds(Timeout > 0 ? Timeout + 5 : 20)) != std::future_status::ready) {
    throw EqorSSHError("SSH: the connection does not respond");
  }
  lResult.get();
}

void TqorSSHClient::Close(bool pbLost) {
  // Channels go before the session (libssh wants them freed first).
  std::lock_guard lLock(ccChannelLock);
  std::erase(ccChannels, nullptr);
  for (TqorSSHChannel* c : ccChannels) {
    c->cbConnected = false;
    c->ccState->ccPumps.clear();
    c->ccState->ccDirect.reset();
    c->ccState->ccListener.Reset();
    c->ccState->cbRemoteListening = false;
  }
  ccLoop->ccSession.reset();
  ccLoop->cbLost = pbLost;
}

void TqorSSHClient::LoopMain() {
  TqorLoop& l = *ccLoop;
  ssh_session s = l.ccSession.get();
  std::vector<pollfd> lFds;
  std::vector<std::function<void()>> lTasks;
  while (!l.cbStop) {
    lFds.clear();
    lFds.push_back({l.ccWake.Get(), POLLIN, 0});
    lFds.push_back({ssh_get_fd(s), POLLIN, 0});
    {
      std::lock_guard lLock(ccChannelLock);
      std::erase(ccChannels, nullptr);
      for (TqorSSHChannel* c : ccChannels) {
        TqorSSHChannel::TqorState& st = *c->ccState;
        if (st.ccListener.Valid()) lFds.push_back({st.ccListener.Get(), POLLIN, 0});
        for (auto& p : st.ccPumps) {
          short lEvents = 0;
          if (!p->cbSocketEof && ssh_channel_window_size(p->ccChannel.get()) > 0) lEvents |= POLLIN;
          if (p->clToSocketPos < p->ccToSocket.size()) lEvents |= POLLOUT;
          lFds.push_back({p->ccSocket.Get(), lEvents, 0});
        }
      }
    }
    // Short timeout: libssh may hold decrypted data that no descriptor shows.
    ::poll(lFds.data(), lFds.size(), 20);
    if (lFds[0].revents & POLLIN) {
      std::uint64_t lCount;
      [[maybe_unused]] ssize_t lRc = ::read(l.ccWake.Get(), &lCount, sizeof lCount);
    }
    {
      std::lock_guard lLock(ccTaskLock);
      lTasks.swap(ccTasks);
    }
    for (auto& t : lTasks) t();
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
          if (lRoom == 0) break;
          const int n = ssh_channel_read_nonblocking(d, l.ccScratch.data(), std::min(lRoom, clChunk), 0);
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
          const std::size_t lWindow = ssh_channel_window_size(d);
          const std::size_t n = std::min({st.ccOut.size(), lWindow, clChunk});
          if (n > 0) {
            std::copy_n(st.ccOut.begin(), n, l.ccScratch.begin());
            st.ccOut.erase(st.ccOut.begin(), st.ccOut.begin() + static_cast<std::ptrdiff_t>(n));
          }
          if (n > 0 && ssh_channel_write(d, l.ccScratch.data(), static_cast<std::uint32_t>(n)) == SSH_ERROR) l.cbLost = true;
          if (!st.ccOut.empty()) Wake();
        }
        if (lGot && c->OnAsyncReceive) c->OnAsyncReceive();
        if (ccChannels[i] != c) continue;
      }
      if (st.ccListener.Valid()) {
        while (true) {
          TqorFd lAccepted(::accept4(st.ccListener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          if (!lAccepted.Valid()) break;
          SetNoDelay(lAccepted.Get());
          TqorChannelPtr lChannel(ssh_channel_new(s));
          const std::string lDest = c->DestHost.toStdString();
          if (!lChannel || ssh_channel_open_forward(lChannel.get(), lDest.c_str(), c->DestPort, "127.0.0.1",
                                                   c->clBoundPort) != SSH_OK) {
            continue;  // the connection is closed: the server would not forward it
          }
          auto p = std::make_unique<TqorPump>();
          p->ccChannel = std::move(lChannel);
          p->ccSocket = std::move(lAccepted);
          st.ccPumps.push_back(std::move(p));
        }
      }
      if (st.cbRemoteListening) {
        while (ssh_channel lIncoming = ssh_channel_open_forward_port(s, 0, nullptr, nullptr, nullptr)) {
          TqorChannelPtr lChannel(lIncoming);
          TqorFd lSocket = ConnectTcp(c->DestHost.toStdString(), c->DestPort, 5000);
          if (!lSocket.Valid()) continue;
          SetNoDelay(lSocket.Get());
          auto p = std::make_unique<TqorPump>();
          p->ccChannel = std::move(lChannel);
          p->ccSocket = std::move(lSocket);
          st.ccPumps.push_back(std::move(p));
        }
      }
      std::erase_if(st.ccPumps, [&](const std::unique_ptr<TqorPump>& p) { return !l.Service(*p); });
    }
    if (l.cbLost) break;
  }
  const bool lLost = l.cbLost && !l.cbStop;
  Close(lLost);
  {
    // Whoever still waits for a task of this loop learns that it will not run.
    std::vector<std::function<void()>> lDropped;
    std::lock_guard lLock(ccTaskLock);
    lDropped.swap(ccTasks);
  }
  if (lLost) {
    cbConnected = false;
    if (AfterDisconnect) AfterDisconnect();
  }
}

// ---- channel ---------------------------------------------------------------------

TqorSSHChannel::TqorSSHChannel(TqorSSHClient& pcClient) : ccClient(pcClient), ccState(std::make_unique<TqorState>()) {}

TqorSSHChannel::~TqorSSHChannel() {
  Disconnect();
  std::lock_guard lLock(ccClient.ccChannelLock);
  std::replace(ccClient.ccChannels.begin(), ccClient.ccChannels.end(), this, static_cast<TqorSSHChannel*>(nullptr));
}

void TqorSSHChannel::Connect() {
  ccClient.RunOnLoop([this] {
    ssh_session s = ccClient.ccLoop->ccSession.get();
    TqorState& st = *ccState;
    if (Direct) {
      TqorChannelPtr lChannel(ssh_channel_new(s));
      const std::string lDest = DestHost.toStdString();
      // A port of -1 goes out as 0xFFFFFFFF: the server's sign for the protocol channel.
      if (!lChannel || ssh_channel_open_forward(lChannel.get(), lDest.c_str(), DestPort, "127.0.0.1", 0) != SSH_OK) {
        throw EqorSSHError("SSH: channel to " + lDest + " refused: " + ccClient.ccLoop->Error());
      }
      st.ccDirect = std::move(lChannel);
    } else if (Remote) {
      int lBound = 0;
      if (ssh_channel_listen_forward(s, "127.0.0.1", SourcePort, &lBound) != SSH_OK) {
        throw EqorSSHError("SSH: the server refused to listen on port " + std::to_string(SourcePort));
      }
      st.cbRemoteListening = true;
      clBoundPort = lBound != 0 ? lBound : SourcePort;
    } else {
      try {
        st.ccListener = ListenLoopback(SourcePort);
      } catch (const std::exception& e) {
        throw EqorSSHError(std::string("SSH: cannot forward local ") + e.what());
      }
      sockaddr_storage lAddr{};
      socklen_t lLen = sizeof lAddr;
      ::getsockname(st.ccListener.Get(), reinterpret_cast<sockaddr*>(&lAddr), &lLen);
      clBoundPort = ntohs(reinterpret_cast<sockaddr_in&>(lAddr).sin_port);
    }
    std::lock_guard lLock(ccClient.ccChannelLock);
    if (std::find(ccClient.ccChannels.begin(), ccClient.ccChannels.end(), this) == ccClient.ccChannels.end()) {
      ccClient.ccChannels.push_back(this);
    }
    cbConnected = true;
  });
}

void TqorSSHChannel::Disconnect() {
  if (!cbConnected) return;
  cbConnected = false;
  try {
    ccClient.RunOnLoop([this] {
      TqorState& st = *ccState;
      st.ccPumps.clear();
      st.ccDirect.reset();
      st.ccListener.Reset();
      if (st.cbRemoteListening) {
        ssh_channel_cancel_forward(ccClient.ccLoop->ccSession.get(), "127.0.0.1", SourcePort);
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
  std::lock_guard lLock(ccState->ccBufferLock);
  const std::size_t n = std::min(ccState->ccIn.size(), static_cast<std::size_t>(std::max(plCount, 0)));
  std::copy_n(ccState->ccIn.begin(), n, ppData);
  ccState->ccIn.erase(ccState->ccIn.begin(), ccState->ccIn.begin() + static_cast<std::ptrdiff_t>(n));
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
