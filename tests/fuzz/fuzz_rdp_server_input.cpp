// What reaches delvano-rdp-server from outside: the control lines on its
// standard input, in pieces of any size as its reader thread reads them, and
// the messages of the RAIL channel that the RDP client sends, split into PDUs
// and read as an exec request and a system command. Any crash, leak, hang or
// exception other than the RAIL error is a fault, and so is an action that
// no line asked for, or an exec result for the client's program that does
// not read back as one PDU.
//
// Input: the first byte picks the way in (even: standard input, in pieces of
// (byte / 2) % 64 + 1 bytes; odd: RAIL), the rest are the bytes.
#include "qorFuzzQt.h"
#include "qorRailPdu.h"
#include "qorRdpControlIn.h"


#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace {

void ControlLines(std::size_t plPiece, const std::uint8_t* ppData, std::size_t plSize) {
  TqorRdpControlLines lLines;
  std::vector<TqorRdpAction> lActions;
  for (std::size_t lAt = 0; lAt < plSize; lAt += plPiece) {
    lLines.Add(std::string_view(reinterpret_cast<const char*>(ppData) + lAt, std::min(plPiece, plSize - lAt)),
               lActions);
  }
  // Every action came from a line of its own.
  std::size_t lBreaks = 0;
  for (std::size_t i = 0; i < plSize; ++i) lBreaks += ppData[i] == '\n' ? 1 : 0;
  if (lActions.size() > lBreaks) std::abort();
  for (const TqorRdpAction lAction : lActions) {
    if (lAction != raCloseWindow && lAction != raLogoff) std::abort();
  }
}

void RailMessage(std::span<const std::uint8_t> pcMessage) {
  std::vector<TqorRailPdu> lPdus;
  try {
    lPdus = SplitRailPdus(pcMessage);
  } catch (const EqorRailError&) {
    return;  // refused whole
  }
  for (const TqorRailPdu& lPdu : lPdus) {
    if (lPdu.ccBody.data() < pcMessage.data() ||
        lPdu.ccBody.data() + lPdu.ccBody.size() > pcMessage.data() + pcMessage.size()) {
      std::abort();
    }
    try {
      const TqorRailExec lExec = ParseRailExec(lPdu.ccBody);
      // The server names the program back in its exec result.
      const std::vector<std::uint8_t> lResult = RailExecResultPdu(lExec.clFlags, 2, 0, lExec.ctProgram);
      const std::vector<TqorRailPdu> lBack = SplitRailPdus(lResult);
      if (lBack.size() != 1 || lBack[0].clType != roExecResult) std::abort();
    } catch (const EqorRailError&) {
    }
    try {
      (void)ParseRailSysCommand(lPdu.ccBody);
    } catch (const EqorRailError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartQtForFuzzing(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  if (plSize == 0) return 0;
  if ((ppData[0] & 1) == 0) {
    ControlLines(static_cast<std::size_t>(ppData[0] / 2) % 64 + 1, ppData + 1, plSize - 1);
  } else {
    RailMessage(std::span(ppData + 1, plSize - 1));
  }
  return 0;
}
