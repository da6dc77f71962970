#pragma once
// Plain TCP on loopback for the tests and the benchmarks: a server that runs
// a handler per connection (forward destinations, echo, sinks and sources),
// and a blocking connect.

#include "qorSocket.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A loopback TCP server that runs ccHandler on a thread per connection. The
// destructor closes every socket it made and joins every thread.
class TqorTestTcpServer {
 public:
  using TqorHandler = std::function<void(int plFd)>;
  explicit TqorTestTcpServer(TqorHandler pcHandler);
  ~TqorTestTcpServer();
  TqorTestTcpServer(const TqorTestTcpServer&) = delete;
  TqorTestTcpServer& operator=(const TqorTestTcpServer&) = delete;
  int Port() const { return clPort; }
  int Accepted() const { return clAccepted.load(); }

 private:
  void AcceptLoop();

  TqorHandler ccHandler;
  TqorFd ccListen;
  TqorFd ccStopRead;  // a byte written to ccStopWrite ends the accept loop
  TqorFd ccStopWrite;
  int clPort = 0;
  std::atomic<int> clAccepted{0};
  std::mutex ccLock;  // ccSockets, ccThreads
  std::vector<int> ccSockets;
  std::vector<std::thread> ccThreads;
  std::thread ccAcceptThread;
};

// A plain, blocking TCP connection to 127.0.0.1:plPort; invalid when refused.
TqorFd ConnectLoopback(int plPort);

// Echoes every byte back until the peer half-closes, then closes.
void EchoHandler(int plFd);
