#pragma once
// The few RAIL channel messages the server reads and writes, encoded and
// decoded by hand: every length in a client's message is checked against
// what arrived before anything is read, so a malformed message is refused
// whole (EqorRailError) and nothing of it is used.
//
// Threads: plain functions on caller-owned buffers; no shared state.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class EqorRailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TqorRailOrder : std::uint16_t {
  roExec = 0x0001,
  roSysCommand = 0x0004,
  roHandshake = 0x0005,
  roClientStatus = 0x000B,
  roExecResult = 0x0080
};

// One message of the channel, its header already stripped.
struct TqorRailPdu {
  std::uint16_t clType = 0;
  std::span<const std::uint8_t> ccBody;
};

// What the client asks the server to start, as UTF-8.
struct TqorRailExec {
  std::uint16_t clFlags = 0;
  std::string ctProgram;
  std::string ctWorkDir;
  std::string ctArguments;
};

struct TqorRailSysCommand {
  std::uint32_t clWindowId = 0;
  std::uint16_t clCommand = 0;
};

// Longest program and working directory the client may send (bytes of
// UTF-16), and longest argument string.
inline constexpr std::size_t clMaxRailPath = 520;
inline constexpr std::size_t clMaxRailArguments = 16000;

// A channel message may carry several PDUs back to back.
std::vector<TqorRailPdu> SplitRailPdus(std::span<const std::uint8_t> pcMessage);
TqorRailExec ParseRailExec(std::span<const std::uint8_t> pcBody);
TqorRailSysCommand ParseRailSysCommand(std::span<const std::uint8_t> pcBody);

std::vector<std::uint8_t> RailHandshakePdu(std::uint32_t plBuildNumber);
// ptProgram is cut to what fits the field.
std::vector<std::uint8_t> RailExecResultPdu(std::uint16_t plFlags, std::uint16_t plResult,
                                            std::uint32_t plRawResult, const std::string& ptProgram);
