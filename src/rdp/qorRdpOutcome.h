#pragma once
// What the FreeRDP client's output and exit status say about the
// connection, in the remote desktop control's terms.
//
// The output is the client's, which echoes what the server sends (window
// titles, error texts): lines are cut at clMaxRdpLineLength and only fixed
// markers are looked for; nothing of a line is trusted beyond that.

#include <QByteArrayView>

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
