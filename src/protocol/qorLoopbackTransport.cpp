/*
 * Joins a protocol client to an in-process server endpoint by plugging callbacks into the client.
 * Each connection is a link holding the server endpoint and two pipes, one per direction. Each
 * pipe runs a thread that calls its reader's handler when bytes arrive or a reported close
 * happens. Client writes go into the to-server pipe, and client reads drain the to-client pipe.
 * The current link sits under ccLinkLock; a reconnect retires the old one to ccDeadLinks, and only
 * the destructor joins those threads.
 */
#include "qorLoopbackTransport.h"

#include "qorByteBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// One direction of a connection, with the receiving thread of the end that
// reads from it.
class TqorPipe {
 public:
  // ccThread is the last member declared, so the callbacks, lock, buffer and flags all exist
  // before Run starts.
  TqorPipe(std::function<void()> pcOnReadable, std::function<void()> pcOnClosed)
      : chOnReadable(std::move(pcOnReadable)), chOnClosed(std::move(pcOnClosed)), ccThread([this] { Run(); }) {}
  // The thread leaves at its next check of cbStop. Bytes not yet reported and an unreported close
  // are dropped; a callback already running finishes before join returns.
  ~TqorPipe() {
    {
      std::lock_guard lLock(ccLock);
      cbStop = true;
    }
    ccSignal.notify_all();
    if (ccThread.get_id() == std::this_thread::get_id()) {
      ccThread.detach();  // never happens: links are destroyed off their threads
    } else {
      ccThread.join();
    }
  }

  // Several writes before the thread wakes set one flag, so they lead to a single readable call. A
  // closed pipe takes nothing and returns 0.
  int Write(const std::uint8_t* ppData, int plSize) {
    {
      std::lock_guard lLock(ccLock);
      if (cbClosed) return 0;
      ccBytes.Append(ppData, static_cast<std::size_t>(plSize));
      cbPending = true;
    }
    ccSignal.notify_all();
    return plSize;
  }

  // Gives back at most what is buffered, so the result is 0 when empty. With 10 bytes buffered and
  // plSize 4, it returns 4 and 6 stay; Take cannot throw here.
  int Read(std::uint8_t* ppData, int plSize) {
    std::lock_guard lLock(ccLock);
    const std::size_t lCount = std::min(ccBytes.Size(), static_cast<std::size_t>(plSize));
    ccBytes.Take(ppData, lCount);
    return static_cast<int>(lCount);
  }

  // bReport: the reading end hears of it through its closed callback.
  void Close(bool pbReport) {
    {
      std::lock_guard lLock(ccLock);
      // Only the first Close counts, so its pbReport decides whether the reader hears of it.
      if (cbClosed) return;
      cbClosed = true;
      cbReportClose = pbReport;
    }
    ccSignal.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lLock(ccLock);
    while (!cbStop) {
      ccSignal.wait(lLock, [this] { return cbStop || cbPending || (cbClosed && cbReportClose); });
      if (cbStop) break;
      if (cbPending && !cbClosed) {
        cbPending = false;
        // The callbacks run unlocked because they call Read, which takes the same non-recursive
        // mutex.
        lLock.unlock();
        chOnReadable();
        lLock.lock();
      } else if (cbClosed && cbReportClose) {
        cbReportClose = false;
        lLock.unlock();
        chOnClosed();
        lLock.lock();
      } else {
        cbPending = false;
      }
    }
  }

  std::function<void()> chOnReadable;
  std::function<void()> chOnClosed;
  std::mutex ccLock;
  std::condition_variable ccSignal;
  TqorByteBuffer ccBytes;
  bool cbPending = false;
  bool cbClosed = false;
  bool cbReportClose = false;
  bool cbStop = false;
  std::thread ccThread;
};

}  // namespace

struct TqorLoopbackTransport::TqorLink {
  // Turns false when the link is closed or replaced; every callback checks it before using a pipe.
  std::atomic<bool> cbUp{true};
  std::shared_ptr<TqorProtocolServerEndpoint> ccServerSide;
  std::unique_ptr<TqorPipe> ccToServer;
  std::unique_ptr<TqorPipe> ccToClient;
};

