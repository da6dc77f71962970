// decode and encode: wire bytes <-> JSON lines.
#include "qorProtocolCommandHandler.h"
#include "qorProtocolErrors.h"
#include "qorWireCommands.h"
#include "qorWireJson.h"

#include <iostream>
#include <iterator>

// Reads all of the input into memory, hex-decoding it if asked. It then feeds the bytes to one
// handler and reads commands until the handler returns none.
int WireDecode(const TqorArgs& pcArgs, std::istream& pcIn, std::ostream& pcOut, std::ostream& pcErr) {
  bool lHex = false;
  for (const std::string& a : pcArgs) {
    if (a == "--hex") {
      lHex = true;
    } else {
      pcErr << "delvano-wire decode: unknown option " << a << "\n";
      return 2;
    }
  }
  std::string lBytes{std::istreambuf_iterator<char>(pcIn), std::istreambuf_iterator<char>()};
  if (lHex) {
    try {
      lBytes = HexDecode(lBytes);
    } catch (const EqorWireInput& e) {
      pcErr << "delvano-wire decode: " << e.what() << "\n";
      return 2;
    }
  }

  TqorBaseProtocolCommandHandler lReader;
  lReader.AddData(lBytes.data(), static_cast<int>(lBytes.size()));
  int lResult = 0;
  try {
    while (auto lCommand = lReader.ReadCommand()) {
      // A command whose parameters fail to parse becomes a header line with "error" and sets exit
      // code 1. Decoding then continues with the next command.
      try {
        lCommand->ReadParams();
        pcOut << CommandToJson(*lCommand).dump() << "\n";
      } catch (const std::exception& e) {
        TqorJson lLine = HeaderToJson(*lCommand);
        lLine["error"] = e.what();
        pcOut << lLine.dump() << "\n";
        lResult = 1;
      }
    }
  } catch (const EqorProtocolError& e) {
    // The stream cannot be cut any further; say where it stopped.
    pcOut << TqorJson{{"error", e.what()}, {"undecoded", lReader.InSize()}}.dump() << "\n";
    return 1;
  }
  // Bytes still buffered after ReadCommand returns none are reported as "incomplete" without
  // changing the exit code.
  if (lReader.InSize() > 0) pcOut << TqorJson{{"incomplete", lReader.InSize()}}.dump() << "\n";
  return lResult;
}

int WireEncode(const TqorArgs& pcArgs, std::istream& pcIn, std::ostream& pcOut, std::ostream& pcErr) {
  bool lBinary = false;
  for (const std::string& a : pcArgs) {
    if (a == "--binary") {
      lBinary = true;
    } else {
      pcErr << "delvano-wire encode: unknown option " << a << "\n";
      return 2;
    }
  }
  std::string lLine;
  int lLineNo = 0;
  while (std::getline(pcIn, lLine)) {
    ++lLineNo;
    // Blank lines are skipped but still counted, so line numbers in error messages match the
    // input.
    if (lLine.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      auto lCommand = CommandFromJson(TqorJson::parse(lLine));
      // Write must run before Data and Size are read for the serialized bytes.
      lCommand->Write();
      const std::string lWire(reinterpret_cast<const char*>(lCommand->Data()), static_cast<std::size_t>(lCommand->Size()));
      // Binary output joins the commands back to back. Hex output puts one spaced line per
      // command, which decode --hex accepts because it ignores white space.
      if (lBinary) {
        pcOut << lWire;
      } else {
        pcOut << HexEncode(lWire, true) << "\n";
      }
    } catch (const std::exception& e) {
      pcErr << "delvano-wire encode: line " << lLineNo << ": " << e.what() << "\n";
      return 2;
    }
  }
  pcOut.flush();
  return 0;
}
