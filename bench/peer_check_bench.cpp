// What keeping the tunnel to its user costs per accepted connection: the
// kernel is asked who owns the connecting socket (qorPeerCredentials), once
// for each of many loopback connections, against a plain accept for scale.
//
//   peer_check_bench [CONNECTIONS]   (default 2000)
#include "qorPeerCredentials.h"
#include "qorSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono;

int main(int argc, char** argv) {
  const int lCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const TqorFd lListener = ListenLoopback(0);
  if (!lListener.Valid()) return 1;
  const int lPort = LocalPort(lListener.Get());
  std::vector<double> lAcceptUs, lCheckUs;
  int lOwn = 0;
  for (int i = 0; i < lCount; ++i) {
    const TqorFd lClient = ConnectTcp("127.0.0.1", lPort, 1000);
    const auto t0 = steady_clock::now();
    const TqorFd lAccepted(::accept4(lListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto t1 = steady_clock::now();
    const std::optional<unsigned> lUid = TcpPeerUid(lAccepted.Get());
    const auto t2 = steady_clock::now();
    if (lUid == ::geteuid()) ++lOwn;
    lAcceptUs.push_back(duration<double, std::micro>(t1 - t0).count());
    lCheckUs.push_back(duration<double, std::micro>(t2 - t1).count());
  }
  const auto lMedian = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const auto lP99 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() * 99 / 100];
  };
  std::printf("%d loopback connections: owner check median %.1f us, p99 %.1f us (accept itself: median %.1f us); "
              "%d of %d found as this user\n",
              lCount, lMedian(lCheckUs), lP99(lCheckUs), lMedian(lAcceptUs), lOwn, lCount);
  return lOwn == lCount ? 0 : 1;
}
