/*
 * Writes RPC-encoded request envelopes with pugixml and takes replies apart into a TqorSoapResult.
 * ParseSoapResponse checks the layers in order: a non-empty body, well-formed XML, an accepted
 * encoding declaration, an Envelope with a Body, then a Fault or the operation's Response element
 * and its first child element. The result keeps that child's own text and each of its child
 * elements as a field. SoapResultText and SoapResultInt32 then insist on a simple value.
 */
#include "qorSoapMessage.h"

#include "qorServiceError.h"

#include <pugixml.hpp>

#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr char ctSoapEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char ctSoapEncodingNamespace[] = "http://schemas.xmlsoap.org/soap/encoding/";

// Drops everything up to the first colon, so "SOAP-ENV:Body" and "Body" both give "Body". The
// namespace that the prefix maps to is not checked.
std::string_view LocalName(const pugi::xml_node& pcNode) {
  const std::string_view lName = pcNode.name();
  const size_t lColon = lName.find(':');
  return lColon == std::string_view::npos ? lName : lName.substr(lColon + 1);
}

// Skips text, comments and processing instructions between elements. It returns a null node when
// there is no element child, which the callers test.
pugi::xml_node FirstElement(const pugi::xml_node& pcParent) {
  for (pugi::xml_node lChild = pcParent.first_child(); lChild; lChild = lChild.next_sibling()) {
    if (lChild.type() == pugi::node_element) return lChild;
  }
  return {};
}

pugi::xml_node ChildByLocalName(const pugi::xml_node& pcParent, std::string_view ptName) {
  for (pugi::xml_node lChild = pcParent.first_child(); lChild; lChild = lChild.next_sibling()) {
    if (lChild.type() == pugi::node_element && LocalName(lChild) == ptName) return lChild;
  }
  return {};
}

// Only the first attribute whose local name is nil decides, whatever its prefix. The value "true",
// or a value that reads as the integer 1, means nil; anything else means not nil.
bool IsNil(const pugi::xml_node& pcNode) {
  for (pugi::xml_attribute lAttribute = pcNode.first_attribute(); lAttribute;
       lAttribute = lAttribute.next_attribute()) {
    const std::string_view lName = lAttribute.name();
    const size_t lColon = lName.find(':');
    const std::string_view lLocal = lColon == std::string_view::npos ? lName : lName.substr(lColon + 1);
    if (lLocal == "nil") return std::string_view(lAttribute.value()) == "true" || lAttribute.as_int() == 1;
  }
  return false;
}

// All character data directly inside the element (text and CDATA sections).
QString TextOf(const pugi::xml_node& pcNode) {
  // Adjacent pieces are joined without a separator, so "ab" followed by a CDATA section "cd" gives
  // "abcd". A null node yields the empty text.
  std::string lText;
  for (pugi::xml_node lChild = pcNode.first_child(); lChild; lChild = lChild.next_sibling()) {
    if (lChild.type() == pugi::node_pcdata || lChild.type() == pugi::node_cdata) lText += lChild.value();
  }
  return QString::fromUtf8(lText.data(), static_cast<qsizetype>(lText.size()));
}

QString Utf8(std::string_view ptText) {
  return QString::fromUtf8(ptText.data(), static_cast<qsizetype>(ptText.size()));
}

[[noreturn]] void Unexpected(const QString& ptOperation, const QString& ptWhat) {
  throw EqorServiceError(
      sekResponse,
      QStringLiteral("Die Antwort des Dispatcher-Dienstes auf %1 ist unbrauchbar: %2").arg(ptOperation, ptWhat));
}

