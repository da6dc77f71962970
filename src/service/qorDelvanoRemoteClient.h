#pragma once
// The dispatcher web service as the program calls it: which session server
// serves a login, and the newest build of the program for that login.
//
// Calls are synchronous and bounded in time (see TqorSoapClient); every
// failure throws EqorServiceError with a text for the user.

#include "qorSoapClient.h"

#include <QString>

#include <memory>
#include <optional>

// The session server of a login (XML type "DispatchData" in the namespace
// "urn:delvanoremote").
class DispatchData {
 public:
  QString Host;  // host name or IPv4 address of the SSH server
  int Port = 0;  // its TCP port
};

// The port type "Delvano RemotePortType". Abstract so that the login window
// can be exercised against a stand-in service.
class Delvano_RemotePortType {
 public:
  virtual ~Delvano_RemotePortType() = default;

  // No value when the service knows no session server for Mail.
  virtual std::optional<DispatchData> QueryDispatcher(const QString& Mail) = 0;
  // Version of the newest build, "major.minor.release.build"; may be empty.
  virtual QString ReadUpdateVersion(const QString& Mail) = 0;
  // Chunk ChunkNumber (from 0) of the newest build, base64; empty when there
  // is no such chunk.
  virtual QString ReadUpdateChunk(const QString& Mail, qint32 ChunkNumber) = 0;
  // Size in bytes of the newest build.
  virtual qint32 ReadUpdateSize(const QString& Mail) = 0;
};

// Binds the port type to a SOAP client object. An empty Addr means the
// configured service address (DefaultServiceEndpoint). Without HTTPRIO a new
// client object is made; a given one is shared and gets Addr as its
// endpoint. UseWSDL is accepted for the callers' sake but nothing is read
// from a WSDL: the operations are fixed here, so Addr is the endpoint either
// way. Never returns null.
std::unique_ptr<Delvano_RemotePortType> GetDelvano_RemotePortType(bool UseWSDL = false, const QString& Addr = QString(),
                                                                  std::shared_ptr<TqorSoapClient> HTTPRIO = nullptr);

// What every call site does first: a new client object with the program's
// account, bound to ServiceAddress().
std::unique_ptr<Delvano_RemotePortType> PrepareDelvanoRemoteService();

// The DispatchData of a QueryDispatcher result; none for xsi:nil. Throws
// EqorServiceError (sekResponse) when Host or Port is missing or Port is no
// number. A nil Host or Port reads as empty or 0.
std::optional<DispatchData> DispatchDataFromResult(const TqorSoapResult& pcResult);
