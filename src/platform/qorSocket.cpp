/*
 * POSIX socket helpers: an owning descriptor, a loopback listener, name resolution and
 * non-blocking connects. A connect goes ResolveTcp, StartConnect, AwaitConnect (poll for
 * writability or the cancel fd), then FinishConnect, which reads SO_ERROR. ConnectTcpUntil tries
 * the addresses in order; ProbeTcpPort tries at most one per family. Failures come back as values;
 * only ListenLoopback throws.
 */
#include "qorSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// Closes the held descriptor, if any, before taking plFd; the default -1 just closes.
void TqorFd::Reset(int plFd) {
  if (clFd >= 0) ::close(clFd);
  clFd = plFd;
}

void SetNonBlocking(int plFd) {
  const int lFlags = ::fcntl(plFd, F_GETFL, 0);
  // OR-ing keeps the other status flags. If F_GETFL fails, the descriptor is left as it is.
  if (lFlags >= 0) ::fcntl(plFd, F_SETFL, lFlags | O_NONBLOCK);
}

void SetNoDelay(int plFd) {
  int lOn = 1;
  ::setsockopt(plFd, IPPROTO_TCP, TCP_NODELAY, &lOn, sizeof lOn);
}

// With idle 60, interval 10 and count 3, a silent peer is dropped about 60 + 3*10 = 90 seconds
// after the last traffic. setsockopt results are not checked.
void SetKeepAlive(int plFd, int plIdleSeconds, int plIntervalSeconds, int plCount) {
  int lOn = 1;
  ::setsockopt(plFd, SOL_SOCKET, SO_KEEPALIVE, &lOn, sizeof lOn);
  ::setsockopt(plFd, IPPROTO_TCP, TCP_KEEPIDLE, &plIdleSeconds, sizeof plIdleSeconds);
  ::setsockopt(plFd, IPPROTO_TCP, TCP_KEEPINTVL, &plIntervalSeconds, sizeof plIntervalSeconds);
  ::setsockopt(plFd, IPPROTO_TCP, TCP_KEEPCNT, &plCount, sizeof plCount);
}

TqorFd ListenLoopback(int plPort) {
  TqorFd lFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lFd.Valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int lOn = 1;
  ::setsockopt(lFd.Get(), SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof lOn);
  sockaddr_in lAddr{};
  lAddr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a port; LocalPort then tells which one.
  lAddr.sin_port = htons(static_cast<std::uint16_t>(plPort));
  lAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lFd.Get(), reinterpret_cast<sockaddr*>(&lAddr), sizeof lAddr) != 0) {
    throw std::runtime_error("port " + std::to_string(plPort) + ": " + std::strerror(errno));
  }
  if (::listen(lFd.Get(), 16) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  // A non-blocking listener makes accept return at once when nothing is pending.
  SetNonBlocking(lFd.Get());
  return lFd;
}

bool CanListenOnLoopback(int plPort) {
  try {
    // The temporary listener closes at the end of this expression, so the port is free again on
    // return.
    return ListenLoopback(plPort).Valid();
  } catch (const std::runtime_error&) {
    return false;
  }
}

int LocalPort(int plFd) {
  sockaddr_storage lBound{};
  socklen_t lLength = sizeof lBound;
  if (::getsockname(plFd, reinterpret_cast<sockaddr*>(&lBound), &lLength) != 0) return 0;
  if (lBound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(lBound).sin6_port);
  if (lBound.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(lBound).sin_port);
  return 0;
}

std::vector<TqorSocketAddress> ResolveTcp(const std::string& ptHost, int plPort) {
  std::vector<TqorSocketAddress> lResult;
  // Ports outside 1..65535, such as 70000, give an empty list without a lookup.
  if (plPort <= 0 || plPort > 65535) return lResult;
  addrinfo lHints{};
  lHints.ai_family = AF_UNSPEC;
  lHints.ai_socktype = SOCK_STREAM;
  addrinfo* lList = nullptr;
  if (::getaddrinfo(ptHost.c_str(), std::to_string(plPort).c_str(), &lHints, &lList) != 0) return lResult;
  for (addrinfo* a = lList; a != nullptr; a = a->ai_next) {
    // Skips any address too long for sockaddr_storage.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TqorSocketAddress lAddress;
    std::memcpy(&lAddress.ccAddress, a->ai_addr, a->ai_addrlen);
    lAddress.clLength = a->ai_addrlen;
    lAddress.clFamily = a->ai_family;
    lResult.push_back(lAddress);
  }
  ::freeaddrinfo(lList);
  return lResult;
}

