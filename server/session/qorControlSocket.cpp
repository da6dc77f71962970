/*
 * Serves the control interface on a Unix socket. Start checks and binds the path, narrows its mode
 * and launches the accept thread. Each accepted connection becomes a client that owns its socket,
 * a writer thread and a reader thread, and the reader's outcomes are posted to that writer.
 * ccClients is guarded by ccLock and shared by the accept thread (adding and reaping), Broadcast
 * and ClientCount. Stop signals the stop descriptor that the accept loop and every client thread
 * watch, destroys all clients, and removes the socket file only if it still has the inode recorded
 * at Start.
 */
#include "qorControlSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorControlReader.h"
#include "qorControlWriter.h"

namespace {

std::string ErrnoText(const std::string& ptWhat) { return ptWhat + ": " + std::strerror(errno); }

sockaddr_un AddressOf(const std::filesystem::path& ptPath) {
  sockaddr_un lAddress{};
  lAddress.sun_family = AF_UNIX;
  const std::string lText = ptPath.string();
  // sun_path must hold the bytes plus the terminating zero left by the value-initialised address,
  // so at most sizeof sun_path - 1 bytes fit. An empty path is refused as well.
  if (lText.empty() || lText.size() >= sizeof lAddress.sun_path) {
    throw EqorControlSocketError(lText + ": a socket path must have 1.." +
                                 std::to_string(sizeof lAddress.sun_path - 1) + " bytes");
  }
  std::memcpy(lAddress.sun_path, lText.data(), lText.size());
  return lAddress;
}

// True when a server still accepts connections on the socket file.
bool Answers(const sockaddr_un& pcAddress) {
  // A connect that succeeds shows that a listener is bound there. A failed one lets Start treat
  // the file as left over and replace it.
  TqorFd lProbe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return lProbe && ::connect(lProbe.Get(), reinterpret_cast<const sockaddr*>(&pcAddress), sizeof pcAddress) == 0;
}

}  // namespace

// Threads first in destruction: the reader and writer go before the socket
// they use.
struct TqorControlSocket::TqorClient {
  TqorFd ccSocket;
  std::unique_ptr<TqorControlWriter> ccWriter;
  // Members are destroyed in reverse order, so the reader goes first. The reader's callbacks hold
  // a reference to the writer, which therefore must outlive the reader's thread.
  std::unique_ptr<TqorControlReader> ccReader;

  // A client is reaped only when both threads are done, so outcomes still queued for a client
  // whose input ended are written first.
  bool Ended() const { return ccReader->Ended() && ccWriter->Ended(); }
};

TqorControlSocket::TqorControlSocket(std::filesystem::path ptPath, TqorSessionControl& pcControl)
    : ctPath(std::move(ptPath)), ccControl(pcControl) {}

TqorControlSocket::~TqorControlSocket() { Stop(); }

void TqorControlSocket::Start() {
  const sockaddr_un lAddress = AddressOf(ctPath);
  struct stat lExisting {};
  // lstat judges a symbolic link at the path as itself, so a link fails the socket test instead of
  // following it.
  if (::lstat(ctPath.c_str(), &lExisting) == 0) {
    if (!S_ISSOCK(lExisting.st_mode)) throw EqorControlSocketError(ctPath.string() + ": exists and is no socket");
    if (Answers(lAddress)) throw EqorControlSocketError(ctPath.string() + ": another server listens there");
    ::unlink(ctPath.c_str());
  }
  TqorFd lListen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lListen) throw EqorControlSocketError(ErrnoText(ctPath.string() + ": cannot make a socket"));
  if (::bind(lListen.Get(), reinterpret_cast<const sockaddr*>(&lAddress), sizeof lAddress) != 0) {
    throw EqorControlSocketError(ErrnoText(ctPath.string() + ": cannot bind"));
  }
  // Nobody can connect before listen, so the mode is right before anyone can.
  struct stat lMade {};
  // The lstat records the inode of the file just bound, so that Stop can recognise it later. Any
  // failure removes the new file before throwing.
  if (::chmod(ctPath.c_str(), 0600) != 0 || ::lstat(ctPath.c_str(), &lMade) != 0 ||
      ::listen(lListen.Get(), clMaxClients) != 0) {
    // The message is built before unlink, which could change errno.
    const std::string lError = ErrnoText(ctPath.string() + ": cannot listen");
    ::unlink(ctPath.c_str());
    throw EqorControlSocketError(lError);
  }
  clInode = lMade.st_ino;
  ccListen = std::move(lListen);
  // The thread starts only after ccListen is set, because AcceptLoop polls it.
  ccAcceptThread = std::thread([this] { AcceptLoop(); });
}

