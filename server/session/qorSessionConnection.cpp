/*
 * Runs one SSH session connection on its own I/O thread. Start spawns that thread, and Run calls
 * Serve, which sets up libssh in non-blocking mode and loops on one ssh_event until a stop
 * request, a deadline, the client closing or too many logins ends it; Teardown then runs and the
 * host is told. libssh callbacks fire inside that poll and handle logins and messages; they only
 * queue protocol channels and forward pumps in the "new" lists or add listeners. After each poll
 * the loop adopts, services and re-watches what was queued. Another thread ends the connection
 * only through RequestStop, which sets the stop flag and signals the wake descriptor that the
 * event watches.
 */
#include "qorSessionConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "qorSessionAuth.h"

namespace {

using TqorClock = std::chrono::steady_clock;

// libssh reports a destination port of -1 (all 32 bits set) as its low 16 bits.
constexpr int clProtocolChannelPort = 65535;
// Applies to each resolved address in turn: with three addresses that never answer, one open can
// take about 30 s. During that time the I/O thread is inside a libssh callback.
constexpr auto clConnectTimeout = std::chrono::seconds(10);

// Used for listener watches. It does nothing, because the poll only has to return; AcceptRemote
// takes the waiting connections on the loop's next turn.
int NoteReady(socket_t, int, void*) { return 0; }


// A connected, non-blocking socket to ptHost:plPort, or the reason there is
// none. Waits at most clConnectTimeout, in slices, so that a stop request is
// seen while a destination does not answer.
TqorFd ConnectTo(const std::string& ptHost, int plPort, const std::atomic<bool>& pbStop, std::string& ptError) {
  const std::vector<TqorSocketAddress> lAddresses = ResolveTcp(ptHost, plPort);
  if (lAddresses.empty()) {
    ptError = "cannot resolve";
    return TqorFd();
  }
  // Each failing address overwrites this, so the caller sees the reason from the last address
  // tried.
  ptError = "no address";
  for (const TqorSocketAddress& lAddress : lAddresses) {
    TqorFd lSocket = StartConnect(lAddress);
    if (!lSocket) {
      ptError = std::strerror(errno);
      continue;
    }
    const auto lDeadline = TqorClock::now() + clConnectTimeout;
    // A non-blocking connect shows that it has completed by the socket becoming writable.
    pollfd lWait{lSocket.Get(), POLLOUT, 0};
    int lReady = 0;
    // Polls in 100 ms slices. A timeout or an EINTR goes round again, and any other result ends
    // the wait early.
    while (!pbStop.load() && TqorClock::now() < lDeadline) {
      lReady = ::poll(&lWait, 1, 100);
      if (lReady != 0 && !(lReady < 0 && errno == EINTR)) break;
    }
    // This covers the deadline, a stop request and a poll error; in each case the next address is
    // tried.
    if (lReady <= 0) {
      ptError = pbStop.load() ? "server stopping" : "no answer in time";
      continue;
    }
    // Writability alone does not mean success. A nonzero result from FinishConnect is used as an
    // errno value for the message.
    if (const int lError = FinishConnect(lSocket.Get()); lError != 0) {
      ptError = std::strerror(lError);
      continue;
    }
    SetNoDelay(lSocket.Get());
    return lSocket;
  }
  return TqorFd();
}

}  // namespace

std::string TqorEndpointName::Text() const {
  return (ctHost.find(':') != std::string::npos ? "[" + ctHost + "]" : ctHost) + ":" + std::to_string(clPort);
}

