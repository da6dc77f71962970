/*
 * Keeps a locked list of port-forwarding channels on the session's SSH client. OpenTunnel
 * configures a channel from the mode, lists it and opens it. CloseTunnel takes the channels out
 * under the lock and disconnects them outside it. TransportDisconnect empties the whole list
 * before the base class drops SSH.
 */
#include "qorBaseTunnelServerClient.h"

#include "qorSocket.h"

TqorTunnelClient::~TqorTunnelClient() {
  // Disconnect empties the list through TransportDisconnect. The clear below covers what is still
  // listed afterwards.
  Disconnect();
  std::lock_guard lLock(ccTunnelLock);
  ccTunnelList.clear();
}

void TqorTunnelClient::OpenTunnel(int plSourcePort, int plDestPort, TqorTunnelMode peMode, const QString& ptHost) {
  auto lItem = std::make_unique<TqorTunnelItem>();
  lItem->clSourcePort = plSourcePort;
  lItem->clDestPort = plDestPort;
  lItem->ceMode = peMode;
  lItem->ctHost = ptHost;
  lItem->ccChannel = std::make_unique<TqorSSHChannel>(*ccClient);
  TqorSSHChannel& c = *lItem->ccChannel;
  c.SourcePort = plSourcePort;
  c.DestPort = plDestPort;
  c.DestHost = ptHost;
  c.Direct = peMode == tmDirect;
  c.Remote = peMode == tmRemote;
  c.SameUserOnly = peMode == tmNone;
  // May be called off the owner's thread. The text is built here, and the handler runs queued on
  // the owner's thread; a negative uid means the user is unknown.
  c.OnForeignPeer = [this, plSourcePort](long plUid) {
    const QString lWho = plUid < 0 ? QStringLiteral("eines unbekannten Benutzers") : QStringLiteral("von Benutzer %1").arg(plUid);
    QMetaObject::invokeMethod(
        this,
        [this, lWhy = QStringLiteral("Verbindung %1 zum Tunnel auf Port %2 abgewiesen").arg(lWho).arg(plSourcePort)] {
          if (OnTunnelRefused) OnTunnelRefused(lWhy);
        },
        Qt::QueuedConnection);
  };
  {
    std::lock_guard lLock(ccTunnelLock);
    // The item is listed before Connect, so it stays listed if Connect throws.
    ccTunnelList.push_back(std::move(lItem));
  }
  c.Connect();
}

void TqorTunnelClient::CloseTunnel(int plSourcePort) {
  std::vector<std::unique_ptr<TqorSSHChannel>> lClosed;  // freed outside the lock
  {
    std::lock_guard lLock(ccTunnelLock);
    for (auto& lItem : ccTunnelList) {
      // Every item with this source port gives up its channel. Items stay listed with a null
      // channel and still count in TunnelCount.
      if (lItem->clSourcePort == plSourcePort && lItem->ccChannel) lClosed.push_back(std::move(lItem->ccChannel));
    }
  }
  for (auto& c : lClosed) c->Disconnect();
}

int TqorTunnelClient::FindFreePort(int plStart, int plEnd) {
  for (int p = plStart; p < plEnd; ++p) {
    // Example: FindFreePort(5000, 5003) tries ports 5000, 5001 and 5002 and returns the first on
    // which the connect is not valid.
    if (!ConnectTcp("127.0.0.1", p, 100).Valid()) return p;
  }
  return -1;
}

int TqorTunnelClient::TunnelCount() const {
  std::lock_guard lLock(ccTunnelLock);
  return static_cast<int>(ccTunnelList.size());
}

TqorSSHChannel* TqorTunnelClient::TunnelChannel(int plSourcePort) const {
  std::lock_guard lLock(ccTunnelLock);
  for (const auto& lItem : ccTunnelList) {
    if (lItem->clSourcePort == plSourcePort && lItem->ccChannel) return lItem->ccChannel.get();
  }
  return nullptr;
}

void TqorTunnelClient::TransportDisconnect() {
  std::vector<std::unique_ptr<TqorTunnelItem>> lItems;
  {
    std::lock_guard lLock(ccTunnelLock);
    // The swap empties the list under the lock, so the channels are disconnected without holding
    // it.
    lItems.swap(ccTunnelList);
  }
  for (auto& lItem : lItems) {
    if (lItem->ccChannel) lItem->ccChannel->Disconnect();
  }
  lItems.clear();
  TqorBaseSSHClient::TransportDisconnect();
}
