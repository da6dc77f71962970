// Feeds arbitrary bytes, in pieces of arbitrary sizes, to the control
// interface of the reference server (delvano-server --control): its reader
// cuts them into request lines and runs each through the session host's
// control, here a host without connected users. Any crash, leak, hang or exception is
// a fault, and so is an outcome line that is no JSON object with "ok" (and
// "error" when not ok), or a request that gets no outcome or two.
#include "qorFuzzQt.h"
#include "qorControlReader.h"
#include "qorSessionControl.h"
#include "qorSessionHost.h"

#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TqorSessionHost& Host() {
  // One host for the whole run: it starts a housekeeping thread. Its
  // misbehaviour switches are put back before every input.
  static QTemporaryDir* lState = new QTemporaryDir();
  static TqorSessionHost* lHost = [] {
    TqorServerConfig lConfig;
    TqorSessionHostOptions lOptions;
    lOptions.ctStateFolder = lState->path().toStdString();
    return new TqorSessionHost(std::move(lConfig), lOptions);
  }();
  return *lHost;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartQtForFuzzing(argc, argv);
  (void)Host();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* ppData, std::size_t plSize) {
  if (plSize == 0) return 0;
  // The first byte picks the size of the pieces the descriptor delivers.
  const std::size_t lPiece = static_cast<std::size_t>(ppData[0]) % 64 + 1;
  ++ppData;
  --plSize;
  // Short enough for the fuzzer to reach the refusal of a long line.
  constexpr std::size_t clMaxLine = 512;

  TqorSessionHost& lHost = Host();
  lHost.SetMisbehaviour(TqorSessionMisbehaviour{});
  TqorSessionControl lControl(lHost);
  std::vector<std::string> lOutcomes;
  TqorControlLines lLines(lControl, [&](const std::string& ptLine) { lOutcomes.push_back(ptLine); }, clMaxLine);
  for (std::size_t lAt = 0; lAt < plSize; lAt += lPiece) {
    lLines.Add(std::string_view(reinterpret_cast<const char*>(ppData) + lAt, std::min(lPiece, plSize - lAt)));
  }
  lLines.Finish();

  // One outcome per request line that is too long or, a "\r" before its end
  // not counted, not blank (a last line without its line break counts).
  const std::string_view lText(reinterpret_cast<const char*>(ppData), plSize);
  std::size_t lRequests = 0;
  for (std::size_t lStart = 0; lStart < lText.size();) {
    std::size_t lEnd = lText.find('\n', lStart);
    if (lEnd == std::string_view::npos) lEnd = lText.size();
    std::string_view lLine = lText.substr(lStart, lEnd - lStart);
    if (lLine.size() > clMaxLine) {
      ++lRequests;
    } else {
      if (!lLine.empty() && lLine.back() == '\r') lLine.remove_suffix(1);
      if (lLine.find_first_not_of(" \t") != std::string_view::npos) ++lRequests;
    }
    lStart = lEnd + 1;
  }
  if (lOutcomes.size() != lRequests) std::abort();
  for (const std::string& lLine : lOutcomes) {
    if (lLine.find('\n') != std::string::npos) std::abort();
    const nlohmann::json lOutcome = nlohmann::json::parse(lLine, nullptr, false);
    if (!lOutcome.is_object() || !lOutcome.contains("ok") || !lOutcome["ok"].is_boolean()) std::abort();
    if (!lOutcome["ok"].get<bool>() && !lOutcome.contains("error")) std::abort();
  }
  return 0;
}
