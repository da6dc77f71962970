#include "qorSessionServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qorSessionConnection.h"
#include "qorSessionLog.h"

namespace {

constexpr const char* ctHostKeyName = "ssh_host_ed25519_key";

// libssh's global state (crypto back end) for as long as a server runs.
class TqorSshLibrary {
 public:
  TqorSshLibrary() {
    if (ssh_init() != SSH_OK) throw EqorSessionServerError("cannot initialise libssh");
  }
  ~TqorSshLibrary() { ssh_finalize(); }
  TqorSshLibrary(const TqorSshLibrary&) = delete;
  TqorSshLibrary& operator=(const TqorSshLibrary&) = delete;
};

TqorSshKey ImportKey(const std::string& ptFile) {
  ssh_key lKey = nullptr;
  if (ssh_pki_import_privkey_file(ptFile.c_str(), nullptr, nullptr, nullptr, &lKey) != SSH_OK) {
    throw EqorSessionServerError("cannot read the host key " + ptFile + " (missing, unreadable or no private key)");
  }
  return TqorSshKey(lKey);
}

TqorSshKey GenerateKey() {
  ssh_key lKey = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &lKey) != SSH_OK)
    throw EqorSessionServerError("cannot make an ed25519 host key");
  return TqorSshKey(lKey);
}

// Writes a new key file that only its owner can read. False when the file
// appeared in the meantime (another server made it): that one is used.
bool WriteNewKey(const ssh_key pcKey, const std::string& ptFile) {
  char* lRaw = nullptr;
  if (ssh_pki_export_privkey_base64(pcKey, nullptr, nullptr, nullptr, &lRaw) != SSH_OK) {
    throw EqorSessionServerError("cannot export the new host key");
  }
  const TqorSshText lText(lRaw);
  TqorFd lFile(::open(ptFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!lFile) {
    if (errno == EEXIST) return false;
    throw EqorSessionServerError("cannot write the host key " + ptFile + ": " + std::strerror(errno));
  }
  const std::size_t lSize = std::strlen(lText.get());
  std::size_t lDone = 0;
  while (lDone < lSize) {
    const ssize_t lWritten = ::write(lFile.Get(), lText.get() + lDone, lSize - lDone);
    if (lWritten < 0 && errno == EINTR) continue;
    if (lWritten <= 0) {
      const std::string lError = std::strerror(errno);
      ::unlink(ptFile.c_str());
      throw EqorSessionServerError("cannot write the host key " + ptFile + ": " + lError);
    }
    lDone += static_cast<std::size_t>(lWritten);
  }
  return true;
}


}  // namespace

// Locks, never held while another is taken:
// - ccStartStopLock: Start and Stop run one at a time.
// - ccConnectionsLock: the connection list (the accept thread adds and reaps,
//   Stop takes all).
// - ccLogLock: one OnLog call at a time.
// - ccInfoLock: ctFingerprint, which callers may ask for from inside OnLog.
struct TqorSessionServer::TqorImpl final : TqorSessionConnectionHost {
  TqorImpl(TqorSessionServer& pcOwner, TqorSessionServerOptions pcOptions)
      : ccOwner(pcOwner), ccOptions(std::move(pcOptions)) {}

  // TqorSessionConnectionHost
  const TqorSessionServerOptions& Options() const override { return ccOptions; }
  void Log(std::string_view ptEvent, std::string_view ptPeer, std::string_view ptDetail) override;
  // An extension that throws loses its own work, not the connection.
  void ProtocolChannelOpened(TqorProtocolServerEndpoint& pcEndpoint) override {
    try {
      if (ccOwner.OnProtocolChannel) ccOwner.OnProtocolChannel(pcEndpoint);
    } catch (const std::exception& lError) {
      Log("extension-failed", "", std::string("OnProtocolChannel: ") + lError.what());
    }
  }
  void ProtocolChannelClosed(TqorProtocolServerEndpoint& pcEndpoint) override {
    try {
      if (ccOwner.OnProtocolChannelClosed) ccOwner.OnProtocolChannelClosed(pcEndpoint);
    } catch (const std::exception& lError) {
      Log("extension-failed", "", std::string("OnProtocolChannelClosed: ") + lError.what());
    }
  }
  void ConnectionEnded() override {
    clConnectionCount.fetch_sub(1);
    ccAcceptWake->Signal();  // the accept thread joins the ended thread soon
  }

  void Start();
  void Stop();
  TqorSshKey LoadHostKey();
  void Listen();
  void AcceptLoop();
  void AcceptPending();
  void Admit(TqorFd pcSocket, const std::string& ptPeer);
  void AdmitDelayed();
  int AcceptWaitMs() const;
  void ReapFinished();