void TqorControlSocket::Stop() {
  // A server that was never started, or is already stopped, has no listening descriptor, so
  // repeated calls end here.
  if (!ccListen) return;
  ccStop.Signal();
  if (ccAcceptThread.joinable()) ccAcceptThread.join();
  // Runs after the accept thread is joined, so no client can be added while all of them are torn
  // down.
  Reap(true);
  // Only the file this server made: a later server may have replaced it.
  struct stat lNow {};
  if (::lstat(ctPath.c_str(), &lNow) == 0 && S_ISSOCK(lNow.st_mode) && lNow.st_ino == clInode) {
    ::unlink(ctPath.c_str());
  }
  ccListen.Reset();
}

void TqorControlSocket::Broadcast(const std::string& ptLine) {
  std::lock_guard lLock(ccLock);
  // Holding ccLock keeps clients from being reaped during the loop. Post only queues under the
  // writer's own lock and never waits on a socket.
  for (const auto& lClient : ccClients) lClient->ccWriter->Post(ptLine);
}

int TqorControlSocket::ClientCount() const {
  std::lock_guard lLock(ccLock);
  return static_cast<int>(ccClients.size());
}

void TqorControlSocket::Reap(bool pbAll) {
  std::list<std::unique_ptr<TqorClient>> lGone;
  {
    std::lock_guard lLock(ccLock);
    for (auto lIt = ccClients.begin(); lIt != ccClients.end();) {
      if (pbAll || (*lIt)->Ended()) {
        // The post-increment moves lIt on before splice relinks that node into lGone.
        lGone.splice(lGone.end(), ccClients, lIt++);
      } else {
        ++lIt;
      }
    }
  }
  // Joined outside the lock: a reader may be posting its outcome right now.
  lGone.clear();
}

void TqorControlSocket::AcceptLoop() {
  while (true) {
    pollfd laWatch[2] = {{ccListen.Get(), POLLIN, 0}, {ccStop.Fd(), POLLIN, 0}};
    // The 200 ms timeout makes the loop reap ended clients regularly even when nobody connects.
    const int lReady = ::poll(laWatch, 2, 200);
    if (lReady < 0 && errno != EINTR) break;
    if (laWatch[1].revents != 0) break;
    Reap(false);
    if (lReady <= 0 || (laWatch[0].revents & POLLIN) == 0) continue;
    TqorFd lSocket(::accept4(ccListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!lSocket) continue;
    // A full server sends one error line without blocking, ignores whether it arrived, and drops
    // the connection.
    if (ClientCount() >= clMaxClients) {
      static const std::string lBusy = "{\"ok\":false,\"error\":\"too many control clients\"}\n";
      [[maybe_unused]] const ssize_t lSent =
          ::send(lSocket.Get(), lBusy.data(), lBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    auto lClient = std::make_unique<TqorControlSocket::TqorClient>();
    lClient->ccSocket = std::move(lSocket);
    // The writer is built before the reader because the reader's callbacks capture it and can run
    // as soon as the reader's thread starts.
    lClient->ccWriter = std::make_unique<TqorControlWriter>(lClient->ccSocket.Get(), ccStop.Fd());
    TqorControlWriter& lWriter = *lClient->ccWriter;
    lClient->ccReader = std::make_unique<TqorControlReader>(
        lClient->ccSocket.Get(), ccStop.Fd(), ccControl,
        [&lWriter](const std::string& ptLine) { lWriter.Post(ptLine); }, [&lWriter] { lWriter.Finish(); });
    // A client joins the list only once it is complete, so Broadcast never meets one without a
    // writer.
    std::lock_guard lLock(ccLock);
    ccClients.push_back(std::move(lClient));
  }
}
