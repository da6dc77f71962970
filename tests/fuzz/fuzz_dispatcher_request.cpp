// Feeds arbitrary bytes, as the body of an HTTP POST from the network, to the
// reference dispatcher's SOAP handling (the request's reader, the operations
// and the answers it writes), with a configuration that knows one user and
// offers an update in small chunks. Then reads the answer with the client's
// reader: whatever the dispatcher answers, the client must take as exactly
// one operation's result (status 200) or as a SOAP fault (status 500). Any
// crash, leak, hang or exception, or an answer the client cannot read, is a
// fault.
#include "qorFuzzQt.h"
#include "qorDelvanoRemoteClient.h"
#include "qorDispatcherOperations.h"
#include "qorServiceError.h"
#include "qorSoapClient.h"
#include "qorSoapMessage.h"
#include "qorUpdateDownload.h"

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const TqorServerConfig& Config() {
  static QTemporaryDir* lFolder = new QTemporaryDir();
  static const TqorServerConfig* lConfig = [] {
    const std::filesystem::path lBuild = std::filesystem::path(lFolder->path().toStdString()) / "build.bin";
    std::ofstream(lBuild, std::ios::binary) << std::string(250, '\x7f') << "ELF";
    auto* c = new TqorServerConfig();
    c->ccDispatcher = TqorDispatcherSettings{};
    c->ccDispatcher->clChunkSize = 100;
    c->ccUpdate = TqorUpdateSettings{"0.1.0.2", lBuild};
    TqorUserConfig lAnna;
    lAnna.ctMail = "anna@example.org";
    lAnna.ctServerHost = "m\xC3\xBCller.example.org";
    lAnna.clServerPort = 22220;
    c->ccUsers.push_back(lAnna);
    // An update whose file is gone: a server fault.
    TqorUserConfig lBert;
    lBert.ctMail = "bert@example.org";
    lBert.ctServerHost = "10.0.0.7";
    lBert.clServerPort = 22;
    lBert.ctUpdateVersion = "9.9.9.9";
    lBert.ctUpdateFile = std::filesystem::path(lFolder->path().toStdString()) / "missing.bin";
    c->ccUsers.push_back(lBert);
    // No update for this one.
    TqorUserConfig lCarl;
    lCarl.ctMail = "carl@example.org";
    lCarl.ctServerHost = "h";
    lCarl.clServerPort = 1;
    lCarl.ctUpdateVersion = "";
    c->ccUsers.push_back(lCarl);
    return c;
  }();
  return *lConfig;
}

// The client's reading of the answer as the port type takes it.
void ReadAsClient(const TqorSoapReply& pcReply, const QString& ptOperation) {
  const TqorSoapResult lResult = SoapResultOfReply(pcReply, ptOperation);
  if (ptOperation == QLatin1String("QueryDispatcher")) {
    (void)DispatchDataFromResult(lResult);
  } else if (ptOperation == QLatin1String("ReadUpdateSize")) {
    (void)SoapResultInt32(lResult, ptOperation);
  } else {
    const QString lText = SoapResultText(lResult, ptOperation);
    if (ptOperation == QLatin1String("ReadUpdateChunk") && !lText.isEmpty()) (void)DecodeChunk(lText);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartQtForFuzzing(argc, argv);
  (void)Config();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  const TqorSoapAnswer lAnswer =
      AnswerSoapRequest(Config(), std::string_view(reinterpret_cast<const char*>(ppData), plSize));
  if (lAnswer.clStatus != 200 && lAnswer.clStatus != 500) std::abort();
  TqorSoapReply lReply;
  lReply.clStatus = lAnswer.clStatus;
  lReply.ctBody = QByteArray::fromStdString(lAnswer.ctBody);

  int lRead = 0;
  for (const char* lOperation : {"QueryDispatcher", "ReadUpdateVersion", "ReadUpdateSize", "ReadUpdateChunk"}) {
    try {
      ReadAsClient(lReply, QString::fromLatin1(lOperation));
      ++lRead;
    } catch (const EqorServiceError& lError) {
      // A fault reads as the fault; an answer as no other operation's.
      if (lError.Kind() != (lAnswer.clStatus == 500 ? sekFault : sekResponse)) std::abort();
    } catch (const EqorUpdateError&) {
      std::abort();  // a chunk the dispatcher encoded must decode
    }
  }
  if (lRead != (lAnswer.clStatus == 200 ? 1 : 0)) std::abort();
  return 0;
}