  TqorSessionServer& ccOwner;
  const TqorSessionServerOptions ccOptions;

  std::mutex ccStartStopLock;
  std::mutex ccLogLock;
  std::mutex ccConnectionsLock;
  mutable std::mutex ccInfoLock;
  std::list<std::unique_ptr<TqorSessionConnection>> ccConnections;  // ccConnectionsLock

  std::atomic<bool> cbRunning{false};
  std::atomic<bool> cbStopping{false};
  std::atomic<int> clPort{0};
  std::atomic<int> clConnectionCount{0};
  std::atomic<long long> clBannerDelayMs{ccOptions.clBannerDelaySeconds * 1000LL};

  // Accepted TCP connections waiting out the banner delay; accept thread only.
  struct TqorDelayed {
    TqorFd ccSocket;
    std::string ctPeer;
    std::chrono::steady_clock::time_point cdtDue;
  };
  std::vector<TqorDelayed> ccDelayed;

  // Made by Start and released by Stop while no other server thread runs; the
  // accept thread owns the bind and the listening socket in between.
  std::optional<TqorSshLibrary> ccLibrary;
  TqorSshBind ccBind;
  TqorFd ccListenSocket;
  std::unique_ptr<TqorWakeSignal> ccAcceptWake;
  std::string ctFingerprint;  // ccInfoLock
  std::thread ccAcceptThread;

  void SetFingerprint(std::string ptValue) {
    std::lock_guard lLock(ccInfoLock);
    ctFingerprint = std::move(ptValue);
  }
  std::string FingerprintText() const {
    std::lock_guard lLock(ccInfoLock);
    return ctFingerprint;
  }
};

void TqorSessionServer::TqorImpl::Log(std::string_view ptEvent, std::string_view ptPeer, std::string_view ptDetail) {
  if (!ccOwner.OnLog) return;
  const std::string lLine = SessionLogLine(ptEvent, ptPeer, ptDetail);
  std::lock_guard lLock(ccLogLock);
  ccOwner.OnLog(lLine);
}

TqorSshKey TqorSessionServer::TqorImpl::LoadHostKey() {
  if (!ccOptions.ctHostKeyFile.isEmpty()) return ImportKey(QFile::encodeName(ccOptions.ctHostKeyFile).toStdString());
  if (ccOptions.ctStateFolder.isEmpty()) return GenerateKey();

  if (!QDir().mkpath(ccOptions.ctStateFolder)) {
    throw EqorSessionServerError("cannot make the state folder " + ccOptions.ctStateFolder.toStdString());
  }
  const std::string lFile = QFile::encodeName(QDir(ccOptions.ctStateFolder).filePath(ctHostKeyName)).toStdString();
  if (!QFileInfo::exists(QString::fromStdString(lFile))) {
    TqorSshKey lKey = GenerateKey();
    if (WriteNewKey(lKey.get(), lFile)) {
      Log("host-key-created", "", lFile);
      return lKey;
    }
  }
  return ImportKey(lFile);
}

void TqorSessionServer::TqorImpl::Listen() {
  const std::string lAddress = ccOptions.ctListenAddress.toStdString();
  const std::string lWhere = lAddress + ":" + std::to_string(ccOptions.clPort);
  if (ccOptions.clPort < 0 || ccOptions.clPort > 65535)
    throw EqorSessionServerError("cannot listen on " + lWhere + ": no such port");

  addrinfo lHints{};
  lHints.ai_family = AF_UNSPEC;
  lHints.ai_socktype = SOCK_STREAM;
  lHints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* lFound = nullptr;
  const int lLookup = ::getaddrinfo(lAddress.c_str(), std::to_string(ccOptions.clPort).c_str(), &lHints, &lFound);
  if (lLookup != 0) throw EqorSessionServerError("cannot listen on " + lWhere + ": " + ::gai_strerror(lLookup));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> lList(lFound, ::freeaddrinfo);

  TqorFd lSocket(::socket(lFound->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, lFound->ai_protocol));
  if (!lSocket) throw EqorSessionServerError("cannot listen on " + lWhere + ": " + std::strerror(errno));
  // Connections the previous server closed linger in TIME_WAIT; without this
  // a server restarted on the same port could not bind for a minute.
  const int lOne = 1;
  if (::setsockopt(lSocket.Get(), SOL_SOCKET, SO_REUSEADDR, &lOne, sizeof lOne) != 0 ||
      ::bind(lSocket.Get(), lFound->ai_addr, lFound->ai_addrlen) != 0 || ::listen(lSocket.Get(), 64) != 0) {
    throw EqorSessionServerError("cannot listen on " + lWhere + ": " + std::strerror(errno));
  }
  clPort.store(LocalPort(lSocket.Get()));
  ccListenSocket = std::move(lSocket);
}

