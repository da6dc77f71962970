#pragma once
// Port forwarding through the session's SSH connection. Tunnels close with
// every transport disconnect; a reconnection does not reopen them.
//
// A local tunnel (tmNone) forwards only connections from sockets of this
// process's user: the port on 127.0.0.1 is open to every user of the
// machine, and on a shared host another user must not reach this user's
// remote desktop through it. Others are closed at once, and OnTunnelRefused
// says so on the owner's thread.

#include "qorBaseNXServerClient.h"

#include <mutex>
#include <vector>

enum TqorTunnelMode : std::uint8_t { tmNone = 0, tmDirect = 1, tmRemote = 2 };

struct TqorTunnelItem {
  int clSourcePort = 0;
  int clDestPort = 0;
  TqorTunnelMode ceMode = tmNone;
  QString ctHost;
  std::unique_ptr<TqorSSHChannel> ccChannel;  // none after the tunnel was closed
};

class TqorTunnelClient : public TqorBaseNXClient {
 public:
  explicit TqorTunnelClient(QObject* AOwner = nullptr) : TqorBaseNXClient(AOwner) {}
  ~TqorTunnelClient() override;

  // Throws EqorSSHError when the channel cannot be opened (the item stays listed).
  void OpenTunnel(int plSourcePort, int plDestPort, TqorTunnelMode peMode, const QString& ptHost);
  void CloseTunnel(int plSourcePort);
  // The first port p, plStart <= p < plEnd, on which nothing accepts on
  // 127.0.0.1 within 100 ms; -1 when there is none.
  static int FindFreePort(int plStart, int plEnd);
  int TunnelCount() const;
  // The channel of the first open tunnel with this source port, or null.
  TqorSSHChannel* TunnelChannel(int plSourcePort) const;

  // A connection to a local tunnel from another user's socket was closed
  // (owner thread): its text for the log.
  std::function<void(const QString& ptWhy)> OnTunnelRefused;

 protected:
  void TransportDisconnect() override;

 private:
  // TransportDisconnect runs on whichever thread the connection ends on.
  mutable std::mutex ccTunnelLock;
  std::vector<std::unique_ptr<TqorTunnelItem>> ccTunnelList;
};
