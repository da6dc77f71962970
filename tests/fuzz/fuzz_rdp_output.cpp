// Feeds arbitrary bytes, in pieces of arbitrary sizes, as the output of
// FreeRDP's client (which echoes what the server sends: window titles, error
// texts) to the reader the remote desktop control keeps of it, then ends the
// client with an arbitrary exit status. Any crash, leak or hang is a fault,
// and so is a reader that holds more than it promises: more than one
// "connected" per client, a phase that disagrees with it, a tail longer than
// its lines, a line longer than its cut or with control characters in it.
#include "qorFuzzQt.h"
#include "qorRdpOutcome.h"

#include <QChar>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartQtForFuzzing(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  if (plSize < 2) return 0;
  // The first byte picks the size of the pieces the pipe delivers, the
  // second the client's exit status.
  const std::size_t lPiece = static_cast<std::size_t>(ppData[0]) * 17 % 4200 + 1;
  const int lExitCode = ppData[1];
  ppData += 2;
  plSize -= 2;

  TqorRdpOutput lOutput;
  lOutput.Clear();
  int lConnected = 0;
  for (std::size_t lPos = 0; lPos < plSize; lPos += lPiece) {
    const std::size_t lCount = std::min(lPiece, plSize - lPos);
    lConnected += lOutput.Add(QByteArrayView(reinterpret_cast<const char*>(ppData + lPos),
                                             static_cast<qsizetype>(lCount)))
                      ? 1
                      : 0;
  }
  lConnected += lOutput.Finish() ? 1 : 0;
  if (lConnected > 1) std::abort();
  if ((lConnected == 1) != (lOutput.Phase() == rpConnected)) std::abort();
  if (lOutput.Tail().size() > TqorRdpOutput::clMaxRdpTailLines) std::abort();
  for (const QString& lLine : lOutput.Tail()) {
    if (lLine.size() > clMaxRdpLineLength) std::abort();
    for (const QChar c : lLine) {
      if (c.category() == QChar::Other_Control) std::abort();
    }
  }

  const int lReason = DisconnectReasonOf(lExitCode, lOutput.Phase(), lOutput.ProgramRefused());
  if (lOutput.ProgramRefused() && lReason != clDiscProgramRefused) std::abort();
  lOutput.SessionEnded();
  if (lOutput.Phase() != rpStarting) std::abort();
  return 0;
}
