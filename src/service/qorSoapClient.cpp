/*
 * Carries out one SOAP call. Invoke copies the client's settings and a freshly built envelope into
 * a TqorSoapPost and sends it through the client's own transport. SoapResultOfReply then maps the
 * HTTP status and body to a result or an EqorServiceError.
 */
#include "qorSoapClient.h"

#include "qorServiceError.h"
#include "qorServiceSettings.h"

TqorSoapClient::TqorSoapClient() : ctCaFile(ServiceCaFile()) {}

TqorSoapResult TqorSoapClient::Invoke(const QString& ptOperation, const QList<TqorSoapParam>& pcParams) {
  TqorSoapPost lPost;
  lPost.ctURL = ctURL;
  lPost.ctSoapAction = SoapActionFor(ctURL, ptOperation);
  lPost.ctEnvelope = BuildSoapRequest(ptOperation, pcParams);
  lPost.ctUserName = ctUserName;
  lPost.ctPassword = ctPassword;
  lPost.ctCaFile = ctCaFile;
  lPost.ctSystemCaBundle = ctSystemCaBundle;
  lPost.clConnectTimeoutMs = clConnectTimeoutMs;
  lPost.clTimeoutMs = clTimeoutMs;
  return SoapResultOfReply(ccTransport.Post(lPost), ptOperation);
}

TqorSoapResult SoapResultOfReply(const TqorSoapReply& pcReply, const QString& ptOperation) {
  if (pcReply.clStatus == 401) {
    throw EqorServiceError(sekAuth, QStringLiteral("Der Dispatcher-Dienst hat Benutzername und Kennwort des Programms "
                                                   "abgelehnt (HTTP 401)."));
  }
  if (pcReply.clStatus == 200) return ParseSoapResponse(pcReply.ctBody, ptOperation);
  // SOAP 1.1 sends a fault with status 500; its text says more than the status.
  try {
    // A non-200 body is parsed only to find a fault. A parse error, or even a well-formed
    // non-fault answer, is discarded and the status is reported instead; a 500 carrying an HTML
    // page becomes sekHttp.
    ParseSoapResponse(pcReply.ctBody, ptOperation);
  } catch (const EqorServiceError& lError) {
    if (lError.Kind() == sekFault) throw;
  }
  throw EqorServiceError(sekHttp, QStringLiteral("Der Dispatcher-Dienst hat den Aufruf %1 mit dem HTTP-Status %2 "
                                                 "beantwortet.")
                                      .arg(ptOperation)
                                      .arg(pcReply.clStatus));
}
