#pragma once
// One client connection from TLS and NLA to its end: the logon, the RAIL
// channel's exec request answered, the program's window shown, and the
// session logged off when that window closes (from the client's system
// command or the control input), as Windows ends a remote-program session
// when its last program ends.
//
// Threads: Run() blocks the calling thread until the connection ends; the
// FreeRDP callbacks come on that thread too.

#include "qorRdpControlIn.h"
#include "qorRdpEventOut.h"
#include "qorRdpHandles.h"
#include "qorRdpRailChannel.h"
#include "qorRdpWindow.h"

#include <memory>
#include <optional>
#include <string>

struct TqorRdpSessionOptions {
  std::string ctCertFile;
  std::string ctKeyFile;
  std::string ctSamFile;
  bool cbExecFails = false;
  bool cbNoWindow = false;
};

class TqorRdpSession {
 public:
  // pcEvents and pcControl are not owned; pcControlEvent is set while the
  // control input has something to read (nullptr once it ended).
  TqorRdpSession(freerdp_peer* pcPeer, const TqorRdpSessionOptions& pcOptions, TqorRdpEventOut& pcEvents,
                 TqorRdpControlIn& pcControl, HANDLE pcControlEvent);
  ~TqorRdpSession();
  TqorRdpSession(const TqorRdpSession&) = delete;
  TqorRdpSession& operator=(const TqorRdpSession&) = delete;

  void Run();

 private:
  static TqorRdpSession* Of(freerdp_peer* pcPeer);
  static BOOL PeerPostConnect(freerdp_peer* pcPeer);
  static BOOL PeerActivate(freerdp_peer* pcPeer);

  bool Configure();
  void RailExec(const TqorRailExec& pcExec);
  void RailSysCommand(const TqorRailSysCommand& pcCommand);
  void ControlRead();
  void CloseProgram();
  void Logoff();

  TqorPeer ccPeer;
  const TqorRdpSessionOptions& ccOptions;  // not owned
  TqorRdpEventOut& ccEvents;              // not owned
  TqorRdpControlIn& ccControl;            // not owned
  HANDLE ccControlEvent;                  // not owned
  // Destroyed before the peer: the channel manager lives on its context,
  // the channel on the manager.
  TqorVirtualChannels ccChannels;
  TqorRdpRailChannel ccRail;
  std::unique_ptr<TqorRdpWindow> ccWindow;
  bool cbExecSeen = false;
  bool cbEnding = false;
};
