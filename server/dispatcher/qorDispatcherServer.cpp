/*
 * Runs an HTTPS server on a thread of its own that takes POST requests at one service path, checks
 * HTTP basic credentials and hands the body to AnswerSoapRequest, returning that answer's status
 * and body. Start builds and binds the SSLServer, stores it in TqorImpl and only then starts the
 * thread that runs the accept loop. Stop raises the stopping flag under ccDelayLock, wakes every
 * held answer, stops the server and joins the thread. Worker threads and the caller share the
 * atomic delay, the locked stopping flag and cbListenEnded, which is set when the accept loop
 * returns.
 */
#include "qorDispatcherServer.h"

#include "qorDispatcherOperations.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <strings.h>
#include <thread>

namespace {

constexpr char ctServicePath[] = "/delvanoremote/wsdl.php";
constexpr char ctUserName[] = "DelvanoRemoteClient";
constexpr char ctPassword[] = "Pzt&5918";
constexpr size_t clMaxRequestBytes = 64 * 1024;

std::string ExpectedAuthorization() {
  const std::string lCredentials = std::string(ctUserName) + ":" + ctPassword;
  // EVP_EncodeBlock writes four characters for each started group of three input bytes, plus a
  // NUL, so 10 bytes of credentials need 4*4+1 = 17 bytes of room.
  std::string lBase64(4 * ((lCredentials.size() + 2) / 3) + 1, '\0');
  const int lLength = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(lBase64.data()),
                                      reinterpret_cast<const unsigned char*>(lCredentials.data()),
                                      static_cast<int>(lCredentials.size()));
  // The returned length leaves out the NUL, so the resize drops it.
  lBase64.resize(static_cast<size_t>(lLength));
  return lBase64;
}

// "Basic <base64 of user:password>"; the scheme name is case-insensitive,
// the credentials are compared in constant time.
bool Authorized(const httplib::Request& pcRequest) {
  // Built once, on the first request; initialisation of a function-local static is thread-safe in
  // C++11.
  static const std::string lExpected = ExpectedAuthorization();
  const std::string lHeader = pcRequest.get_header_value("Authorization");
  const std::string lScheme = "Basic ";
  // Checking the total length first means the two comparisons below never read past the end of
  // either string.
  if (lHeader.size() != lScheme.size() + lExpected.size()) return false;
  if (strncasecmp(lHeader.c_str(), lScheme.c_str(), lScheme.size()) != 0) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(lHeader.data() + lScheme.size(), lExpected.data(), lExpected.size()) == 0;
}

// Copies method, path, headers and body into a plain struct, so chOnRequest sees no httplib types;
// headers come in httplib's iteration order.
TqorDispatcherRequest Recorded(const httplib::Request& pcRequest) {
  TqorDispatcherRequest lRequest;
  lRequest.ctMethod = pcRequest.method;
  lRequest.ctPath = pcRequest.path;
  for (const auto& [lName, lValue] : pcRequest.headers) lRequest.ccHeaders.emplace_back(lName, lValue);
  lRequest.ctBody = pcRequest.body;
  return lRequest;
}

}  // namespace

// A linear scan that returns the first case-insensitive match; an absent header and an empty value
// both give an empty string.
std::string TqorDispatcherRequest::Header(const std::string& ptName) const {
  for (const auto& [lName, lValue] : ccHeaders) {
    if (strcasecmp(lName.c_str(), ptName.c_str()) == 0) return lValue;
  }
  return {};
}

struct TqorDispatcherServer::TqorImpl {
  explicit TqorImpl(TqorServerConfig pcConfig) : ccConfig(std::move(pcConfig)) {
    // Seconds become milliseconds in 64 bits, so a setting of 3 gives 3000 and large settings do
    // not overflow int.
    if (ccConfig.ccDispatcher) clAnswerDelayMs = ccConfig.ccDispatcher->clAnswerDelaySeconds * 1000LL;
  }

  // On a worker thread: holds the answer back for the delay of the moment,
  // or until Stop, which would otherwise wait for the worker that long.
  void HoldAnswer() {
    // The delay is read once, so a SetAnswerDelay during the wait leaves this wait unchanged.
    const std::chrono::milliseconds lDelay(clAnswerDelayMs.load());
    if (lDelay <= std::chrono::milliseconds::zero()) return;
    std::unique_lock lLock(ccDelayLock);
    // The predicate returns at once if Stop came before the wait began, and it also absorbs
    // spurious wakeups.
    ccDelayWake.wait_for(lLock, lDelay, [this] { return cbStopping; });
  }

  const TqorServerConfig ccConfig;
  std::atomic<long long> clAnswerDelayMs{0};
  std::mutex ccDelayLock;
  std::condition_variable ccDelayWake;
  // Written and read only under ccDelayLock, so a notify_all that follows it cannot be missed by a
  // waiter.
  bool cbStopping = false;  // ccDelayLock
  std::unique_ptr<httplib::SSLServer> ccServer;
  std::thread ccThread;
  std::atomic<bool> cbListenEnded{false};
  int clPort = 0;
};

TqorDispatcherServer::TqorDispatcherServer(TqorServerConfig pcConfig)
    : ccImpl(std::make_unique<TqorImpl>(std::move(pcConfig))) {}

TqorDispatcherServer::~TqorDispatcherServer() { Stop(); }

