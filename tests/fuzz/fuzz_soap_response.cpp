// Feeds arbitrary bytes, as they could come from the network, to the reader
// of the dispatcher web service's answers, for every operation the client
// calls and every way it takes a result apart. Any crash, leak, hang or
// exception other than the service error is a fault.
#include "qorDelvanoRemoteClient.h"
#include "qorServiceError.h"
#include "qorSoapMessage.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication* lApp = new QCoreApplication(*argc, *argv);
  (void)lApp;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  const QByteArrayView lBody(reinterpret_cast<const char*>(ppData), static_cast<qsizetype>(plSize));
  const QString lOperations[] = {QStringLiteral("QueryDispatcher"), QStringLiteral("ReadUpdateVersion"),
                                 QStringLiteral("ReadUpdateSize"), QStringLiteral("ReadUpdateChunk")};
  for (const QString& lOperation : lOperations) {
    try {
      const TqorSoapResult lResult = ParseSoapResponse(lBody, lOperation);
      try {
        (void)DispatchDataFromResult(lResult);
      } catch (const EqorServiceError&) {
      }
      try {
        (void)SoapResultInt32(lResult, lOperation);
      } catch (const EqorServiceError&) {
      }
      (void)SoapResultText(lResult, lOperation);
    } catch (const EqorServiceError&) {
      // refused answers are what the reader is for
    }
  }
  return 0;
}
