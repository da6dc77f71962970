#pragma once
// The SOAP messages of the reference dispatcher. Answers are written the way
// PHP's SoapServer writes them, because that is what the client meets in the
// field: RPC/encoded with xsi:type on every value, an ISO-8859-1 declaration
// and encoding, the prefixes SOAP-ENV/ns1, the result element "return", and
// xsi:nil="true" for an absent object.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class EqorSoapRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call as the dispatcher understood it; texts are UTF-8.
struct TqorSoapCall {
  std::string ctOperation;                      // local name of the operation element
  std::map<std::string, std::string> ccParams;  // parameters by local name; nil ones left out
};

// Throws EqorSoapRequestError for anything that is not an RPC call in a SOAP
// 1.1 envelope. Elements are matched by local name, as PHP does.
TqorSoapCall ParseSoapCall(std::string_view ptBody);

struct TqorDispatchAnswer {
  std::string ctHost;
  int clPort = 0;
};

// The answers; texts come in as UTF-8, characters beyond ISO-8859-1 go out as '?'.
std::string SoapStringResponse(const std::string& ptOperation, const std::string& ptValue);
std::string SoapIntResponse(const std::string& ptOperation, std::int32_t plValue);
std::string SoapDispatchDataResponse(const std::string& ptOperation, const std::optional<TqorDispatchAnswer>& pcData);
// ptCode without prefix: "Client" or "Server".
std::string SoapFaultResponse(const std::string& ptCode, const std::string& ptText);