void TqorDispatcherServer::Start() {
  // ccServer is non-null exactly between a successful Start and Stop.
  if (ccImpl->ccServer) throw EqorDispatcherError("The dispatcher is already running");
  if (!ccImpl->ccConfig.ccDispatcher) throw EqorDispatcherError("The configuration has no \"dispatcher\" section");
  const TqorDispatcherSettings& lSettings = *ccImpl->ccConfig.ccDispatcher;

  // The setting is process-wide, not limited to this server.
  std::signal(SIGPIPE, SIG_IGN);
  auto lServer = std::make_unique<httplib::SSLServer>(lSettings.ctCert.c_str(), lSettings.ctKey.c_str());
  if (!lServer->is_valid()) {
    throw EqorDispatcherError("The dispatcher's certificate " + lSettings.ctCert.string() + " or key " +
                              lSettings.ctKey.string() + " cannot be loaded, or they do not match");
  }

  // The answer leaves in several writes (headers, body); with Nagle's
  // algorithm each call would wait for the client's delayed ACK (~40 ms).
  lServer->set_tcp_nodelay(true);
  // An update is fetched chunk after chunk on one connection. An idle
  // connection holds a worker, and Stop waits for it, so idling is short.
  lServer->set_keep_alive_max_count(1000);
  lServer->set_keep_alive_timeout(1);
  // A call is a few hundred bytes; nothing larger is read into memory.
  lServer->set_payload_max_length(clMaxRequestBytes);
  // Runs on httplib's worker threads; the request is recorded and held before authentication, so
  // unauthorized requests are seen and delayed too.
  lServer->Post(ctServicePath, [this](const httplib::Request& pcRequest, httplib::Response& pcResponse) {
    if (chOnRequest) chOnRequest(Recorded(pcRequest));
    ccImpl->HoldAnswer();
    if (!Authorized(pcRequest)) {
      pcResponse.status = 401;
      pcResponse.set_header("WWW-Authenticate", "Basic realm=\"delvanoremote\"");
      pcResponse.set_content("Unauthorized", "text/plain");
      return;
    }
    const TqorSoapAnswer lAnswer = AnswerSoapRequest(ccImpl->ccConfig, pcRequest.body);
    pcResponse.status = lAnswer.clStatus;
    pcResponse.set_content(lAnswer.ctBody, "text/xml; charset=ISO-8859-1");
  });

  // With port 0, bind_to_any_port returns the chosen port or a negative value; otherwise the bool
  // from bind_to_port becomes the configured port or -1.
  const int lPort = lSettings.clPort == 0
                        ? lServer->bind_to_any_port(lSettings.ctListen)
                        : (lServer->bind_to_port(lSettings.ctListen, lSettings.clPort) ? lSettings.clPort : -1);
  if (lPort <= 0) {
    throw EqorDispatcherError("The dispatcher cannot listen on " + lSettings.ctListen + ":" +
                              std::to_string(lSettings.clPort));
  }
  ccImpl->clPort = lPort;
  // Both flags are reset so the server can be started again after a Stop.
  ccImpl->cbListenEnded = false;
  {
    std::lock_guard lLock(ccImpl->ccDelayLock);
    ccImpl->cbStopping = false;
  }
  // Stored before the thread starts, because the thread reads ccServer.
  ccImpl->ccServer = std::move(lServer);
  ccImpl->ccThread = std::thread([this] {
    ccImpl->ccServer->listen_after_bind();
    ccImpl->cbListenEnded = true;
  });
  // stop() only takes effect once the accept loop runs; wait for it so that
  // an immediate Stop cannot be lost.
  while (!ccImpl->ccServer->is_running() && !ccImpl->cbListenEnded) {
    // The loop also ends when listen_after_bind has already returned, so a failed accept loop
    // cannot spin here forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TqorDispatcherServer::Stop() {
  if (!ccImpl->ccServer) return;
  {
    std::lock_guard lLock(ccImpl->ccDelayLock);
    ccImpl->cbStopping = true;
  }
  ccImpl->ccDelayWake.notify_all();
  // Held answers are released first, so the workers that stop() waits for are not stuck in
  // HoldAnswer.
  ccImpl->ccServer->stop();
  if (ccImpl->ccThread.joinable()) ccImpl->ccThread.join();
  // Resetting makes Running false and lets Start run again.
  ccImpl->ccServer.reset();
}

// Turns false as soon as the accept loop returns on its own, even before Stop.
bool TqorDispatcherServer::Running() const { return ccImpl->ccServer && !ccImpl->cbListenEnded; }

int TqorDispatcherServer::Port() const { return ccImpl->clPort; }

void TqorDispatcherServer::SetAnswerDelay(std::chrono::milliseconds plDelay) {
  // A negative delay is stored as 0, which HoldAnswer treats as no delay.
  ccImpl->clAnswerDelayMs = std::max<long long>(plDelay.count(), 0);
}

std::chrono::milliseconds TqorDispatcherServer::AnswerDelay() const {
  return std::chrono::milliseconds(ccImpl->clAnswerDelayMs.load());
}

std::string TqorDispatcherServer::Endpoint() const {
  std::string lHost = ccImpl->ccConfig.ccDispatcher ? ccImpl->ccConfig.ccDispatcher->ctListen : "127.0.0.1";
  if (lHost.find(':') != std::string::npos) lHost = "[" + lHost + "]";
  return "https://" + lHost + ":" + std::to_string(ccImpl->clPort) + ctServicePath;
}
