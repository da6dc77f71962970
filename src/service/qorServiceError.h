#pragma once
// The one error every failure of the dispatcher web service surfaces as. Its
// text is meant for the user's message box; the kind lets a caller (or a
// test) react without reading the text.

#include <QString>

#include <cstdint>
#include <stdexcept>

enum TqorServiceErrorKind : std::uint8_t {
  sekAddress,   // the service address is no usable HTTPS URL
  sekConnect,   // name look-up or TCP connect failed
  sekTls,       // handshake or certificate check failed
  sekTimeout,   // connect or whole call took too long
  sekTransfer,  // the connection broke during the exchange
  sekHttp,      // an HTTP status other than 200 without a SOAP fault
  sekAuth,      // HTTP 401: user name or password refused
  sekFault,     // the service answered with a SOAP fault
  sekResponse,  // the answer is no XML or not the expected SOAP message
  sekSetup      // the client could not prepare the call (CA file, libcurl)
};

class EqorServiceError : public std::runtime_error {
 public:
  EqorServiceError(TqorServiceErrorKind peKind, const QString& ptMessage)
      : std::runtime_error(ptMessage.toStdString()), ceKind(peKind) {}

  TqorServiceErrorKind Kind() const { return ceKind; }
  QString Message() const { return QString::fromUtf8(what()); }

 private:
  TqorServiceErrorKind ceKind;
};