void TqorSessionServer::TqorImpl::Start() {
  std::lock_guard lLock(ccStartStopLock);
  if (cbRunning.load()) throw EqorSessionServerError("the session server is already running");
  try {
    ccLibrary.emplace();
    TqorSshKey lKey = LoadHostKey();
    SetFingerprint(SshKeyFingerprint(lKey.get()));
    Listen();
    ccBind.reset(ssh_bind_new());
    if (!ccBind) throw EqorSessionServerError("cannot make an SSH bind object");
    // The bind takes the key over when it accepts it.
    if (ssh_bind_options_set(ccBind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, lKey.get()) != SSH_OK) {
      throw EqorSessionServerError(std::string("the host key is not accepted: ") + ssh_get_error(ccBind.get()));
    }
    lKey.release();
    ccAcceptWake = std::make_unique<TqorWakeSignal>();
  } catch (...) {
    ccBind.reset();
    ccListenSocket.Reset();
    clPort.store(0);
    SetFingerprint(std::string());
    ccLibrary.reset();
    throw;
  }
  cbStopping.store(false);
  cbRunning.store(true);
  ccAcceptThread = std::thread([this] { AcceptLoop(); });
  Log("listening", "",
      ccOptions.ctListenAddress.toStdString() + ":" + std::to_string(clPort.load()) + " " + FingerprintText());
}

void TqorSessionServer::TqorImpl::Stop() {
  std::lock_guard lLock(ccStartStopLock);
  if (!cbRunning.load()) return;
  cbStopping.store(true);
  ccAcceptWake->Signal();
  if (ccAcceptThread.joinable()) ccAcceptThread.join();

  std::list<std::unique_ptr<TqorSessionConnection>> lConnections;
  {
    std::lock_guard lListLock(ccConnectionsLock);
    lConnections.swap(ccConnections);
  }
  // All are told first, so that they close side by side, then waited for.
  for (auto& lConnection : lConnections) lConnection->RequestStop();
  for (auto& lConnection : lConnections) lConnection->Join();
  lConnections.clear();

  ccBind.reset();
  ccListenSocket.Reset();
  ccAcceptWake.reset();
  const int lPort = clPort.exchange(0);
  SetFingerprint(std::string());
  ccLibrary.reset();
  cbRunning.store(false);
  Log("stopped", "", ccOptions.ctListenAddress.toStdString() + ":" + std::to_string(lPort));
}

void TqorSessionServer::TqorImpl::AcceptLoop() {
  pollfd laWatch[2] = {{ccListenSocket.Get(), POLLIN, 0}, {ccAcceptWake->Fd(), POLLIN, 0}};
  while (!cbStopping.load()) {
    const int lReady = ::poll(laWatch, 2, AcceptWaitMs());
    ReapFinished();
    if (cbStopping.load()) break;
    AdmitDelayed();
    if (lReady <= 0) continue;
    if (laWatch[1].revents != 0) ccAcceptWake->Drain();
    if ((laWatch[0].revents & POLLIN) != 0) {
      try {
        AcceptPending();
      } catch (const std::exception& lError) {
        Log("accept-failed", "", lError.what());
      }
    }
  }
  // Those still waiting never get a banner: closed like the listener.
  ccDelayed.clear();
}

int TqorSessionServer::TqorImpl::AcceptWaitMs() const {
  int lWait = 1000;
  const auto lNow = std::chrono::steady_clock::now();
  for (const TqorDelayed& lDelayed : ccDelayed) {
    // Rounded up, so that the loop does not spin through the last millisecond.
    const auto lLeft = std::chrono::ceil<std::chrono::milliseconds>(lDelayed.cdtDue - lNow).count();
    lWait = static_cast<int>(std::clamp<long long>(lLeft, 0, lWait));
  }
  return lWait;
}

void TqorSessionServer::TqorImpl::AdmitDelayed() {
  const auto lNow = std::chrono::steady_clock::now();
  for (auto lIt = ccDelayed.begin(); lIt != ccDelayed.end();) {
    if (lIt->cdtDue > lNow) {
      ++lIt;
      continue;
    }
    TqorDelayed lDue = std::move(*lIt);
    lIt = ccDelayed.erase(lIt);
    Admit(std::move(lDue.ccSocket), lDue.ctPeer);
  }
}

