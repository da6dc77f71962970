#include "qorRdpOutcome.h"

namespace {

// The client's state machine logs every transition at DEBUG level of
// com.freerdp.core.connection.
constexpr QByteArrayView ctToActive = "CONNECTION_STATE_FINALIZATION --> CONNECTION_STATE_ACTIVE";
constexpr QByteArrayView ctToNla = "--> CONNECTION_STATE_NLA";
constexpr QByteArrayView ctConnectionTag = "[com.freerdp.core.connection]";
// The X11 client's answer to a failed exec of the remote program.
constexpr QByteArrayView ctClientTag = "[com.freerdp.client.x11]";
constexpr QByteArrayView ctExecError = "] - RAIL exec error:";

// Exit statuses of FreeRDP 2.11's X11 client (client/X11/xfreerdp.h).
constexpr int clExitDisconnect = 0;
constexpr int clExitLastServerReason = 12;
constexpr int clExitLogoffByUser = 12;
constexpr int clExitLogoffRpc = 2;
constexpr int clExitConnClosed = 131;
constexpr int clExitLogonFailed = 132;
constexpr int clExitNegoFailure = 133;
constexpr int clExitLogonFailedOther = 134;
constexpr int clExitConnectFailed = 147;
constexpr int clExitAuthFailure = 154;

}  // namespace

TqorRdpLineEvent ParseRdpLogLine(QByteArrayView pcLine) {
  if (pcLine.size() > clMaxRdpLineLength) pcLine = pcLine.first(clMaxRdpLineLength);
  if (pcLine.contains(ctClientTag) && pcLine.contains(ctExecError)) return rlProgramRefused;
  if (!pcLine.contains(ctConnectionTag)) return rlOther;
  if (pcLine.contains(ctToActive)) return rlConnected;
  if (pcLine.contains(ctToNla)) return rlNlaStarted;
  return rlOther;
}

int DisconnectReasonOf(int plExitCode, TqorRdpPhase pePhase, bool pbProgramRefused) {
  if (pbProgramRefused) return clDiscProgramRefused;
  switch (plExitCode) {
    case clExitDisconnect:
      return clDiscLocal;
    case clExitConnClosed:
      return clDiscSocketClosed;
    case clExitLogonFailed:
    case clExitLogonFailedOther:
    case clExitAuthFailure:
      return clDiscBadCredentials;
    case clExitNegoFailure:
      return clDiscSecurity;
    case clExitConnectFailed:
      // Refused before the server was reached; after the NLA exchange began
      // and before the session came up, the server refused the credentials.
      return pePhase == rpNla ? clDiscBadCredentials : clDiscConnectFailed;
    default:
      break;
  }
  if (plExitCode == clExitLogoffByUser || plExitCode == clExitLogoffRpc) return clDiscRemoteByUser;
  if (plExitCode > 0 && plExitCode <= clExitLastServerReason) return clDiscRemoteByServer;
  return clDiscClientFailed;
}