// pugixml converts UTF-8, UTF-16/32 (by byte order mark) and ISO-8859-1 (by
// the declaration) itself; any other declared encoding would be misread as
// UTF-8, so it is refused instead.
void CheckEncoding(const pugi::xml_document& pcDocument, pugi::xml_encoding peDetected, const QString& ptOperation) {
  // Names are compared after toLower, so "UTF-8" matches "utf-8". The empty entry accepts a
  // declaration that has no encoding attribute.
  static const QStringList lLatin1 = {QStringLiteral("iso-8859-1"), QStringLiteral("latin1")};
  static const QStringList lUnicode = {QString(), QStringLiteral("utf-8"), QStringLiteral("utf8"),
                                       QStringLiteral("utf-16"), QStringLiteral("us-ascii"), QStringLiteral("ascii")};
  for (pugi::xml_node lChild = pcDocument.first_child(); lChild; lChild = lChild.next_sibling()) {
    if (lChild.type() != pugi::node_declaration) continue;
    const QString lEncoding = Utf8(lChild.attribute("encoding").value()).toLower();
    // pugixml recognises ISO-8859-1 only in a declaration that opens the text.
    if (lLatin1.contains(lEncoding) && peDetected != pugi::encoding_latin1) {
      Unexpected(ptOperation, QStringLiteral("die XML-Deklaration steht nicht am Anfang"));
    }
    // An unlisted name such as "windows-1252" is refused, and at most 40 of its characters go into
    // the message.
    if (!lLatin1.contains(lEncoding) && !lUnicode.contains(lEncoding)) {
      Unexpected(ptOperation, QStringLiteral("unbekannte Zeichenkodierung \"%1\"").arg(lEncoding.left(40)));
    }
  }
}

[[noreturn]] void ThrowFault(const pugi::xml_node& pcFault) {
  // faultstring is preferred and faultcode is the fallback. A fixed text is used when both are
  // missing or blank, since a null node yields empty text.
  QString lText = TextOf(ChildByLocalName(pcFault, "faultstring")).trimmed();
  if (lText.isEmpty()) lText = TextOf(ChildByLocalName(pcFault, "faultcode")).trimmed();
  if (lText.isEmpty()) lText = QStringLiteral("ohne Beschreibung");
  throw EqorServiceError(sekFault, QStringLiteral("Der Dispatcher-Dienst meldet einen Fehler: %1").arg(lText));
}

}  // namespace

QByteArray BuildSoapRequest(const QString& ptOperation, const QList<TqorSoapParam>& pcParams) {
  pugi::xml_document lDocument;
  pugi::xml_node lDeclaration = lDocument.append_child(pugi::node_declaration);
  lDeclaration.append_attribute("version") = "1.0";
  lDeclaration.append_attribute("encoding") = "UTF-8";

  // The prefixes SOAP-ENV, xsd, xsi and ns1 are declared once on the envelope, so parameter types
  // like "xsd:int" resolve against them.
  pugi::xml_node lEnvelope = lDocument.append_child("SOAP-ENV:Envelope");
  lEnvelope.append_attribute("xmlns:SOAP-ENV") = ctSoapEnvelopeNamespace;
  lEnvelope.append_attribute("xmlns:SOAP-ENC") = ctSoapEncodingNamespace;
  lEnvelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  lEnvelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  lEnvelope.append_attribute("xmlns:ns1") = ctDelvanoRemoteNamespace;
  lEnvelope.append_attribute("SOAP-ENV:encodingStyle") = ctSoapEncodingNamespace;

  // Only the operation element is qualified with ns1 (urn:delvanoremote); the parameter elements
  // below stay unqualified.
  pugi::xml_node lCall =
      lEnvelope.append_child("SOAP-ENV:Body").append_child(("ns1:" + ptOperation.toStdString()).c_str());
  for (const TqorSoapParam& lParam : pcParams) {
    pugi::xml_node lElement = lCall.append_child(lParam.ctName.toStdString().c_str());
    lElement.append_attribute("xsi:type") = ("xsd:" + lParam.ctXsdType.toStdString()).c_str();
    // pugixml escapes markup characters when saving, so a Mail containing "<" or "&" still yields
    // well-formed XML.
    lElement.text().set(lParam.ctValue.toStdString().c_str());
  }

  std::ostringstream lOut;
  lDocument.save(lOut, "", pugi::format_raw, pugi::encoding_utf8);
  const std::string lXml = lOut.str();
  return QByteArray(lXml.data(), static_cast<qsizetype>(lXml.size()));
}