void TqorSessionServer::TqorImpl::AcceptPending() {
  constexpr int clMaxPerTurn = 32;
  for (int lTurn = 0; lTurn < clMaxPerTurn; ++lTurn) {
    sockaddr_storage lFrom{};
    socklen_t lLength = sizeof lFrom;
    // Non-blocking: libssh writes only after poll said the socket can take
    // something, and a blocking send of a large packet would stall the I/O
    // thread (and Stop) for as long as the client does not read.
    TqorFd lSocket(
        ::accept4(ccListenSocket.Get(), reinterpret_cast<sockaddr*>(&lFrom), &lLength, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!lSocket) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Log("accept-failed", "", std::strerror(errno));
        // Out of descriptors: the next poll reports the same connection at
        // once, so give the server a moment to free some.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    }
    const std::string lPeer = NameOf(reinterpret_cast<const sockaddr*>(&lFrom)).Text();
    if (clConnectionCount.load() + static_cast<int>(ccDelayed.size()) >= ccOptions.clMaxConnections) {
      Log("refused", lPeer, "more than " + std::to_string(ccOptions.clMaxConnections) + " connections");
      continue;
    }
    // Each protocol round trip is a small write answered by a small write;
    // with Nagle's delay one took 40 to 90 ms instead of 1.
    const int lOne = 1;
    ::setsockopt(lSocket.Get(), IPPROTO_TCP, TCP_NODELAY, &lOne, sizeof lOne);

    const std::chrono::milliseconds lDelay(clBannerDelayMs.load());
    if (lDelay > std::chrono::milliseconds::zero()) {
      Log("banner-delayed", lPeer, std::to_string(lDelay.count()) + " ms");
      ccDelayed.push_back(TqorDelayed{std::move(lSocket), lPeer, std::chrono::steady_clock::now() + lDelay});
      continue;
    }
    Admit(std::move(lSocket), lPeer);
  }
}

// Hands an accepted socket to libssh and a connection thread of its own.
void TqorSessionServer::TqorImpl::Admit(TqorFd pcSocket, const std::string& ptPeer) {
  TqorSshSession lSession(ssh_new());
  if (!lSession) {
    Log("accept-failed", ptPeer, "cannot make an SSH session");
    return;
  }
  const int lFd = pcSocket.Get();
  if (ssh_bind_accept_fd(ccBind.get(), lSession.get(), lFd) != SSH_OK) {
    Log("accept-failed", ptPeer, ssh_get_error(ccBind.get()));
    // Once the session holds the descriptor, freeing the session closes it.
    if (ssh_get_fd(lSession.get()) == lFd) pcSocket.Release();
    return;
  }
  pcSocket.Release();

  try {
    auto lConnection = std::make_unique<TqorSessionConnection>(*this, std::move(lSession), ptPeer);
    Log("accepted", ptPeer, "");
    clConnectionCount.fetch_add(1);
    try {
      lConnection->Start();
    } catch (...) {
      clConnectionCount.fetch_sub(1);
      throw;
    }
    std::lock_guard lListLock(ccConnectionsLock);
    ccConnections.push_back(std::move(lConnection));
  } catch (const std::exception& lError) {
    // No thread or descriptor left for it: this connection goes, the server stays.
    Log("accept-failed", ptPeer, lError.what());
  }
}

void TqorSessionServer::TqorImpl::ReapFinished() {
  std::list<std::unique_ptr<TqorSessionConnection>> lEnded;
  {
    std::lock_guard lListLock(ccConnectionsLock);
    for (auto lIt = ccConnections.begin(); lIt != ccConnections.end();) {
      auto lNext = std::next(lIt);
      if ((*lIt)->Finished()) lEnded.splice(lEnded.end(), ccConnections, lIt);
      lIt = lNext;
    }
  }
  lEnded.clear();  // joins the threads, which have returned already or are about to
}

// ---- TqorSessionServer ------------------------------------------------------

TqorSessionServer::TqorSessionServer(TqorSessionServerOptions pcOptions)
    : ccImpl(std::make_unique<TqorImpl>(*this, std::move(pcOptions))) {}

TqorSessionServer::~TqorSessionServer() { Stop(); }

void TqorSessionServer::Start() { ccImpl->Start(); }

void TqorSessionServer::Stop() { ccImpl->Stop(); }

bool TqorSessionServer::Running() const { return ccImpl->cbRunning.load(); }

int TqorSessionServer::Port() const { return ccImpl->clPort.load(); }

int TqorSessionServer::ConnectionCount() const { return ccImpl->clConnectionCount.load(); }

std::string TqorSessionServer::HostKeyFingerprint() const { return ccImpl->FingerprintText(); }

const TqorSessionServerOptions& TqorSessionServer::Options() const { return ccImpl->ccOptions; }

void TqorSessionServer::SetBannerDelay(std::chrono::milliseconds plDelay) {
  ccImpl->clBannerDelayMs.store(std::max<long long>(plDelay.count(), 0));
  // The accept thread picks the new delay up with the next connection; no wake needed.
}

std::chrono::milliseconds TqorSessionServer::BannerDelay() const {
  return std::chrono::milliseconds(ccImpl->clBannerDelayMs.load());
}
