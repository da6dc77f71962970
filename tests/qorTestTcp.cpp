/*
 * A loopback test server. The constructor binds a kernel-chosen port, listens and starts an accept
 * thread. Each accepted socket gets a handler thread of its own and is recorded under ccLock.
 * Shutdown goes through a self-pipe: the destructor writes a byte, the accept loop's poll wakes
 * and returns, then the remaining sockets are shut down, the threads joined and the descriptors
 * closed. ConnectLoopback is the matching client, and EchoHandler is a sample handler.
 */
#include "qorTestTcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

TqorTestTcpServer::TqorTestTcpServer(TqorHandler pcHandler)
    : ccHandler(std::move(pcHandler)), ccListen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int laStop[2] = {-1, -1};
  // The zeroed address has port 0, so the kernel chooses one; any failing step throws with errno's
  // text.
  if (!ccListen || ::bind(ccListen.Get(), reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) != 0 ||
      ::listen(ccListen.Get(), 16) != 0 || ::pipe2(laStop, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  }
  ccStopRead.Reset(laStop[0]);
  ccStopWrite.Reset(laStop[1]);
  clPort = LocalPort(ccListen.Get());
  ccAcceptThread = std::thread([this] { AcceptLoop(); });
}

TqorTestTcpServer::~TqorTestTcpServer() {
  const char lByte = 0;
  // Retries only when a signal interrupts the write.
  while (::write(ccStopWrite.Get(), &lByte, 1) < 0 && errno == EINTR) {
  }
  // The accept thread is joined before the lists are taken, so no socket or thread can be added
  // after this point.
  ccAcceptThread.join();
  std::vector<std::thread> lThreads;
  {
    std::lock_guard lLock(ccLock);
    // shutdown wakes handlers blocked in recv, which then return. Descriptors are closed only
    // after the joins, so no handler can touch a reused number.
    for (const int lFd : ccSockets) ::shutdown(lFd, SHUT_RDWR);
    lThreads.swap(ccThreads);
  }
  for (auto& lThread : lThreads) lThread.join();
  for (const int lFd : ccSockets) ::close(lFd);
}

void TqorTestTcpServer::AcceptLoop() {
  pollfd laWatch[2] = {{ccListen.Get(), POLLIN, 0}, {ccStopRead.Get(), POLLIN, 0}};
  while (true) {
    // A poll failure other than EINTR ends the loop.
    if (::poll(laWatch, 2, -1) < 0 && errno != EINTR) return;
    // Any event on the stop pipe, hang-up included, ends the loop.
    if (laWatch[1].revents != 0) return;
    if ((laWatch[0].revents & POLLIN) == 0) continue;
    const int lFd = ::accept4(ccListen.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (lFd < 0) continue;
    clAccepted.fetch_add(1);
    std::lock_guard lLock(ccLock);
    ccSockets.push_back(lFd);
    ccThreads.emplace_back([this, lFd] { ccHandler(lFd); });
  }
}

TqorFd ConnectLoopback(int plPort) {
  TqorFd lSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in lAddress{};
  lAddress.sin_family = AF_INET;
  lAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  lAddress.sin_port = htons(static_cast<std::uint16_t>(plPort));
  // On refusal the socket is reset, so callers test the result for validity.
  if (::connect(lSocket.Get(), reinterpret_cast<sockaddr*>(&lAddress), sizeof lAddress) != 0) lSocket.Reset();
  return lSocket;
}

void EchoHandler(int plFd) {
  std::array<char, 64 * 1024> laBuffer;
  while (true) {
    const ssize_t lRead = ::recv(plFd, laBuffer.data(), laBuffer.size(), 0);
    // 0 means the peer half-closed; a negative value is an error, for example after the
    // destructor's shutdown.
    if (lRead <= 0) break;
    ssize_t lDone = 0;
    while (lDone < lRead) {
      const ssize_t lSent =
          ::send(plFd, laBuffer.data() + lDone, static_cast<std::size_t>(lRead - lDone), MSG_NOSIGNAL);
      if (lSent <= 0) return;
      lDone += lSent;
    }
  }
  ::shutdown(plFd, SHUT_WR);
}
