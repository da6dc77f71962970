#pragma once
// SOAP 1.1 requests over HTTPS with libcurl: POST of an envelope with its
// SOAPAction and HTTP basic authentication, bounded in time. Transport
// failures (address, connect, TLS, time-out, broken connection) throw
// EqorServiceError; any HTTP status comes back for the caller to judge.
//
// The peer is verified against the system's certificate store. An HTTPS
// proxy named in the usual environment variables (https_proxy, no_proxy)
// is used, as libcurl does by default.

#include <QByteArray>
#include <QString>

#include <memory>

struct TqorSoapPost {
  QString ctURL;
  QString ctSoapAction;
  QByteArray ctEnvelope;  // UTF-8 XML
  QString ctUserName;     // basic authentication when not empty
  QString ctPassword;
  QString ctCaFile;                // PEM file trusted in addition to the system store; empty for none
  QString ctSystemCaBundle;        // empty: the bundle libcurl was built with
  int clConnectTimeoutMs = 10000;  // TCP connect and TLS handshake
  int clTimeoutMs = 30000;         // the whole call
};

struct TqorSoapReply {
  long clStatus = 0;
  QByteArray ctBody;
};

// An answer larger than this is no answer of this service; the call fails
// instead of filling memory.
inline constexpr qsizetype clMaxReplyBytes = 64 * 1024 * 1024;

// One libcurl handle, and with it one kept-alive connection, for a series of
// calls: the chunks of an update follow each other without a new TCP and
// TLS handshake (and a new parse of the system's CA bundle) for each. The
// connection closes with the object. Not for use from two threads at once.
class TqorSoapTransport {
 public:
  TqorSoapTransport();
  ~TqorSoapTransport();
  TqorSoapTransport(const TqorSoapTransport&) = delete;
  TqorSoapTransport& operator=(const TqorSoapTransport&) = delete;

  TqorSoapReply Post(const TqorSoapPost& pcPost);

 private:
  struct TqorState;
  std::unique_ptr<TqorState> ccState;
};
