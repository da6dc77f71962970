#pragma once
// What the remote desktop is told before it connects, and how that becomes
// the command line of FreeRDP's X11 client.
//
// The password is no part of it: it goes to the client on its standard
// input, never into an argument list, the environment or a file.

#include <QString>
#include <QStringList>

// The one program a remote-program session starts.
struct TqorRemoteProgram {
  QString ctProgram;        // path on the server
  QString ctArguments;      // "%ID%" already replaced
  QString ctWorkingFolder;  // the program's folder, or empty

  bool operator==(const TqorRemoteProgram&) const = default;
};

// The server's start command "program|arguments": the program is the text
// before the first "|" (all of it without one), the first "%ID%" of the
// arguments (exact case) becomes ptSessionID, and the working folder is the
// program's path up to and including its last "\" or ":".
TqorRemoteProgram RemoteProgramOf(const QString& ptStartCommand, const QString& ptSessionID);

struct TqorRdpSettings {
  QString ctServer;
  int clRDPPort = 3389;
  QString ctUserName;
  bool cbEnableCredSspSupport = true;  // NLA
  bool cbSmartSizing = true;
  // Size of the remote desktop; the whole virtual screen (all monitors)
  // spans them.
  int clDesktopWidth = 0;
  int clDesktopHeight = 0;
  bool cbDesktopIsVirtualScreen = true;
  bool cbRemoteProgramMode = false;
  TqorRemoteProgram ccProgram;  // used in remote-program mode
  bool cbRedirectClipboard = true;
  bool cbRedirectPrinters = true;
  bool cbRedirectDrives = false;
  bool cbFullScreen = true;
  // A dropped connection is dialled again this many times before the session
  // counts as ended; 0: not at all. The client tries again about every
  // 0.5 to 1 s while the tunnel's port refuses it (FreeRDP 2.11, measured),
  // so 150 cover well over a minute: time for the session layer to notice a
  // lost server, connect again every 5 s and reopen the tunnel.
  int clAutoReconnectRetries = 150;
};

// The arguments of xfreerdp for these settings, without the program name.
// The password is read from standard input (one line).
QStringList RdpArguments(const TqorRdpSettings& pcSettings);
