#include "qorSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

void TqorFd::Reset(int plFd) {
  if (clFd >= 0) ::close(clFd);
  clFd = plFd;
}

void SetNonBlocking(int plFd) {
  const int lFlags = ::fcntl(plFd, F_GETFL, 0);
  if (lFlags >= 0) ::fcntl(plFd, F_SETFL, lFlags | O_NONBLOCK);
}

void SetNoDelay(int plFd) {
  int lOn = 1;
  ::setsockopt(plFd, IPPROTO_TCP, TCP_NODELAY, &lOn, sizeof lOn);
}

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
  lAddr.sin_port = htons(static_cast<std::uint16_t>(plPort));
  lAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lFd.Get(), reinterpret_cast<sockaddr*>(&lAddr), sizeof lAddr) != 0) {
    throw std::runtime_error("port " + std::to_string(plPort) + ": " + std::strerror(errno));
  }
  if (::listen(lFd.Get(), 16) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  SetNonBlocking(lFd.Get());
  return lFd;
}

bool CanListenOnLoopback(int plPort) {
  try {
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

TqorFd ConnectTcp(const std::string& ptHost, int plPort, int plTimeoutMs) {
  addrinfo lHints{};
  lHints.ai_family = AF_UNSPEC;
  lHints.ai_socktype = SOCK_STREAM;
  addrinfo* lList = nullptr;
  if (::getaddrinfo(ptHost.c_str(), std::to_string(plPort).c_str(), &lHints, &lList) != 0) return TqorFd();
  TqorFd lResult;
  for (addrinfo* a = lList; a != nullptr && !lResult.Valid(); a = a->ai_next) {
    TqorFd lFd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!lFd.Valid()) continue;
    SetNonBlocking(lFd.Get());
    if (::connect(lFd.Get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) continue;
    pollfd lPoll{lFd.Get(), POLLOUT, 0};
    if (::poll(&lPoll, 1, plTimeoutMs) != 1) continue;
    int lError = 0;
    socklen_t lLen = sizeof lError;
    if (::getsockopt(lFd.Get(), SOL_SOCKET, SO_ERROR, &lError, &lLen) != 0 || lError != 0) continue;
    lResult = std::move(lFd);
  }
  ::freeaddrinfo(lList);
  return lResult;
}

namespace {

bool ConnectsWithin(const sockaddr* pcAddr, socklen_t plLen, int plFamily, int plTimeoutMs) {
  TqorFd lFd(::socket(plFamily, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lFd.Valid()) return false;
  SetNonBlocking(lFd.Get());
  if (::connect(lFd.Get(), pcAddr, plLen) != 0 && errno != EINPROGRESS) return false;
  pollfd lPoll{lFd.Get(), POLLOUT, 0};
  if (::poll(&lPoll, 1, plTimeoutMs) != 1) return false;
  int lError = 0;
  socklen_t lErrLen = sizeof lError;
  const bool lOk = ::getsockopt(lFd.Get(), SOL_SOCKET, SO_ERROR, &lError, &lErrLen) == 0 && lError == 0;
  if (lOk) ::shutdown(lFd.Get(), SHUT_RDWR);
  return lOk;
}

}  // namespace

bool ProbeTcpPort(const std::string& ptHost, int plPort, int plTimeoutMs) {
  if (plPort <= 0 || plPort > 65535) return false;
  for (int lFamily : {AF_INET, AF_INET6}) {
    addrinfo lHints{};
    lHints.ai_family = lFamily;
    lHints.ai_socktype = SOCK_STREAM;
    addrinfo* lList = nullptr;
    if (::getaddrinfo(ptHost.c_str(), std::to_string(plPort).c_str(), &lHints, &lList) != 0 || lList == nullptr) continue;
    const bool lOk = ConnectsWithin(lList->ai_addr, lList->ai_addrlen, lFamily, plTimeoutMs);
    ::freeaddrinfo(lList);
    if (lOk) return true;
  }
  return false;
}
