#pragma once
// Small helpers shared by the protocol tests: hex text <-> bytes and writing a
// command into its wire bytes.

#include "qorProtocolCommand.h"

#include <string>
#include <string_view>

inline std::string Hex(const std::uint8_t* ppData, std::size_t plCount) {
  static const char* lDigits = "0123456789ABCDEF";
  std::string lText;
  for (std::size_t i = 0; i < plCount; ++i) {
    if (i > 0) lText.push_back(' ');
    lText.push_back(lDigits[ppData[i] >> 4]);
    lText.push_back(lDigits[ppData[i] & 15]);
  }
  return lText;
}

inline std::string Hex(std::string_view ptBytes) {
  return Hex(reinterpret_cast<const std::uint8_t*>(ptBytes.data()), ptBytes.size());
}

// "1E 05 00" -> bytes; white space ignored.
inline std::string Bytes(std::string_view ptHex) {
  std::string lOut;
  int lHalf = -1;
  for (char c : ptHex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (lHalf < 0) {
      lHalf = v;
    } else {
      lOut.push_back(static_cast<char>(lHalf * 16 + v));
      lHalf = -1;
    }
  }
  return lOut;
}

// The wire form of a command (Write into an otherwise empty data buffer).
inline std::string WireOf(TqorBaseProtocolCommand& pcCommand) {
  pcCommand.Write();
  std::string lWire(reinterpret_cast<const char*>(pcCommand.Data()), static_cast<std::size_t>(pcCommand.Size()));
  pcCommand.ReadData(nullptr, static_cast<std::size_t>(pcCommand.Size()));
  return lWire;
}

// The parameter bytes alone.
inline std::string ParamsOf(TqorBaseProtocolCommand& pcCommand) {
  return WireOf(pcCommand).substr(static_cast<std::size_t>(clCommandHeaderSize));
}

// A received command: header fields of the sender, parameter bytes to parse.
inline std::unique_ptr<TqorBaseProtocolCommand> Received(std::string_view ptParamBytes) {
  auto lCommand = std::make_unique<TqorBaseProtocolCommand>(1);
  lCommand->AssignData(ptParamBytes.data(), static_cast<int>(ptParamBytes.size()));
  return lCommand;
}
