#pragma once
// The SOAP client object a port type is bound to: where calls go, how they
// sign in, which authorities are trusted and how long a call may take. One
// object per call site: its calls share one kept-alive connection, which
// closes when the object goes. Not for use from two threads at once.

#include "qorSoapMessage.h"
#include "qorSoapTransport.h"

#include <QList>
#include <QString>

// The result of ptOperation from the service's HTTP answer, as Invoke takes
// it apart: sekAuth for status 401, sekFault for a SOAP fault (with any
// status), sekHttp for any other status than 200, sekResponse for a body
// that is not the expected SOAP message.
TqorSoapResult SoapResultOfReply(const TqorSoapReply& pcReply, const QString& ptOperation);

class TqorSoapClient {
 public:
  // Takes the extra trusted CA file from DELVANO_CA_FILE; everything else
  // starts empty or at the default time-outs.
  TqorSoapClient();

  // Posts a call of ptOperation and returns its result. Throws
  // EqorServiceError: for transport failures as TqorSoapTransport::Post does,
  // sekAuth for HTTP 401, sekFault for a SOAP fault (with any status),
  // sekHttp for any other status than 200, sekResponse for an answer that is
  // not the expected SOAP message.
  TqorSoapResult Invoke(const QString& ptOperation, const QList<TqorSoapParam>& pcParams);

  QString ctURL;       // the endpoint every call is posted to
  QString ctUserName;  // HTTP basic authentication, none when empty
  QString ctPassword;
  QString ctCaFile;          // PEM file trusted in addition to the system store
  QString ctSystemCaBundle;  // empty: libcurl's own bundle
  int clConnectTimeoutMs = 10000;
  int clTimeoutMs = 30000;

 private:
  TqorSoapTransport ccTransport;
};
