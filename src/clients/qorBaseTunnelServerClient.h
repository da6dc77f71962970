#pragma once
// Port forwarding through the session's SSH connection. Tunnels close with
// every transport disconnect; a reconnection does not reopen them.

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

 protected:
  void TransportDisconnect() override;

 private:
  // TransportDisconnect runs on whichever thread the connection ends on.
  mutable std::mutex ccTunnelLock;
  std::vector<std::unique_ptr<TqorTunnelItem>> ccTunnelList;
};
