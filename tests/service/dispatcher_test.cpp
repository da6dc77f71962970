// What the reference dispatcher answers to requests no correct client sends;
// its faults must read as faults on the client's side.
#include "qorDispatcherOperations.h"
#include "qorServiceError.h"
#include "qorSoapMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Wraps one operation element in a SOAP 1.1 envelope, with the prefix ns1 bound to the service
// namespace. Only the body then differs between cases, and Call("") gives an envelope whose body
// is empty.
std::string Call(const std::string& ptOperationXml) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns1=\"urn:delvanoremote\"><SOAP-ENV:Body>" +
         ptOperationXml + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

}  // namespace

TEST(Dispatcher, MalformedRequestsGetASoapFault) {
  TqorServerConfig lConfig;
  // This update file path does not exist, so ReadUpdateSize has nothing to read and has to fault.
  lConfig.ccUpdate = TqorUpdateSettings{"0.1.0.1", "/nonexistent/new-build.bin"};
  const std::string lMail = "<Mail>anna@example.org</Mail>";
  // 2147483648 is one past the largest 32-bit signed integer, so an overflowing ChunkNumber must
  // fault just as the non-digit text "1x" does.
  const std::vector<std::pair<std::string, std::string>> lCases = {
      {"no xml at all", "Bad Request"},
      {"<a/>", "no SOAP envelope"},
      {Call(""), "no operation"},
      {Call("<ns1:QueryDispatcher/>"), "Parameter Mail is missing"},
      {Call("<ns1:ReadUpdateChunk>" + lMail + "<ChunkNumber>1x</ChunkNumber></ns1:ReadUpdateChunk>"),
       "ChunkNumber is no 32-bit integer"},
      {Call("<ns1:ReadUpdateChunk>" + lMail + "<ChunkNumber>2147483648</ChunkNumber></ns1:ReadUpdateChunk>"),
       "ChunkNumber is no 32-bit integer"},
      {Call("<ns1:ReadUpdateSize>" + lMail + "</ns1:ReadUpdateSize>"), "The update file cannot be read"},
      {Call("<ns1:DeleteUser>" + lMail + "</ns1:DeleteUser>"), "Function 'DeleteUser' doesn't exist"},
  };
  for (const auto& [lRequest, lText] : lCases) {
    SCOPED_TRACE(lRequest);
    // Each request goes straight to AnswerSoapRequest, with no HTTP in between. The answer must
    // carry status 500, and its body must be a fault that ParseSoapResponse throws as an
    // EqorServiceError of kind sekFault, with the case's text in its message.
    const TqorSoapAnswer lAnswer = AnswerSoapRequest(lConfig, lRequest);
    EXPECT_EQ(lAnswer.clStatus, 500);
    try {
      // Every case is parsed as if it answered ReadUpdateSize; a body that parses without throwing
      // is recorded as a failure.
      ParseSoapResponse(QByteArray::fromStdString(lAnswer.ctBody), QStringLiteral("ReadUpdateSize"));
      ADD_FAILURE() << "no fault: " << lAnswer.ctBody;
    } catch (const EqorServiceError& lError) {
      EXPECT_EQ(lError.Kind(), sekFault) << lError.what();
      EXPECT_NE(std::string(lError.what()).find(lText), std::string::npos) << lError.what();
    }
  }
}
