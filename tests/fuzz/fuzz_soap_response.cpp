// Feeds arbitrary bytes, as they could come from the network, to the reader
// of the dispatcher web service's answers, for every operation the client
// calls and every way it takes a result apart, up to what the program does
// with the values (the update chunk decoded, the version compared). Any
// crash, leak, hang or exception other than the service and update errors
// is a fault.
//
// Input: the HTTP answer as the reader gets it from libcurl. When it starts
// with a status line ("HTTP/1.1 500 Internal Server Error"), that status
// counts and the header lines up to the first empty line are skipped (the
// reader never sees them); otherwise the whole input is the body of a 200.
#include "qorFuzzQt.h"
#include "qorDelvanoRemoteClient.h"
#include "qorServiceError.h"
#include "qorSoapClient.h"
#include "qorSoapMessage.h"
#include "qorUpdateCheck.h"
#include "qorUpdateDownload.h"


#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

TqorSoapReply ReplyOf(QByteArrayView pcInput) {
  TqorSoapReply lReply;
  lReply.clStatus = 200;
  if (!pcInput.startsWith("HTTP/")) {
    lReply.ctBody = pcInput.toByteArray();
    return lReply;
  }
  const qsizetype lSpace = pcInput.indexOf(' ');
  if (lSpace > 0 && pcInput.size() >= lSpace + 4) {
    long lStatus = 0;
    for (qsizetype i = lSpace + 1; i < lSpace + 4; ++i) {
      const char c = pcInput[i];
      lStatus = c >= '0' && c <= '9' ? lStatus * 10 + (c - '0') : -1000;
    }
    if (lStatus >= 0) lReply.clStatus = lStatus;
  }
  qsizetype lBody = pcInput.indexOf("\r\n\r\n");
  lBody = lBody < 0 ? pcInput.size() : lBody + 4;
  lReply.ctBody = pcInput.sliced(lBody).toByteArray();
  return lReply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartQtForFuzzing(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  const TqorSoapReply lReply =
      ReplyOf(QByteArrayView(reinterpret_cast<const char*>(ppData), static_cast<qsizetype>(plSize)));
  const QString lOperations[] = {QStringLiteral("QueryDispatcher"), QStringLiteral("ReadUpdateVersion"),
                                 QStringLiteral("ReadUpdateSize"), QStringLiteral("ReadUpdateChunk")};
  for (const QString& lOperation : lOperations) {
    try {
      const TqorSoapResult lResult = SoapResultOfReply(lReply, lOperation);
      try {
        const std::optional<DispatchData> lData = DispatchDataFromResult(lResult);
        // A nil result is no server; anything else names one.
        if (lData.has_value() == lResult.cbNil) std::abort();
      } catch (const EqorServiceError& lError) {
        if (lError.Kind() != sekResponse) std::abort();
      }
      try {
        (void)SoapResultInt32(lResult, lOperation);
      } catch (const EqorServiceError& lError) {
        if (lError.Kind() != sekResponse) std::abort();
      }
      try {
        const QString lText = SoapResultText(lResult, lOperation);
        (void)NeedsUpdate(lText, LocalVersion());
        const QByteArray lBytes = DecodeChunk(lText);
        if (lBytes.isEmpty()) std::abort();  // a chunk without bytes is refused
      } catch (const EqorServiceError& lError) {
        if (lError.Kind() != sekResponse) std::abort();
      } catch (const EqorUpdateError& lError) {
        if (lError.Failure() != ufBadChunk) std::abort();
      }
    } catch (const EqorServiceError& lError) {
      // Refused answers are what the reader is for; each with its kind.
      const TqorServiceErrorKind lKind = lError.Kind();
      if (lKind != sekResponse && lKind != sekFault && lKind != sekAuth && lKind != sekHttp) std::abort();
      if ((lKind == sekAuth) != (lReply.clStatus == 401)) std::abort();
      if (lKind == sekHttp && lReply.clStatus == 200) std::abort();
    }
  }
  return 0;
}