// Gives the numeric address and a host-order port for IPv4 or IPv6. Any other family gives "?" and
// 0. The INET6_ADDRSTRLEN buffer fits both address forms.
TqorEndpointName NameOf(const sockaddr* pcAddress) {
  TqorEndpointName lName;
  char laHost[INET6_ADDRSTRLEN] = {};
  if (pcAddress->sa_family == AF_INET) {
    const auto* lIn = reinterpret_cast<const sockaddr_in*>(pcAddress);
    ::inet_ntop(AF_INET, &lIn->sin_addr, laHost, sizeof laHost);
    lName.clPort = ntohs(lIn->sin_port);
  } else if (pcAddress->sa_family == AF_INET6) {
    const auto* lIn6 = reinterpret_cast<const sockaddr_in6*>(pcAddress);
    ::inet_ntop(AF_INET6, &lIn6->sin6_addr, laHost, sizeof laHost);
    lName.clPort = ntohs(lIn6->sin6_port);
  } else {
    return TqorEndpointName{"?", 0};
  }
  lName.ctHost = laHost;
  return lName;
}

// Only stores state; nothing runs until Start. The idle clock starts at accept time, and ccOptions
// refers to the host's options, so the host must outlive this object.
TqorSessionConnection::TqorSessionConnection(TqorSessionConnectionHost& pcHost, TqorSshSession pcSession,
                                             std::string ptPeer)
    : ccHost(pcHost),
      ccOptions(pcHost.Options()),
      ctPeer(std::move(ptPeer)),
      cdtAccepted(TqorClock::now()),
      ccWake(std::make_shared<TqorWakeSignal>()),
      ccSession(std::move(pcSession)),
      cdtLastInUse(cdtAccepted) {}

// Stop first, then join, so the thread has left Run before any member is destroyed. A join alone
// could wait until a deadline passes.
TqorSessionConnection::~TqorSessionConnection() {
  RequestStop();
  Join();
}

void TqorSessionConnection::Start() {
  // The thread captures this, so the object must outlive it, which the destructor's Join ensures.
  // A second Start while the first thread is joinable would call std::terminate.
  ccThread = std::thread([this] { Run(); });
}

void TqorSessionConnection::RequestStop() {
  // The flag is stored before the signal so that the loop, woken out of ssh_event_dopoll, sees it
  // at its first check.
  cbStop.store(true);
  ccWake->Signal();
}

void TqorSessionConnection::Join() {
  if (ccThread.joinable()) ccThread.join();
}

void TqorSessionConnection::Log(std::string_view ptEvent, std::string_view ptDetail) {
  ccHost.Log(ptEvent, ctPeer, ptDetail);
}

void TqorSessionConnection::ChannelLog(std::string_view ptEvent, std::string_view ptDetail) { Log(ptEvent, ptDetail); }

// ---- the thread -------------------------------------------------------------

void TqorSessionConnection::Run() {
  // Teardown runs even when Serve throws, and its own exception is added to the reason. The host
  // hears ConnectionEnded last, after cbFinished is set.
  std::string lReason;
  try {
    lReason = Serve();
  } catch (const std::exception& lError) {
    lReason = lError.what();
  }
  try {
    Teardown();
  } catch (const std::exception& lError) {
    lReason += std::string("; while closing: ") + lError.what();
  }
  Log("closed", lReason);
  cbFinished.store(true);
  ccHost.ConnectionEnded();
}

