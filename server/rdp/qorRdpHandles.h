#pragma once
// Owners for FreeRDP's and WinPR's C handles, so that every path out of a
// session (refused logon, broken connection, logoff) frees each exactly once.
//
// Threads: as the handle's owner.

#include <freerdp/channels/wtsvc.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <winpr/handle.h>
#include <winpr/wtsapi.h>

#include <memory>
#include <type_traits>

struct TqorListenerFree {
  void operator()(freerdp_listener* pcListener) const {
    pcListener->Close(pcListener);
    freerdp_listener_free(pcListener);
  }
};

// The peer's context is made by freerdp_peer_context_new before any owner
// exists; freeing it with the peer keeps the two together.
struct TqorPeerFree {
  void operator()(freerdp_peer* pcPeer) const {
    if (pcPeer->context) freerdp_peer_context_free(pcPeer);
    freerdp_peer_free(pcPeer);
  }
};

struct TqorServerFree {
  void operator()(void* pcServer) const { WTSCloseServer(pcServer); }
};

struct TqorChannelFree {
  void operator()(void* pcChannel) const { WTSVirtualChannelClose(pcChannel); }
};

struct TqorEventFree {
  void operator()(void* pcEvent) const { CloseHandle(pcEvent); }
};

using TqorListener = std::unique_ptr<freerdp_listener, TqorListenerFree>;
using TqorPeer = std::unique_ptr<freerdp_peer, TqorPeerFree>;
using TqorVirtualChannels = std::unique_ptr<void, TqorServerFree>;
using TqorChannel = std::unique_ptr<void, TqorChannelFree>;
using TqorEvent = std::unique_ptr<void, TqorEventFree>;
