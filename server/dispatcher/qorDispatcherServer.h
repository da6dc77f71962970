#pragma once
// The reference dispatcher web service: an HTTPS SOAP endpoint at
// "/delvanoremote/wsdl.php" with HTTP basic authentication, answering
// QueryDispatcher, ReadUpdateVersion, ReadUpdateSize and ReadUpdateChunk from
// the server configuration.
//
// Wrong or missing credentials get HTTP 401; a request that is no SOAP call,
// lacks a parameter or names an unknown operation gets a SOAP fault with
// HTTP 500, as SOAP 1.1 has it. Update sizes and chunks are read from the
// file on disk at each call, so a replaced file is served at once.

#include "qorServerConfig.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class EqorDispatcherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request as it arrived, for logging and inspection.
struct TqorDispatcherRequest {
  std::string ctMethod;
  std::string ctPath;
  std::vector<std::pair<std::string, std::string>> ccHeaders;  // in arrival order
  std::string ctBody;

  // The first header of that name (compared without regard to case), or empty.
  std::string Header(const std::string& ptName) const;
};

class TqorDispatcherServer {
 public:
  explicit TqorDispatcherServer(TqorServerConfig pcConfig);
  ~TqorDispatcherServer();  // stops and joins
  TqorDispatcherServer(const TqorDispatcherServer&) = delete;
  TqorDispatcherServer& operator=(const TqorDispatcherServer&) = delete;

  // Loads certificate and key, binds to the configured address and port (0:
  // a free one) and serves on a thread of its own. Throws
  // EqorDispatcherError when the configuration has no dispatcher section,
  // the certificate or key cannot be loaded or the address cannot be bound.
  // SIGPIPE is ignored from then on: a TLS write to a peer that has gone
  // away would otherwise end the whole process.
  void Start();
  // Stops accepting, finishes the requests in progress and joins the
  // server's threads. Does nothing when not running.
  void Stop();

  bool Running() const;
  // The port bound by Start.
  int Port() const;
  // "https://<listen>:<port>/delvanoremote/wsdl.php"
  std::string Endpoint() const;

  // Misbehaviour: every request is answered only this long after it arrived
  // (after chOnRequest saw it). Starts with the configuration's
  // "answer_delay_seconds"; any thread, also while running. A request already
  // waiting keeps the delay it began with; Stop ends every wait at once.
  void SetAnswerDelay(std::chrono::milliseconds plDelay);
  std::chrono::milliseconds AnswerDelay() const;

  // Sees every request before it is answered; called on the server's
  // threads, so it must be thread-safe. Set it before Start.
  std::function<void(const TqorDispatcherRequest&)> chOnRequest;

 private:
  struct TqorImpl;
  std::unique_ptr<TqorImpl> ccImpl;
};