void TqorSessionConnection::Prepare() {
  ssh_session lSession = ccSession.get();
  // libssh's own limit for any step that would still block.
  long lTimeout = ccOptions.clIdleTimeoutSeconds > 0 ? ccOptions.clIdleTimeoutSeconds : 60;
  ssh_options_set(lSession, SSH_OPTIONS_TIMEOUT, &lTimeout);

  // All of this must be in place before the key exchange starts: a client
  // that finishes the exchange before the callbacks exist waits for ever for
  // the answer to its login.
  ccCallbacks = {};
  // AuthPassword casts this pointer back to the connection.
  ccCallbacks.userdata = this;
  ccCallbacks.auth_password_function = &TqorSessionConnection::AuthPassword;
  ssh_callbacks_init(&ccCallbacks);
  ssh_set_server_callbacks(lSession, &ccCallbacks);
  ssh_set_auth_methods(lSession, SSH_AUTH_METHOD_PASSWORD);
  ssh_set_message_callback(lSession, &TqorSessionConnection::HandleMessage, this);
  // Non-blocking mode lets the key exchange and the callbacks return SSH_AGAIN instead of stalling
  // the loop.
  ssh_set_blocking(lSession, 0);

  ccEvent.reset(ssh_event_new());
  if (!ccEvent) throw std::runtime_error("cannot make an SSH event loop");
  // Puts the wake descriptor in the same poll, so RequestStop interrupts ssh_event_dopoll at once
  // instead of after its timeout.
  ccWakeWatch = TqorEventFdLink(ccEvent.get(), ccWake->Fd(), POLLIN, &TqorSessionConnection::NoteWake, ccWake.get());

  // The first step sends the banner and gives the session the poll handle
  // that the event then takes over; the loop finishes the exchange.
  const int lResult = ssh_handle_key_exchange(lSession);
  if (lResult == SSH_ERROR) throw std::runtime_error(std::string("key exchange failed: ") + ssh_get_error(lSession));
  // SSH_AGAIN leaves the flag false, and Serve keeps calling ssh_handle_key_exchange after each
  // poll until the exchange is done.
  cbKeyExchanged = lResult == SSH_OK;
  ccSessionLink = TqorEventSessionLink(ccEvent.get(), lSession);
}

std::string TqorSessionConnection::Serve() {
  Prepare();
  bool lBusy = false;
  while (true) {
    // Stop and deadlines are checked before each poll, and session state and login count after it,
    // since callbacks inside the poll change them.
    if (cbStop.load()) return "server stopping";
    const auto lNow = TqorClock::now();
    if (std::optional<std::string> lExpired = DeadlinePassed(lNow)) return *lExpired;

    // Waits 0 ms while a channel has work left, so a busy pump is serviced again at once.
    ssh_event_dopoll(ccEvent.get(), NextTimeoutMs(lBusy, lNow));
    if (SessionGone()) {
      const char* lError = ssh_get_error(ccSession.get());
      return std::string("connection ended by the client") +
             (lError != nullptr && *lError != 0 ? std::string(": ") + lError : "");
    }
    if (!cbKeyExchanged) {
      const int lResult = ssh_handle_key_exchange(ccSession.get());
      if (lResult == SSH_ERROR) return std::string("key exchange failed: ") + ssh_get_error(ccSession.get());
      cbKeyExchanged = lResult == SSH_OK;
    }
    // The count grows in OnPassword and OnMessage, which run inside the poll above.
    if (clLoginAttempts >= clMaxLoginAttempts) return "too many failed logins";

    lBusy = false;
    Adopt();
    ServiceChannels(lBusy);
    Watch();
    // Items queued by callbacks during ServiceChannels are adopted on the next turn without
    // waiting for the timeout.
    if (!ccNewProtocols.empty() || !ccNewForwards.empty()) lBusy = true;
  }
}

