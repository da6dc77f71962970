#pragma once
// Thin POSIX socket helpers for the SSH layer: an owning descriptor and the
// few operations the forwarding needs. Kept in one place so that a Windows
// build swaps this file, not the forwarding logic.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

class TqorFd {
 public:
  TqorFd() = default;
  explicit TqorFd(int plFd) : clFd(plFd) {}
  ~TqorFd() { Reset(); }
  TqorFd(TqorFd&& pcOther) noexcept : clFd(pcOther.Release()) {}
  TqorFd& operator=(TqorFd&& pcOther) noexcept {
    if (this != &pcOther) Reset(pcOther.Release());
    return *this;
  }
  TqorFd(const TqorFd&) = delete;
  TqorFd& operator=(const TqorFd&) = delete;

  int Get() const { return clFd; }
  bool Valid() const { return clFd >= 0; }
  explicit operator bool() const { return Valid(); }
  int Release() {
    const int lFd = clFd;
    clFd = -1;
    return lFd;
  }
  void Reset(int plFd = -1);

 private:
  int clFd = -1;
};

// A listening TCP socket on 127.0.0.1 (never reachable from other machines);
// throws std::runtime_error with the reason.
TqorFd ListenLoopback(int plPort);
// Whether a listener on 127.0.0.1:plPort could be opened now (it is opened
// and closed again to find out).
bool CanListenOnLoopback(int plPort);
// The local port a socket is bound to (IPv4 or IPv6); 0 when it has none.
int LocalPort(int plFd);
// One resolved TCP address.
struct TqorSocketAddress {
  sockaddr_storage ccAddress{};
  socklen_t clLength = 0;
  int clFamily = 0;
};
// The TCP addresses of a name (blocks while the name is looked up); empty
// when it does not resolve.
std::vector<TqorSocketAddress> ResolveTcp(const std::string& ptHost, int plPort);

// Why a connect ended.
enum TqorConnectResult : std::uint8_t { crConnected, crNotResolved, crRefused, crTimedOut, crCancelled, crFailed };
struct TqorTcpConnect {
  TqorFd ccSocket;  // valid when crConnected
  TqorConnectResult ceResult = crFailed;
  int clError = 0;  // errno of the last address tried
};
// Every address of the name in turn until one connects, each within
// plTimeoutMs. A readable plCancelFd (an eventfd or pipe; -1 for none) ends
// the wait at once with crCancelled. Name lookup itself is not interruptible.
TqorTcpConnect ConnectTcpUntil(const std::string& ptHost, int plPort, int plTimeoutMs, int plCancelFd);
// A connected TCP socket (blocking connect with a time-out); invalid on failure.
TqorFd ConnectTcp(const std::string& ptHost, int plPort, int plTimeoutMs);
// Starts a non-blocking connect: the socket becomes writable when the connect
// ended, and FinishConnect then tells how. Invalid when it failed at once.
TqorFd StartConnect(const TqorSocketAddress& pcAddress);
// 0 when the started connect succeeded, else its errno.
int FinishConnect(int plFd);
void SetNonBlocking(int plFd);
void SetNoDelay(int plFd);
// Keep-alive probes so that a peer that vanished without a word is noticed.
void SetKeepAlive(int plFd, int plIdleSeconds, int plIntervalSeconds, int plCount);

// Whether something accepts TCP connections on ptHost:plPort within
// plTimeoutMs: the first IPv4 address of the name is tried first, then its
// first IPv6 address (an IPv6 literal is tried as it is).
bool ProbeTcpPort(const std::string& ptHost, int plPort, int plTimeoutMs);
