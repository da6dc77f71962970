#pragma once
// An in-process transport: a client and a server endpoint joined by two byte
// queues, each end with a receiving thread of its own that reports incoming
// bytes, as a network library's receive thread would. For tests, benchmarks
// and tools; it behaves like a connection that can be cut and re-made.

#include "qorProtocolClient.h"
#include "qorProtocolServer.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TqorLoopbackServer;

class TqorLoopbackTransport : public QObject {
 public:
  // Plugs itself into pcClient as its transport; pcServer accepts the
  // connections. Both must outlive the transport.
  TqorLoopbackTransport(TqorBaseProtocolClient& pcClient, TqorLoopbackServer& pcServer);
  ~TqorLoopbackTransport() override;

  // The server side of the current connection (null while none).
  std::shared_ptr<TqorProtocolServerEndpoint> ServerSide() const;
  // Cuts the connection from the server side: the client hears of it on its
  // receiving thread through ClientDisconnect.
  void DropFromServer();
  // While set, writes from the client are refused (0 bytes taken).
  void SetStalled(bool pbStalled) { cbStalled = pbStalled; }
  int ConnectAttempts() const { return clConnectAttempts; }

 private:
  struct TqorLink;
  void Open();
  void Close(bool pbFromServer);

  TqorBaseProtocolClient& ccClient;
  TqorLoopbackServer& ccServer;
  mutable std::mutex ccLinkLock;
  std::shared_ptr<TqorLink> ccLink;
  // Links replaced by a reconnect; their receiving threads may still be
  // finishing a callback, so they are joined only when the transport goes.
  std::vector<std::shared_ptr<TqorLink>> ccDeadLinks;
  std::atomic<bool> cbStalled{false};
  std::atomic<int> clConnectAttempts{0};
};

// Accepts loopback connections and gives each a server endpoint, configured
// by OnAccept (e.g. to set its OnCommand handler) before bytes flow.
class TqorLoopbackServer {
 public:
  std::function<void(TqorProtocolServerEndpoint&)> OnAccept;
  std::atomic<bool> cbRefuse{false};  // refuse new connections
};