bool TqorSessionConnection::SessionGone() const {
  return (ssh_get_status(ccSession.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

// Three limits, in order: the absolute drop age, login within the idle time measured from accept,
// and the idle time with nothing open. For example, with an idle time of 300 s, a logged-in client
// with no channels or listeners whose last use was 300 s ago gets "nothing open for 300 s".
std::optional<std::string> TqorSessionConnection::DeadlinePassed(TqorClock::time_point pdtNow) const {
  if (ccOptions.clDropAfterSeconds > 0 && pdtNow - cdtAccepted >= std::chrono::seconds(ccOptions.clDropAfterSeconds)) {
    return "dropped after " + std::to_string(ccOptions.clDropAfterSeconds) + " s";
  }
  if (ccOptions.clIdleTimeoutSeconds > 0) {
    const auto lLimit = std::chrono::seconds(ccOptions.clIdleTimeoutSeconds);
    if (!cbAuthenticated && pdtNow - cdtAccepted >= lLimit) {
      return "not logged in within " + std::to_string(ccOptions.clIdleTimeoutSeconds) + " s";
    }
    if (cbAuthenticated && ChannelCount() == 0 && ccListeners.empty() && pdtNow - cdtLastInUse >= lLimit) {
      return "nothing open for " + std::to_string(ccOptions.clIdleTimeoutSeconds) + " s";
    }
  }
  return std::nullopt;
}

// For example, with a drop age of 60 s and 59.8 s gone, the wait is 200 ms; once that age is past,
// it is 0. The idle limit needs no such cut because it is checked every half second anyway.
int TqorSessionConnection::NextTimeoutMs(bool pbBusy, TqorClock::time_point pdtNow) const {
  if (pbBusy) return 0;
  // The deadlines are looked at on every turn; half a second is soon enough
  // for them, and pending reverse opens are looked at as often.
  auto lWait = std::chrono::milliseconds(500);
  if (ccOptions.clDropAfterSeconds > 0) {
    const auto lLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
        cdtAccepted + std::chrono::seconds(ccOptions.clDropAfterSeconds) - pdtNow);
    lWait = std::min(lWait, std::max(lLeft, std::chrono::milliseconds(0)));
  }
  return static_cast<int>(lWait.count());
}

// ---- libssh callbacks (nested in libssh calls of the I/O thread) ------------

int TqorSessionConnection::NoteWake(socket_t, int, void* pcUserData) noexcept {
  // Only clears the wake signal; the loop itself checks the stop flag and the queues after dopoll
  // returns.
  static_cast<TqorWakeSignal*>(pcUserData)->Drain();
  return 0;
}

// noexcept because it is called from libssh's C code. Any exception becomes a refusal.
int TqorSessionConnection::AuthPassword(ssh_session, const char* ptUser, const char* ptPassword,
                                        void* pcUserData) noexcept {
  try {
    return static_cast<TqorSessionConnection*>(pcUserData)->OnPassword(ptUser, ptPassword);
  } catch (...) {
    return SSH_AUTH_DENIED;
  }
}

// A return of 0 means the message was answered here, and 1 leaves the default refusal to libssh.
int TqorSessionConnection::HandleMessage(ssh_session, ssh_message pcMessage, void* pcUserData) noexcept {
  try {
    return static_cast<TqorSessionConnection*>(pcUserData)->OnMessage(pcMessage);
  } catch (...) {
    return 1;  // libssh sends its default refusal
  }
}

int TqorSessionConnection::OnPassword(const char* ptUser, const char* ptPassword) {
  // Every call counts, successful or not, so a login succeeds only while the count is below
  // clMaxLoginAttempts at the next check. A null user or password is checked as empty.
  ++clLoginAttempts;
  const bool lAccount = IsSessionAccount(ptUser != nullptr ? ptUser : "");
  const bool lPassword = IsSessionPassword(ptPassword != nullptr ? ptPassword : "");
  if (lAccount && lPassword) {
    cbAuthenticated = true;
    cdtLastInUse = TqorClock::now();
    Log("login-accepted", "");
    return SSH_AUTH_SUCCESS;
  }
  Log("login-refused", !lAccount ? "unknown account" : "password fails the credential check");
  return SSH_AUTH_DENIED;
}

int TqorSessionConnection::OnMessage(ssh_message pcMessage) {
  const int lType = ssh_message_type(pcMessage);
  const int lSubtype = ssh_message_subtype(pcMessage);
  // Authentication is handled before anything else, so no channel or forward request is looked at
  // before login.
  if (lType == SSH_REQUEST_AUTH) {
    // Other methods than password land here; "none" is how clients ask which
    // methods there are, so only the others count as attempts.
    if (lSubtype != SSH_AUTH_METHOD_NONE) ++clLoginAttempts;
    return 1;
  }
  // libssh filters these before login already; not relying on that.
  if (!cbAuthenticated) return 1;
  if (lType == SSH_REQUEST_CHANNEL_OPEN && lSubtype == SSH_CHANNEL_DIRECT_TCPIP) return OpenDirect(pcMessage);
  if (lType == SSH_REQUEST_GLOBAL && lSubtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD) return ListenRemote(pcMessage);
  if (lType == SSH_REQUEST_GLOBAL && lSubtype == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD)
    return CancelRemote(pcMessage);
  // Only refused channel opens are logged; other global requests are refused silently.
  if (lType == SSH_REQUEST_CHANNEL_OPEN) Log("channel-refused", "only direct-tcpip channels are served");
  return 1;
}

int TqorSessionConnection::OpenDirect(ssh_message pcMessage) {
  const char* lHost = ssh_message_channel_request_open_destination(pcMessage);
  const std::string lDestination = lHost != nullptr ? lHost : "";
  const int lPort = ssh_message_channel_request_open_destination_port(pcMessage);
  // The count includes channels not yet adopted, so a burst of opens within one poll still meets
  // the limit.
  if (ChannelCount() >= clMaxChannels) {
    Log("channel-refused", "more than " + std::to_string(clMaxChannels) + " channels");
    return 1;
  }
  if (lPort == clProtocolChannelPort) {
    // A protocol channel is confirmed at once. Its endpoint is announced to the host only later,
    // in Adopt.
    ssh_channel lChannel = ssh_message_channel_request_open_reply_accept(pcMessage);
    if (lChannel == nullptr) {
      Log("channel-failed", std::string("cannot confirm the protocol channel: ") + ssh_get_error(ccSession.get()));
      return 0;
    }
    ccNewProtocols.push_back(std::make_unique<TqorProtocolChannel>(TqorSshChannel(lChannel), ccWake, ccOptions,
                                                                   static_cast<TqorChannelOwner&>(*this)));
    Log("protocol-channel-open", "");
    return 0;
  }

  const std::string lLabel = lDestination + ":" + std::to_string(lPort);
  std::string lError;
  // Connects before confirming the channel, so a destination that cannot be reached becomes an
  // open failure for the client.
  TqorFd lSocket = ConnectTo(lDestination, lPort, cbStop, lError);
  if (!lSocket) {
    Log("forward-refused", lLabel + ": " + lError);
    return 1;
  }
  ssh_channel lChannel = ssh_message_channel_request_open_reply_accept(pcMessage);
  if (lChannel == nullptr) {
    Log("channel-failed", lLabel + ": cannot confirm the channel: " + ssh_get_error(ccSession.get()));
    return 0;
  }
  ccNewForwards.push_back(std::make_unique<TqorForwardPump>(TqorSshChannel(lChannel), std::move(lSocket), lLabel));
  Log("forward-open", lLabel);
  return 0;
}

int TqorSessionConnection::ListenRemote(ssh_message pcMessage) {
  const char* lAddress = ssh_message_global_request_address(pcMessage);
  const int lPort = ssh_message_global_request_port(pcMessage);
  const std::string lRequested = std::string(lAddress != nullptr ? lAddress : "") + ":" + std::to_string(lPort);
  // The port is checked for range before it is narrowed to 16 bits for bind.
  if (lPort < 0 || lPort > 65535 || ccListeners.size() >= clMaxListeners) {
    Log("remote-forward-refused",
        lRequested + (lPort < 0 || lPort > 65535 ? ": no such port" : ": too many listeners"));
    return 1;
  }
  // Always loopback, whatever address was asked for: the listener is for
  // programs on this machine, not for the network.
  TqorFd lSocket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int lOne = 1;
  sockaddr_in lBind{};
  lBind.sin_family = AF_INET;
  lBind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  lBind.sin_port = htons(static_cast<std::uint16_t>(lPort));
  if (!lSocket || ::setsockopt(lSocket.Get(), SOL_SOCKET, SO_REUSEADDR, &lOne, sizeof lOne) != 0 ||
      ::bind(lSocket.Get(), reinterpret_cast<const sockaddr*>(&lBind), sizeof lBind) != 0 ||
      ::listen(lSocket.Get(), 16) != 0) {
    Log("remote-forward-refused", lRequested + ": " + std::strerror(errno));
    return 1;
  }
  // With port 0 the kernel picks the port. LocalPort reads it back, and the reply tells the client
  // that number instead of 0.
  const int lBoundPort = LocalPort(lSocket.Get());

  auto lListener = std::make_unique<TqorRemoteListener>();
  lListener->ccSocket = std::move(lSocket);
  // Keeps the address as requested, not the loopback one, since CancelRemote matches on it and
  // Reverse passes it on to the client.
  lListener->ctAddress = lAddress != nullptr ? lAddress : "";
  lListener->clPort = lBoundPort;
  ssh_message_global_request_reply_success(pcMessage, static_cast<std::uint16_t>(lBoundPort));
  ccListeners.push_back(std::move(lListener));
  Log("remote-forward-listen", "127.0.0.1:" + std::to_string(lBoundPort) + " for " + lRequested);
  return 0;
}

// Matches the address string exactly and the port against the bound port. The listener is only
// marked; ServiceChannels removes it after its accept pass. No match leaves the refusal to libssh.
int TqorSessionConnection::CancelRemote(ssh_message pcMessage) {
  const char* lAddress = ssh_message_global_request_address(pcMessage);
  const std::string lWanted = lAddress != nullptr ? lAddress : "";
  const int lPort = ssh_message_global_request_port(pcMessage);
  for (auto& lListener : ccListeners) {
    if (!lListener->cbCancelled && lListener->clPort == lPort && lListener->ctAddress == lWanted) {
      lListener->cbCancelled = true;  // closed by the loop
      ssh_message_global_request_reply_success(pcMessage, 0);
      Log("remote-forward-cancel", "127.0.0.1:" + std::to_string(lPort));
      return 0;
    }
  }
  return 1;
}

// ---- the loop's own work ----------------------------------------------------

void TqorSessionConnection::AcceptRemote(TqorRemoteListener& pcListener) {
  // Accepts at most 16 connections per turn, so one busy listener cannot hold up the others. The
  // rest wait in the backlog until the next poll reports it again.
  constexpr int clMaxPerTurn = 16;
  for (int lTurn = 0; lTurn < clMaxPerTurn; ++lTurn) {
    sockaddr_storage lFrom{};
    socklen_t lLength = sizeof lFrom;
    TqorFd lSocket(::accept4(pcListener.ccSocket.Get(), reinterpret_cast<sockaddr*>(&lFrom), &lLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!lSocket) return;  // nothing waiting, or a connection that went away again
    const TqorEndpointName lOrigin = NameOf(reinterpret_cast<const sockaddr*>(&lFrom));
    if (ChannelCount() >= clMaxChannels) {
      Log("remote-forward-refused", lOrigin.Text() + ": more than " + std::to_string(clMaxChannels) + " channels");
      // The accepted socket is dropped with lSocket when this iteration ends, so that connection
      // does not wait for a free channel.
      continue;
    }
    SetNoDelay(lSocket.Get());
    // Only makes the channel object; opening it towards the client is left to the pump that
    // Reverse creates.
    ssh_channel lChannel = ssh_channel_new(ccSession.get());
    if (lChannel == nullptr) {
      Log("remote-forward-refused", lOrigin.Text() + ": cannot make a channel");
      continue;
    }
    ccNewForwards.push_back(TqorForwardPump::Reverse(TqorSshChannel(lChannel), std::move(lSocket), pcListener.ctAddress,
                                                     pcListener.clPort, lOrigin.ctHost, lOrigin.clPort));
    Log("remote-forward-accept", lOrigin.Text() + " on 127.0.0.1:" + std::to_string(pcListener.clPort));
  }
}

void TqorSessionConnection::Adopt() {
  // Taken out first: the hook may run libssh calls whose callbacks add more.
  std::vector<std::unique_ptr<TqorProtocolChannel>> lProtocols = std::move(ccNewProtocols);
  ccNewProtocols.clear();
  for (auto& lChannel : lProtocols) {
    // The hook is where the host learns of the endpoint. This is the only place channels are
    // announced, which Teardown's closing notices rely on.
    lChannel->Attach([this](TqorProtocolServerEndpoint& pcEndpoint) { ccHost.ProtocolChannelOpened(pcEndpoint); });
    ccProtocols.push_back(std::move(lChannel));
  }
  std::vector<std::unique_ptr<TqorForwardPump>> lForwards = std::move(ccNewForwards);
  ccNewForwards.clear();
  for (auto& lPump : lForwards) ccForwards.push_back(std::move(lPump));
}

void TqorSessionConnection::ServiceChannels(bool& pbBusy) {
  for (auto& lListener : ccListeners) {
    if (!lListener->cbCancelled) AcceptRemote(*lListener);
  }
  // Removed only after the accept pass, so a listener cancelled during it is removed the same
  // turn.
  std::erase_if(ccListeners, [](const auto& lListener) { return lListener->cbCancelled; });

  // Indexes, not iterators: nothing adds to these lists while they are walked
  // (callbacks add to the "new" lists), but the code stays right if that changes.
  for (std::size_t lIndex = 0; lIndex < ccProtocols.size();) {
    TqorProtocolChannel& lChannel = *ccProtocols[lIndex];
    if (lChannel.Service(pbBusy)) {
      ++lIndex;
      continue;
    }
    // The host is told while the channel and its endpoint still exist; erase destroys both.
    Log("protocol-channel-closed", lChannel.EndReason());
    ccHost.ProtocolChannelClosed(lChannel.Endpoint());
    ccProtocols.erase(ccProtocols.begin() + static_cast<std::ptrdiff_t>(lIndex));
  }
  for (std::size_t lIndex = 0; lIndex < ccForwards.size();) {
    TqorForwardPump& lPump = *ccForwards[lIndex];
    if (lPump.Service(pbBusy)) {
      ++lIndex;
      continue;
    }
    Log("forward-closed", lPump.Summary());
    ccForwards.erase(ccForwards.begin() + static_cast<std::ptrdiff_t>(lIndex));
  }
  // The idle clock is refreshed on every turn while anything is open, so it only runs once
  // everything has closed.
  if (ChannelCount() > 0 || !ccListeners.empty()) cdtLastInUse = TqorClock::now();
}

void TqorSessionConnection::Watch() {
  for (auto& lListener : ccListeners) {
    // A listener's watch is registered once, the first time it shows no events. Pumps register
    // again each turn according to what they are ready to do.
    if (lListener->ccWatch.Events() == 0) {
      lListener->ccWatch = TqorEventFdLink(ccEvent.get(), lListener->ccSocket.Get(), POLLIN, &NoteReady, nullptr);
    }
  }
  for (auto& lPump : ccForwards) lPump->Watch(ccEvent.get());
}

std::size_t TqorSessionConnection::ChannelCount() const {
  // Counts queued items too, so OpenDirect and AcceptRemote enforce clMaxChannels across a single
  // poll's callbacks.
  return ccProtocols.size() + ccForwards.size() + ccNewProtocols.size() + ccNewForwards.size();
}

// Only adopted protocol channels are announced as closed, each while its endpoint still exists.
// After that the channels and listeners are destroyed, then the event links, then the session and
// finally the event.
void TqorSessionConnection::Teardown() {
  // Extensions hear of every channel they were told about, while its endpoint
  // still exists; channels not yet adopted were never announced.
  for (auto& lChannel : ccProtocols) {
    // Closing first makes any write to the endpoint during the host's closing notice be dropped
    // instead of queued.
    lChannel->Close();
    Log("protocol-channel-closed", "connection ends");
    ccHost.ProtocolChannelClosed(lChannel->Endpoint());
  }
  for (auto& lPump : ccForwards) Log("forward-closed", lPump->Summary() + "connection ends");
  // Channels go before the session says goodbye.
  ccNewProtocols.clear();
  ccProtocols.clear();
  ccNewForwards.clear();
  ccForwards.clear();
  ccListeners.clear();
  ccSessionLink.Reset();
  ccWakeWatch.Reset();
  ccSession.reset();
  ccEvent.reset();
}
