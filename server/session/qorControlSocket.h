#pragma once
// The control interface on a Unix domain socket: any number of clients one
// after another, up to clMaxClients at once. Each client gets the outcome
// lines of its own requests and every event line. A client that ends its
// input gets the outcomes still owed to it, then the connection closes.
//
// The socket file is made with mode 0600 (only this account may connect) and
// removed at Stop. A stale socket file of an earlier run is replaced; any
// other file at the path, or a socket another server still answers on, is
// left alone and Start fails.

#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "qorSocket.h"
#include "qorSshServerHandles.h"

class TqorSessionControl;

class EqorControlSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TqorControlSocket {
 public:
  static constexpr int clMaxClients = 16;

  TqorControlSocket(std::filesystem::path ptPath, TqorSessionControl& pcControl);
  ~TqorControlSocket();  // Stop
  TqorControlSocket(const TqorControlSocket&) = delete;
  TqorControlSocket& operator=(const TqorControlSocket&) = delete;

  // Throws EqorControlSocketError naming the path and the reason.
  void Start();
  // Ends every client (waiting for a request in progress: stop the session
  // host first so that no request waits for a client) and removes the socket.
  // Idempotent.
  void Stop();
  // An event line for every client; never blocks.
  void Broadcast(const std::string& ptLine);
  int ClientCount() const;
  const std::filesystem::path& Path() const { return ctPath; }

 private:
  struct TqorClient;
  void AcceptLoop();
  void Reap(bool pbAll);

  const std::filesystem::path ctPath;
  TqorSessionControl& ccControl;
  TqorFd ccListen;
  ino_t clInode = 0;          // of the socket file this server made
  TqorWakeSignal ccStop;      // signalled once, never drained: every thread sees it
  mutable std::mutex ccLock;  // ccClients
  std::list<std::unique_ptr<TqorClient>> ccClients;
  std::thread ccAcceptThread;
};
