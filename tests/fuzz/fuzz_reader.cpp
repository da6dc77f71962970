// Feeds arbitrary bytes, in pieces of arbitrary sizes, through the command
// stream reader, parses every command it cuts and reads it the way the client
// and the server take their requests and answers apart (the typed readers of
// every session command, the file info of a document). Any crash, leak, hang
// or exception other than a protocol error is a fault.
#include "qorFuzzQt.h"
#include "qorProtocolCommandHandler.h"
#include "qorProtocolCommands.h"
#include "qorProtocolEndpoint.h"
#include "qorProtocolErrors.h"


#include <cstddef>
#include <cstdint>

namespace {

// Whatever the command is, every reader must say yes or no without failing;
// the endpoints pick the one that fits its id.
void ReadTyped(const TqorBaseProtocolCommand& pcCommand) {
  (void)ReadBooleanAnswer(pcCommand);
  (void)ReadRegisterRequest(pcCommand);
  (void)ReadRegisterAnswer(pcCommand);
  if (const auto lChunk = ReadDocumentChunk(pcCommand)) {
    const QString lInfo = QString::fromLatin1(lChunk->ctFileInfo);
    (void)FileInfoPath(lInfo, ctInfoSave);
    (void)FileInfoPath(lInfo, ctInfoLoad);
  }
  (void)ReadDocumentChunkAnswer(pcCommand);
  (void)ReadScannerProfilesAnswer(pcCommand);
  (void)ReadOpenURLRequest(pcCommand);
  (void)ReadFileNameRequest(pcCommand);
  (void)ReadFileNameAnswer(pcCommand);
  (void)ReadLoadFileRequest(pcCommand);
  (void)ReadLoadFileAnswer(pcCommand);
  (void)ReadChallengeRequest(pcCommand);
  (void)ReadChallengeAnswer(pcCommand);
}

void Consume(TqorBaseProtocolCommandHandler& pcReader) {
  while (auto lCommand = pcReader.ReadCommand()) {
    try {
      lCommand->ReadParams();
      ReadTyped(*lCommand);
    } catch (const EqorProtocolError&) {
      // a bad command is dropped; the stream goes on
    }
    // Whatever was parsed must write again without failing.
    lCommand->Write();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartQtForFuzzing(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  if (plSize == 0) return 0;
  // The first byte picks the piece size the transport delivers and whether
  // the reader works on a client's tight budget (refused kinds, few bytes
  // and parameters), so that running out of budget is explored too.
  const std::size_t lPiece = ppData[0] % 32 + 1;
  const bool lTight = (ppData[0] & 0x20) != 0;
  ++ppData;
  --plSize;
  TqorBaseProtocolCommandHandler lReader;
  if (lTight) {
    TqorReadBudget lBudget = TqorProtocolEndpoint::DefaultReadBudget(TqorIdRange::Client);
    lBudget.clMaxValueBytes = 512;
    lBudget.clMaxParams = 8;
    lReader.SetReadBudget(lBudget);
  }
  try {
    for (std::size_t lPos = 0; lPos < plSize; lPos += lPiece) {
      lReader.AddData(ppData + lPos, static_cast<int>(std::min(lPiece, plSize - lPos)));
      Consume(lReader);
    }
  } catch (const EqorProtocolError&) {
    // an absurd size: the connection would be dropped here
  }
  return 0;
}
