#include "qorRdpOutcome.h"

#include <QString>

#include <algorithm>
#include <utility>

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

void TqorRdpOutput::Clear() {
  cePhase = rpStarting;
  cbProgramRefused = false;
  ctPartialLine.clear();
  ccTail.clear();
}

bool TqorRdpOutput::Add(QByteArrayView pcBytes) {
  bool lConnected = false;
  qsizetype lStart = 0;
  while (lStart < pcBytes.size()) {
    const qsizetype lEnd = pcBytes.indexOf('\n', lStart);
    const qsizetype lLength = (lEnd < 0 ? pcBytes.size() : lEnd) - lStart;
    ctPartialLine += pcBytes.sliced(lStart, std::min<qsizetype>(lLength, clMaxRdpLineLength - ctPartialLine.size()));
    if (lEnd < 0) break;  // a line without its end yet
    lConnected = TakeLine(std::exchange(ctPartialLine, QByteArray())) || lConnected;
    lStart = lEnd + 1;
  }
  return lConnected;
}

bool TqorRdpOutput::Finish() {
  if (ctPartialLine.isEmpty()) return false;
  return TakeLine(std::exchange(ctPartialLine, QByteArray()));
}

bool TqorRdpOutput::TakeLine(const QByteArray& pcLine) {
  bool lConnected = false;
  switch (ParseRdpLogLine(pcLine)) {
    case rlNlaStarted:
      if (cePhase == rpStarting) cePhase = rpNla;
      break;
    case rlConnected:
      lConnected = cePhase != rpConnected;
      cePhase = rpConnected;
      break;
    case rlProgramRefused:
      cbProgramRefused = true;
      break;
    case rlOther:
      break;
  }
  // Kept for the log: printable text of the client, never control bytes.
  QString lText = QString::fromUtf8(pcLine).trimmed();
  for (QChar& c : lText) {
    if (c.category() == QChar::Other_Control) c = u'?';
  }
  ccTail.append(lText);
  if (ccTail.size() > clMaxRdpTailLines) ccTail.removeFirst();
  return lConnected;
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
