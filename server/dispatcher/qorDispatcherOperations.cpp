/*
 * Answers a dispatcher SOAP request body from the configuration. AnswerSoapRequest parses the body
 * with ParseSoapCall, and Answer picks one of four operations by name and builds the response
 * text. Update size and chunks are read from the update file on every call. Request errors,
 * missing or malformed parameters, unknown operations and unreadable files become SOAP faults with
 * HTTP status 500; a successful answer carries status 200.
 */
#include "qorDispatcherOperations.h"

#include "qorDispatcherSoap.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

namespace {

// A fault caused by the request (SOAP "Client") or by the server ("Server").
class EqorSoapFault : public std::runtime_error {
 public:
  EqorSoapFault(std::string ptCode, const std::string& ptText)
      : std::runtime_error(ptText), ctCode(std::move(ptCode)) {}
  const std::string& Code() const { return ctCode; }

 private:
  // Either "Client" or "Server"; it is passed on as the fault code of the response.
  std::string ctCode;
};

const std::string& Param(const TqorSoapCall& pcCall, const std::string& ptName) {
  const auto lFound = pcCall.ccParams.find(ptName);
  if (lFound == pcCall.ccParams.end()) throw EqorSoapFault("Client", "Parameter " + ptName + " is missing");
  return lFound->second;
}

// std::from_chars accepts no leading '+' or whitespace, and lStop != lEnd rejects trailing text,
// so "12" passes while " 12", "12a" and "4294967296" fail.
std::int32_t Int32Param(const TqorSoapCall& pcCall, const std::string& ptName) {
  const std::string& lText = Param(pcCall, ptName);
  std::int32_t lValue = 0;
  const char* lEnd = lText.data() + lText.size();
  const auto [lStop, lError] = std::from_chars(lText.data(), lEnd, lValue);
  if (lError != std::errc() || lStop != lEnd || lText.empty()) {
    throw EqorSoapFault("Client", "Parameter " + ptName + " is no 32-bit integer");
  }
  return lValue;
}

// The size of the offered build; 0 when none is offered.
std::int32_t UpdateSize(const TqorUpdateSettings& pcUpdate) {
  // Either an empty version or a missing file means no update, giving 0; a file larger than
  // 2147483647 bytes cannot be announced in 32 bits and fails.
  if (pcUpdate.ctVersion.empty() || pcUpdate.ctFile.empty()) return 0;
  std::error_code lError;
  const std::uintmax_t lSize = std::filesystem::file_size(pcUpdate.ctFile, lError);
  if (lError) throw EqorSoapFault("Server", "The update file cannot be read");
  if (lSize > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
    throw EqorSoapFault("Server", "The update file is too large");
  }
  return static_cast<std::int32_t>(lSize);
}

std::string Base64(const std::vector<unsigned char>& pcBytes) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL, so 5 bytes
  // need 8 + 1; the resize drops the NUL.
  std::string lText(4 * ((pcBytes.size() + 2) / 3) + 1, '\0');
  const int lLength =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(lText.data()), pcBytes.data(), static_cast<int>(pcBytes.size()));
  lText.resize(static_cast<size_t>(lLength));
  return lText;
}

std::string UpdateChunk(const TqorUpdateSettings& pcUpdate, int plChunkSize, std::int32_t plChunkNumber) {
  const std::int32_t lSize = UpdateSize(pcUpdate);
  if (plChunkNumber < 0) return {};
  // Computed in 64 bits because chunk number times chunk size can exceed int32. With chunk size
  // 65536 and a file of 100000 bytes, chunk 0 holds 65536 bytes, chunk 1 holds 34464, and chunk 2
  // at offset 131072 gives an empty text, which ends the transfer.
  const std::int64_t lOffset = static_cast<std::int64_t>(plChunkNumber) * plChunkSize;
  if (lOffset >= lSize) return {};
  std::vector<unsigned char> lBytes(static_cast<size_t>(std::min<std::int64_t>(plChunkSize, lSize - lOffset)));
  std::ifstream lIn(pcUpdate.ctFile, std::ios::binary);
  lIn.seekg(lOffset);
  lIn.read(reinterpret_cast<char*>(lBytes.data()), static_cast<std::streamsize>(lBytes.size()));
  if (!lIn) throw EqorSoapFault("Server", "The update file cannot be read");
  return Base64(lBytes);
}

std::string Answer(const TqorServerConfig& pcConfig, const TqorSoapCall& pcCall) {
  const std::string& lOperation = pcCall.ctOperation;
  if (lOperation == "QueryDispatcher") {
    std::optional<TqorDispatchAnswer> lData;
    if (const TqorUserConfig* lUser = pcConfig.FindUser(Param(pcCall, "Mail"))) {
      lData = TqorDispatchAnswer{lUser->ctServerHost, lUser->clServerPort};
    }
    return SoapDispatchDataResponse(lOperation, lData);
  }
  if (lOperation == "ReadUpdateVersion") {
    return SoapStringResponse(lOperation, pcConfig.UpdateFor(Param(pcCall, "Mail")).ctVersion);
  }
  if (lOperation == "ReadUpdateSize") {
    return SoapIntResponse(lOperation, UpdateSize(pcConfig.UpdateFor(Param(pcCall, "Mail"))));
  }
  if (lOperation == "ReadUpdateChunk") {
    const TqorUpdateSettings lUpdate = pcConfig.UpdateFor(Param(pcCall, "Mail"));
    // Without a dispatcher section the structure's default chunk size is used.
    const int lChunkSize =
        pcConfig.ccDispatcher ? pcConfig.ccDispatcher->clChunkSize : TqorDispatcherSettings().clChunkSize;
    return SoapStringResponse(lOperation, UpdateChunk(lUpdate, lChunkSize, Int32Param(pcCall, "ChunkNumber")));
  }
  throw EqorSoapFault("Client", "Function '" + lOperation + "' doesn't exist");
}

}  // namespace

// Only the two fault types are turned into answers; any other exception leaves this function.
TqorSoapAnswer AnswerSoapRequest(const TqorServerConfig& pcConfig, std::string_view ptBody) {
  try {
    return TqorSoapAnswer{200, Answer(pcConfig, ParseSoapCall(ptBody))};
  } catch (const EqorSoapRequestError& lError) {
    return TqorSoapAnswer{500, SoapFaultResponse("Client", lError.what())};
  } catch (const EqorSoapFault& lFault) {
    return TqorSoapAnswer{500, SoapFaultResponse(lFault.Code(), lFault.what())};
  }
}
