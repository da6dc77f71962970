/*
 * Parses a SOAP request with pugixml into an operation name and its parameters, and builds answer
 * envelopes as Latin-1 text. Parsing matches every element by its local name and ignores prefixes
 * and namespace URIs. Each answer builder starts a new document, gets the Body from NewEnvelope or
 * the return element from NewReturn, fills it and serialises it with Latin1Text. A fault is placed
 * directly in the Body, without the operation's response wrapper.
 */
#include "qorDispatcherSoap.h"

#include <pugixml.hpp>

#include <sstream>

namespace {

constexpr char ctEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char ctEncodingNamespace[] = "http://schemas.xmlsoap.org/soap/encoding/";

// Keeps the text after the first colon: "SOAP-ENV:Body" gives "Body", and a name without a colon
// is returned unchanged.
std::string_view LocalName(std::string_view ptName) {
  const size_t lColon = ptName.find(':');
  return lColon == std::string_view::npos ? ptName : ptName.substr(lColon + 1);
}

// Skips text, comments and processing instructions; a null node, or a parent with no element
// child, gives a null node.
pugi::xml_node FirstElement(const pugi::xml_node& pcParent) {
  for (pugi::xml_node lChild = pcParent.first_child(); lChild; lChild = lChild.next_sibling()) {
    if (lChild.type() == pugi::node_element) return lChild;
  }
  return {};
}

// Any prefix counts, but only the first attribute named nil decides, and only the exact value
// "true": "1" counts as not nil.
bool IsNil(const pugi::xml_node& pcNode) {
  for (pugi::xml_attribute lAttribute = pcNode.first_attribute(); lAttribute;
       lAttribute = lAttribute.next_attribute()) {
    if (LocalName(lAttribute.name()) == "nil") return std::string_view(lAttribute.value()) == "true";
  }
  return false;
}

// Only direct text and CDATA children are joined, so <a>x<b>y</b>z</a> gives "xz".
std::string TextOf(const pugi::xml_node& pcNode) {
  std::string lText;
  for (pugi::xml_node lChild = pcNode.first_child(); lChild; lChild = lChild.next_sibling()) {
    if (lChild.type() == pugi::node_pcdata || lChild.type() == pugi::node_cdata) lText += lChild.value();
  }
  return lText;
}

// An envelope with the namespaces PHP declares; returns its Body.
pugi::xml_node NewEnvelope(pugi::xml_document& pcDocument) {
  pugi::xml_node lDeclaration = pcDocument.append_child(pugi::node_declaration);
  lDeclaration.append_attribute("version") = "1.0";
  lDeclaration.append_attribute("encoding") = "ISO-8859-1";
  // The prefixes are part of the literal element and attribute names; pugixml does no namespace
  // handling.
  pugi::xml_node lEnvelope = pcDocument.append_child("SOAP-ENV:Envelope");
  lEnvelope.append_attribute("xmlns:SOAP-ENV") = ctEnvelopeNamespace;
  lEnvelope.append_attribute("xmlns:ns1") = "urn:delvanoremote";
  lEnvelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
  lEnvelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  lEnvelope.append_attribute("xmlns:SOAP-ENC") = ctEncodingNamespace;
  lEnvelope.append_attribute("SOAP-ENV:encodingStyle") = ctEncodingNamespace;
  return lEnvelope.append_child("SOAP-ENV:Body");
}

// For "ReadUpdateSize" this builds Body/ns1:ReadUpdateSizeResponse/return and returns the return
// element.
pugi::xml_node NewReturn(pugi::xml_document& pcDocument, const std::string& ptOperation) {
  return NewEnvelope(pcDocument).append_child(("ns1:" + ptOperation + "Response").c_str()).append_child("return");
}

void AppendValue(pugi::xml_node pcParent, const char* ptName, const char* ptType, const std::string& ptValue) {
  pugi::xml_node lValue = pcParent.append_child(ptName);
  lValue.append_attribute("xsi:type") = ptType;
  lValue.text().set(ptValue.c_str());
}

std::string Latin1Text(const pugi::xml_document& pcDocument) {
  std::ostringstream lOut;
  // format_raw writes no indentation or newlines, and encoding_latin1 converts pugixml's UTF-8
  // text while writing.
  pcDocument.save(lOut, "", pugi::format_raw, pugi::encoding_latin1);
  return lOut.str();
}

}  // namespace