TqorLoopbackTransport::TqorLoopbackTransport(TqorBaseProtocolClient& pcClient, TqorLoopbackServer& pcServer)
    : ccClient(pcClient), ccServer(pcServer) {
  ccClient.SetExternalRef(this);
  ccClient.OnExternalIsConnected = [this](TqorBaseProtocolClient&) {
    std::lock_guard lLock(ccLinkLock);
    return ccLink && ccLink->cbUp.load();
  };
  ccClient.OnExternalConnect = [this](TqorBaseProtocolClient&) { Open(); };
  ccClient.OnExternalDisconnect = [this](TqorBaseProtocolClient&) { Close(false); };
  // Copying the shared_ptr under the lock keeps the link alive for the read after the lock is
  // released.
  ccClient.OnExternalReadData = [this](TqorBaseProtocolClient&, std::uint8_t* ppData, int plSize, void*) {
    std::shared_ptr<TqorLink> lLink;
    {
      std::lock_guard lLock(ccLinkLock);
      lLink = ccLink;
    }
    return lLink && lLink->cbUp ? lLink->ccToClient->Read(ppData, plSize) : 0;
  };
  ccClient.OnExternalWriteData = [this](TqorBaseProtocolClient&, const std::uint8_t* ppData, int plSize, void*) {
    std::shared_ptr<TqorLink> lLink;
    {
      std::lock_guard lLock(ccLinkLock);
      lLink = ccLink;
    }
    // While stalled, 0 bytes are taken, as from a transport whose send buffer is full.
    if (!lLink || !lLink->cbUp || cbStalled) return 0;
    return lLink->ccToServer->Write(ppData, plSize);
  };
}

TqorLoopbackTransport::~TqorLoopbackTransport() {
  ccClient.OnExternalIsConnected = nullptr;
  ccClient.OnExternalConnect = nullptr;
  ccClient.OnExternalDisconnect = nullptr;
  ccClient.OnExternalReadData = nullptr;
  ccClient.OnExternalWriteData = nullptr;
  // The client callbacks are cleared first so the client no longer reaches this transport. The
  // pipes are then reset outside ccLinkLock, because resetting joins their threads, which could
  // block on that lock.
  std::vector<std::shared_ptr<TqorLink>> lLinks;
  {
    std::lock_guard lLock(ccLinkLock);
    lLinks.swap(ccDeadLinks);
    if (ccLink) lLinks.push_back(std::move(ccLink));
  }
  for (auto& lLink : lLinks) {
    // Marked down before the pipes go, so the server side's write callback stops writing into
    // them.
    lLink->cbUp = false;
    lLink->ccToServer.reset();
    lLink->ccToClient.reset();
  }
}

std::shared_ptr<TqorProtocolServerEndpoint> TqorLoopbackTransport::ServerSide() const {
  std::lock_guard lLock(ccLinkLock);
  return ccLink && ccLink->cbUp ? ccLink->ccServerSide : nullptr;
}

void TqorLoopbackTransport::Open() {
  // The count includes refused attempts, and a refusal throws before any link is made.
  ++clConnectAttempts;
  if (ccServer.cbRefuse) throw std::runtime_error("connection refused");
  auto lLink = std::make_shared<TqorLink>();
  // The lambdas capture a raw pointer, because the link owns the endpoint and pipes that hold
  // them, and a shared_ptr there would keep the link alive by itself.
  TqorLink* l = lLink.get();
  l->ccServerSide = std::make_shared<TqorProtocolServerEndpoint>([l](const std::uint8_t* ppData, int plSize) {
    return l->cbUp ? l->ccToClient->Write(ppData, plSize) : 0;
  });
  // Configures the endpoint before either pipe's thread starts, so no bytes flow yet.
  if (ccServer.OnAccept) ccServer.OnAccept(*l->ccServerSide);
  // A receiving thread reports errors of a read pass instead of dying of them.
  l->ccToClient = std::make_unique<TqorPipe>(
      [this] {
        try {
          ccClient.ClientRead();
        } catch (const std::exception& e) {
          ccClient.LogDebug(std::string("ERROR: read pass: ") + e.what());
        }
      },
      [this] { ccClient.ClientDisconnect(); });
  l->ccToServer = std::make_unique<TqorPipe>(
      [l] {
        try {
          l->ccServerSide->ClientRead([l](std::uint8_t* ppData, int plSize) { return l->ccToServer->Read(ppData, plSize); });
        } catch (const std::exception& e) {
          l->ccServerSide->LogDebug(std::string("ERROR: read pass: ") + e.what());
        }
      },
      [] {});
  {
    std::lock_guard lLock(ccLinkLock);
    // The old link is retired rather than destroyed, because destroying it joins threads that may
    // be finishing a callback.
    if (ccLink) {
      ccLink->cbUp = false;
      ccDeadLinks.push_back(std::move(ccLink));
    }
    ccLink = lLink;
  }
  // The link is published first, so the client's first read or write during the connect finds it.
  ccClient.ClientConnect();
}

void TqorLoopbackTransport::Close(bool pbFromServer) {
  std::shared_ptr<TqorLink> lLink;
  {
    std::lock_guard lLock(ccLinkLock);
    lLink = ccLink;
  }
  // The exchange lets only the first of several concurrent or repeated Close calls cut the pipes.
  if (!lLink || !lLink->cbUp.exchange(false)) return;
  lLink->ccToServer->Close(false);
  // Only a server-side drop reports to the client, so the client's own Disconnect does not bring
  // ClientDisconnect back to it.
  lLink->ccToClient->Close(pbFromServer);
}

void TqorLoopbackTransport::DropFromServer() { Close(true); }