TqorFd StartConnect(const TqorSocketAddress& pcAddress) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS at once instead of waiting.
  TqorFd lFd(::socket(pcAddress.clFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!lFd.Valid()) return lFd;
  // EINPROGRESS is the normal start. Any other error ends here, and lFd's destructor closes the
  // socket.
  if (::connect(lFd.Get(), reinterpret_cast<const sockaddr*>(&pcAddress.ccAddress), pcAddress.clLength) != 0 &&
      errno != EINPROGRESS) {
    return TqorFd();
  }
  return lFd;
}

int FinishConnect(int plFd) {
  int lError = 0;
  socklen_t lLength = sizeof lError;
  // Reading SO_ERROR returns the connect's pending error and clears it. If getsockopt itself
  // fails, its own errno is returned.
  if (::getsockopt(plFd, SOL_SOCKET, SO_ERROR, &lError, &lLength) != 0) return errno;
  return lError;
}

namespace {

// Waits for one started connect; the socket stays non-blocking.
TqorConnectResult AwaitConnect(int plFd, int plTimeoutMs, int plCancelFd, int& plError) {
  pollfd lPoll[2] = {{plFd, POLLOUT, 0}, {plCancelFd, POLLIN, 0}};
  // The cancel entry is polled only when plCancelFd >= 0, by passing a count of 2 instead of 1.
  const int lRc = ::poll(lPoll, plCancelFd >= 0 ? 2 : 1, plTimeoutMs);
  if (lRc < 0) {
    plError = errno;
    return crFailed;
  }
  // Checked before the timeout and the connect, so cancellation wins when both are ready at once.
  if (plCancelFd >= 0 && (lPoll[1].revents & POLLIN)) return crCancelled;
  if (lRc == 0) {
    plError = ETIMEDOUT;
    return crTimedOut;
  }
  // Writability only says the connect ended; SO_ERROR tells whether it succeeded.
  plError = FinishConnect(plFd);
  if (plError == 0) return crConnected;
  return plError == ECONNREFUSED ? crRefused : crFailed;
}

}  // namespace

TqorTcpConnect ConnectTcpUntil(const std::string& ptHost, int plPort, int plTimeoutMs, int plCancelFd) {
  TqorTcpConnect lResult;
  const std::vector<TqorSocketAddress> lAddresses = ResolveTcp(ptHost, plPort);
  if (lAddresses.empty()) {
    lResult.ceResult = crNotResolved;
    return lResult;
  }
  for (const TqorSocketAddress& a : lAddresses) {
    TqorFd lFd = StartConnect(a);
    if (!lFd.Valid()) {
      // errno comes from socket or connect; connect can be refused at once, for example on
      // loopback.
      lResult.clError = errno;
      lResult.ceResult = errno == ECONNREFUSED ? crRefused : crFailed;
      continue;
    }
    // Each address gets the full timeout, so 3 addresses at 5000 ms can take up to 15 s.
    lResult.ceResult = AwaitConnect(lFd.Get(), plTimeoutMs, plCancelFd, lResult.clError);
    if (lResult.ceResult == crConnected) {
      lResult.ccSocket = std::move(lFd);
      return lResult;
    }
    // Other failures move on to the next address, so the result keeps the last address's outcome.
    if (lResult.ceResult == crCancelled) return lResult;
  }
  return lResult;
}

TqorFd ConnectTcp(const std::string& ptHost, int plPort, int plTimeoutMs) {
  // -1 means no cancel descriptor.
  return ConnectTcpUntil(ptHost, plPort, plTimeoutMs, -1).ccSocket;
}

bool ProbeTcpPort(const std::string& ptHost, int plPort, int plTimeoutMs) {
  const std::vector<TqorSocketAddress> lAddresses = ResolveTcp(ptHost, plPort);
  // The first IPv4 address first, then the first IPv6 one.
  for (int lFamily : {AF_INET, AF_INET6}) {
    // Only the first address of each family is tried.
    const auto a = std::find_if(lAddresses.begin(), lAddresses.end(),
                                [lFamily](const TqorSocketAddress& x) { return x.clFamily == lFamily; });
    if (a == lAddresses.end()) continue;
    TqorFd lFd = StartConnect(*a);
    if (!lFd.Valid()) continue;
    int lError = 0;
    if (AwaitConnect(lFd.Get(), plTimeoutMs, -1, lError) == crConnected) {
      ::shutdown(lFd.Get(), SHUT_RDWR);
      return true;
    }
  }
  // Also reached when the name did not resolve at all.
  return false;
}
