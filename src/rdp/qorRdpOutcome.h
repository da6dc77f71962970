#pragma once
// What the FreeRDP client's output and exit status say about the
// connection, in the remote desktop control's terms.
//
// The output is the client's, which echoes what the server sends (window
// titles, error texts): lines are cut at clMaxRdpLineLength and only fixed
// markers are looked for; nothing of a line is trusted beyond that.

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <cstdint>

enum TqorRdpLineEvent : std::uint8_t {
  rlOther,
  rlNlaStarted,      // the security exchange with the server began
  rlConnected,       // the session is active
  rlProgramRefused   // the server could not start the remote program
};

enum TqorRdpPhase : std::uint8_t { rpStarting, rpNla, rpConnected };

// Longest line kept from the client; the rest of a longer one is dropped.
inline constexpr int clMaxRdpLineLength = 4096;

TqorRdpLineEvent ParseRdpLogLine(QByteArrayView pcLine);

// The client's output as it arrives, in pieces of any size: cut into lines at
// '\n' (each kept to clMaxRdpLineLength, the rest of a longer one dropped, so
// a client that never ends a line cannot make us hold more), each read with
// ParseRdpLogLine, and the last clMaxRdpTailLines kept for the log as
// printable text, control characters replaced by '?'.
class TqorRdpOutput {
 public:
  static constexpr int clMaxRdpTailLines = 40;

  // A new client: no phase, no lines.
  void Clear();
  // Takes the next bytes; true when a line of them brought the session up
  // (once per client).
  bool Add(QByteArrayView pcBytes);
  // The output ended: a last line without its end counts as well. Same
  // result as Add.
  bool Finish();
  // The client ended: the phase starts over, the lines stay for the log.
  void SessionEnded() { cePhase = rpStarting; }

  TqorRdpPhase Phase() const { return cePhase; }
  bool ProgramRefused() const { return cbProgramRefused; }
  const QStringList& Tail() const { return ccTail; }

 private:
  bool TakeLine(const QByteArray& pcLine);

  TqorRdpPhase cePhase = rpStarting;
  bool cbProgramRefused = false;
  QByteArray ctPartialLine;
  QStringList ccTail;
};

// Disconnect reasons as the control reports them. Those of the platform's
// control where one fits; the window only tells 2055 apart.
inline constexpr int clDiscLocal = 1;             // closed on this side
inline constexpr int clDiscRemoteByUser = 2;      // logged off on the server
inline constexpr int clDiscRemoteByServer = 3;    // ended by the server
inline constexpr int clDiscConnectFailed = 516;   // nothing answered on the port
inline constexpr int clDiscSocketClosed = 2308;   // the connection broke
inline constexpr int clDiscBadCredentials = 2055; // user name or password refused
inline constexpr int clDiscSecurity = 2056;       // security negotiation failed
inline constexpr int clDiscClientFailed = 3334;   // the client could not run or died
inline constexpr int clDiscProgramRefused = 3335; // the server did not start the remote program

// The reason for the client's exit status after reaching plPhase; a refused
// remote program is the reason whatever the status.
int DisconnectReasonOf(int plExitCode, TqorRdpPhase pePhase, bool pbProgramRefused = false);
