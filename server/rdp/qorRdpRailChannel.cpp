#include "qorRdpRailChannel.h"

#include <freerdp/rail.h>
#include <winpr/error.h>

#include <cstdio>
#include <cstring>

namespace {

// The build number Windows Server 2008 R2 announces; clients only log it.
constexpr std::uint32_t clBuildNumber = 7601;
// Longer messages than the client's largest (an exec request with its
// arguments) are not ours to buffer.
constexpr ULONG clMaxMessage = 64 * 1024;

}  // namespace

bool TqorRdpRailChannel::Open(HANDLE pcServer) {
  ccChannel.reset(WTSVirtualChannelOpen(pcServer, WTS_CURRENT_SESSION, const_cast<char*>(RAIL_SVC_CHANNEL_NAME)));
  if (!ccChannel) return false;
  void* lBuffer = nullptr;
  DWORD lSize = 0;
  if (!WTSVirtualChannelQuery(ccChannel.get(), WTSVirtualEventHandle, &lBuffer, &lSize) || lSize != sizeof(HANDLE)) {
    if (lBuffer) WTSFreeMemory(lBuffer);
    ccChannel.reset();
    return false;
  }
  std::memcpy(&ccEvent, lBuffer, sizeof(HANDLE));
  WTSFreeMemory(lBuffer);
  return true;
}

bool TqorRdpRailChannel::Receive() {
  if (!ccChannel) return true;
  std::vector<std::uint8_t> lMessage(clMaxMessage);
  for (;;) {
    ULONG lRead = 0;
    // Asking with no buffer tells the waiting message's size first.
    if (!WTSVirtualChannelRead(ccChannel.get(), 0, nullptr, 0, &lRead)) return GetLastError() == ERROR_NO_DATA;
    if (lRead == 0) return true;
    if (lRead > clMaxMessage) return false;
    if (!WTSVirtualChannelRead(ccChannel.get(), 0, reinterpret_cast<PCHAR>(lMessage.data()), lRead, &lRead))
      return false;
    try {
      for (const TqorRailPdu& lPdu : SplitRailPdus(std::span(lMessage).first(lRead))) Dispatch(lPdu);
    } catch (const EqorRailError& lError) {
      std::fprintf(stderr, "RAIL message refused: %s\n", lError.what());
      return false;
    }
  }
}

void TqorRdpRailChannel::Dispatch(const TqorRailPdu& pcPdu) {
  switch (pcPdu.clType) {
    case roExec:
      if (chExec) chExec(ParseRailExec(pcPdu.ccBody));
      break;
    case roSysCommand:
      if (chSysCommand) chSysCommand(ParseRailSysCommand(pcPdu.ccBody));
      break;
    default:
      // Handshake, client status, system parameters, activation and the
      // rest change nothing for a single window.
      break;
  }
}

bool TqorRdpRailChannel::SendHandshake() { return Write(RailHandshakePdu(clBuildNumber)); }

bool TqorRdpRailChannel::SendExecResult(std::uint16_t plResult, const std::string& ptProgram) {
  return Write(RailExecResultPdu(0, plResult, 0, ptProgram));
}

void TqorRdpRailChannel::Close() {
  ccEvent = nullptr;
  ccChannel.reset();
}

bool TqorRdpRailChannel::Write(const std::vector<std::uint8_t>& pcPdu) {
  if (!ccChannel) return false;
  ULONG lWritten = 0;
  std::vector<std::uint8_t> lCopy = pcPdu;  // the call takes a non-const buffer
  return WTSVirtualChannelWrite(ccChannel.get(), reinterpret_cast<PCHAR>(lCopy.data()),
                                static_cast<ULONG>(lCopy.size()), &lWritten) &&
         lWritten == lCopy.size();
}