TqorSoapResult ParseSoapResponse(QByteArrayView pcBody, const QString& ptOperation) {
  if (pcBody.trimmed().isEmpty()) Unexpected(ptOperation, QStringLiteral("sie ist leer"));
  pugi::xml_document lDocument;
  // parse_declaration keeps the XML declaration as a node so CheckEncoding can inspect it.
  // encoding_auto lets pugixml pick the encoding from a byte order mark or the declaration.
  const pugi::xml_parse_result lParsed =
      lDocument.load_buffer(pcBody.data(), static_cast<size_t>(pcBody.size()),
                            pugi::parse_default | pugi::parse_declaration, pugi::encoding_auto);
  if (!lParsed) {
    Unexpected(ptOperation, QStringLiteral("kein gültiges XML (%1 bei Byte %2)")
                                .arg(QString::fromUtf8(lParsed.description()))
                                .arg(lParsed.offset));
  }
  CheckEncoding(lDocument, lParsed.encoding, ptOperation);

  const pugi::xml_node lEnvelope = lDocument.document_element();
  if (LocalName(lEnvelope) != "Envelope") Unexpected(ptOperation, QStringLiteral("kein SOAP-Umschlag"));
  const pugi::xml_node lBody = ChildByLocalName(lEnvelope, "Body");
  if (!lBody) Unexpected(ptOperation, QStringLiteral("der SOAP-Umschlag hat keinen Body"));

  const pugi::xml_node lResponse = FirstElement(lBody);
  // The fault test comes before the name test, so a fault answers any operation with sekFault.
  // With an empty Body, the null node's local name is empty and the next test reports the missing
  // Response element.
  if (LocalName(lResponse) == "Fault") ThrowFault(lResponse);
  // For example, ReadUpdateSize expects ReadUpdateSizeResponse, matched by local name only.
  const std::string lExpected = ptOperation.toStdString() + "Response";
  if (!lResponse || LocalName(lResponse) != lExpected) {
    Unexpected(ptOperation, QStringLiteral("das Element %1 fehlt").arg(Utf8(lExpected)));
  }
  const pugi::xml_node lReturn = FirstElement(lResponse);
  if (!lReturn) Unexpected(ptOperation, QStringLiteral("sie enthält kein Ergebnis"));

  TqorSoapResult lResult;
  // For a compound value, ctText holds only the whitespace between its children. Each child
  // element becomes a field in document order, duplicates included.
  lResult.cbNil = IsNil(lReturn);
  lResult.ctText = TextOf(lReturn);
  for (pugi::xml_node lChild = lReturn.first_child(); lChild; lChild = lChild.next_sibling()) {
    if (lChild.type() != pugi::node_element) continue;
    lResult.ccFields.append(TqorSoapField{Utf8(LocalName(lChild)), IsNil(lChild), TextOf(lChild)});
  }
  return lResult;
}

QString SoapResultText(const TqorSoapResult& pcResult, const QString& ptOperation) {
  if (!pcResult.ccFields.isEmpty()) Unexpected(ptOperation, QStringLiteral("ein Objekt statt eines Textes"));
  return pcResult.cbNil ? QString() : pcResult.ctText;
}

qint32 SoapResultInt32(const TqorSoapResult& pcResult, const QString& ptOperation) {
  if (pcResult.cbNil || !pcResult.ccFields.isEmpty()) Unexpected(ptOperation, QStringLiteral("keine Zahl"));
  bool lOk = false;
  // Parses the trimmed text in base 10: " 42\n" gives 42, while "4.2", "" and "3000000000" all
  // leave lOk false.
  const qint32 lValue = pcResult.ctText.trimmed().toInt(&lOk, 10);
  if (!lOk) Unexpected(ptOperation, QStringLiteral("\"%1\" ist keine 32-Bit-Zahl").arg(pcResult.ctText.left(40)));
  return lValue;
}
