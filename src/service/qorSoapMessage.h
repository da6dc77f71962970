#pragma once
// The XML side of an RPC/encoded SOAP 1.1 call: the request envelope we send
// and the result we take out of the service's answer.
//
// The service is expected to be a PHP SOAP server, so answers are read the
// way such a server writes them and no stricter: namespace prefixes of its
// own choosing (elements are matched by local name), xsi:type attributes
// (ignored), an XML declaration naming UTF-8 or ISO-8859-1, and xsi:nil for
// an absent value. The result is the first child element of the
// "<operation>Response" element, whatever it is called ("return" with PHP).

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

struct TqorSoapParam {
  QString ctName;     // element name, unqualified ("Mail")
  QString ctXsdType;  // "string", "int"
  QString ctValue;
};

// A child element of a compound result ("Host", "Port" of DispatchData).
struct TqorSoapField {
  QString ctName;  // local name
  bool cbNil = false;
  QString ctText;
};

struct TqorSoapResult {
  bool cbNil = false;             // xsi:nil="true": no value, e.g. no object
  QString ctText;                 // the text of a simple value
  QList<TqorSoapField> ccFields;  // the child elements of a compound value, in order
};

inline constexpr char ctDelvanoRemoteNamespace[] = "urn:delvanoremote";

// The envelope of a call of ptOperation in the namespace "urn:delvanoremote",
// its parameters as child elements, encoded as UTF-8.
QByteArray BuildSoapRequest(const QString& ptOperation, const QList<TqorSoapParam>& pcParams);

// The result of ptOperation from the answer's bytes. Throws EqorServiceError:
// sekFault with the fault's text when the answer is a SOAP fault, sekResponse
// when it is no XML or not the answer to ptOperation.
TqorSoapResult ParseSoapResponse(QByteArrayView pcBody, const QString& ptOperation);

// A simple result as text; xsi:nil counts as the empty text.
QString SoapResultText(const TqorSoapResult& pcResult, const QString& ptOperation);
// A simple result as a 32-bit signed integer; anything else throws sekResponse.
qint32 SoapResultInt32(const TqorSoapResult& pcResult, const QString& ptOperation);