TqorSoapCall ParseSoapCall(std::string_view ptBody) {
  pugi::xml_document lDocument;
  // encoding_auto takes the encoding from a BOM or the XML declaration and converts the text to
  // UTF-8.
  const pugi::xml_parse_result lParsed =
      lDocument.load_buffer(ptBody.data(), ptBody.size(), pugi::parse_default, pugi::encoding_auto);
  if (!lParsed) throw EqorSoapRequestError(std::string("Bad Request: ") + lParsed.description());
  const pugi::xml_node lEnvelope = lDocument.document_element();
  // An empty document has no document element; its empty name fails this check as well.
  if (LocalName(lEnvelope.name()) != "Envelope") throw EqorSoapRequestError("Bad Request: no SOAP envelope");
  pugi::xml_node lBody;
  // If no Body is found, lBody stays null and FirstElement below gives null, so a missing Body and
  // an empty one raise the same error.
  for (pugi::xml_node lChild = FirstElement(lEnvelope); lChild; lChild = lChild.next_sibling()) {
    if (lChild.type() == pugi::node_element && LocalName(lChild.name()) == "Body") {
      lBody = lChild;
      break;
    }
  }
  const pugi::xml_node lCall = FirstElement(lBody);
  if (!lCall) throw EqorSoapRequestError("Bad Request: no operation in the SOAP body");

  TqorSoapCall lResult;
  // The prefix is dropped, so "ns1:QueryDispatcher" becomes "QueryDispatcher".
  lResult.ctOperation = LocalName(lCall.name());
  for (pugi::xml_node lParam = lCall.first_child(); lParam; lParam = lParam.next_sibling()) {
    // A nil parameter is left out, so callers cannot tell it from one that was never sent.
    if (lParam.type() != pugi::node_element || IsNil(lParam)) continue;
    // emplace keeps the first of two parameters with the same local name.
    lResult.ccParams.emplace(LocalName(lParam.name()), TextOf(lParam));
  }
  return lResult;
}

std::string SoapStringResponse(const std::string& ptOperation, const std::string& ptValue) {
  pugi::xml_document lDocument;
  pugi::xml_node lReturn = NewReturn(lDocument, ptOperation);
  lReturn.append_attribute("xsi:type") = "xsd:string";
  lReturn.text().set(ptValue.c_str());
  return Latin1Text(lDocument);
}

std::string SoapIntResponse(const std::string& ptOperation, std::int32_t plValue) {
  pugi::xml_document lDocument;
  pugi::xml_node lReturn = NewReturn(lDocument, ptOperation);
  lReturn.append_attribute("xsi:type") = "xsd:int";
  lReturn.text().set(std::to_string(plValue).c_str());
  return Latin1Text(lDocument);
}

std::string SoapDispatchDataResponse(const std::string& ptOperation, const std::optional<TqorDispatchAnswer>& pcData) {
  pugi::xml_document lDocument;
  pugi::xml_node lReturn = NewReturn(lDocument, ptOperation);
  if (!pcData) {
    // A nil return gets no xsi:type and no children.
    lReturn.append_attribute("xsi:nil") = "true";
  } else {
    lReturn.append_attribute("xsi:type") = "ns1:DispatchData";
    AppendValue(lReturn, "Host", "xsd:string", pcData->ctHost);
    AppendValue(lReturn, "Port", "xsd:int", std::to_string(pcData->clPort));
  }
  return Latin1Text(lDocument);
}

std::string SoapFaultResponse(const std::string& ptCode, const std::string& ptText) {
  pugi::xml_document lDocument;
  pugi::xml_node lFault = NewEnvelope(lDocument).append_child("SOAP-ENV:Fault");
  // The SOAP-ENV prefix is added here, so "Server" becomes "SOAP-ENV:Server".
  lFault.append_child("faultcode").text().set(("SOAP-ENV:" + ptCode).c_str());
  lFault.append_child("faultstring").text().set(ptText.c_str());
  return Latin1Text(lDocument);
}
