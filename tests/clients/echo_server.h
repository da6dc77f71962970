/*
 * Accepts loopback connections and echoes them from a single poll loop that switches each
 * connection between reading and writing. A connection with pending bytes waits only for POLLOUT
 * and is not read again until its buffer is empty, so every read of up to 256 KiB goes back in
 * full before the next read. The 20 ms poll timeout lets the loop notice cbStop.
 */
#pragma once
// A TCP echo server on 127.0.0.1 for tunnel tests: every connection gets its
// bytes back. Runs on its own thread; stops in the destructor.

#include "qorSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>
#include <vector>

class TEchoServer {
 public:
  // The port is read from the listener before the thread starts, and ccListener is declared before
  // ccThread, so Run and Port() both see a ready listener.
  TEchoServer() : ccListener(ListenLoopback(0)) {
    clPort = LocalPort(ccListener.Get());
    ccThread = std::thread([this] { Run(); });
  }
  ~TEchoServer() {
    // Run checks cbStop after each poll, which waits at most 20 ms, so join returns soon after.
    cbStop = true;
    ccThread.join();
  }
  int Port() const { return clPort; }

 private:
  struct TConn {
    TqorFd fd;
    std::vector<char> pending;
  };
  void Run() {
    std::vector<TConn> lConns;
    std::vector<char> lBuf(256 * 1024);
    while (!cbStop) {
      std::vector<pollfd> lFds{{ccListener.Get(), POLLIN, 0}};
      for (auto& c : lConns) lFds.push_back({c.fd.Get(), static_cast<short>(c.pending.empty() ? POLLIN : POLLOUT), 0});
      ::poll(lFds.data(), lFds.size(), 20);
      if (lFds[0].revents & POLLIN) {
        TqorFd lFd(::accept4(ccListener.Get(), nullptr, nullptr, SOCK_NONBLOCK));
        if (lFd.Valid()) lConns.push_back({std::move(lFd), {}});
      }
      for (std::size_t i = 0; i < lConns.size(); ++i) {
        TConn& c = lConns[i];
        if (!c.pending.empty()) {
          const ssize_t w = ::send(c.fd.Get(), c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
          // After a partial send, the unsent tail stays in pending and is sent in a later round.
          if (w > 0) c.pending.erase(c.pending.begin(), c.pending.begin() + w);
        } else {
          const ssize_t r = ::recv(c.fd.Get(), lBuf.data(), lBuf.size(), 0);
          if (r > 0) {
            c.pending.assign(lBuf.begin(), lBuf.begin() + r);
          } else if (r == 0) {
            // r == 0 means the peer closed; the invalid fd makes the erase_if below drop the
            // connection after the loop, so indices stay stable during it.
            c.fd.Reset();
          }
        }
      }
      std::erase_if(lConns, [](const TConn& c) { return !c.fd.Valid(); });
    }
  }

  TqorFd ccListener;
  int clPort = 0;
  std::atomic<bool> cbStop{false};
  std::thread ccThread;
};
