#include "qorRdpSession.h"

#include <freerdp/error.h>
#include <freerdp/rail.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>

#include <array>
#include <cstdio>

namespace {

// FreeRDP makes the peer's context with this size; the session pointer
// rides behind FreeRDP's own part.
struct TqorPeerContext {
  rdpContext ccBase;
  TqorRdpSession* ccSession;
};

constexpr DWORD clMaxHandles = 32;
// Window list support level "extended" of the window list capability; the
// installed headers do not name it.
constexpr UINT32 clWindowLevelSupportedEx = 2;

}  // namespace

TqorRdpSession::TqorRdpSession(freerdp_peer* pcPeer, const TqorRdpSessionOptions& pcOptions,
                               TqorRdpEventOut& pcEvents, TqorRdpControlIn& pcControl, HANDLE pcControlEvent)
    : ccPeer(pcPeer), ccOptions(pcOptions), ccEvents(pcEvents), ccControl(pcControl), ccControlEvent(pcControlEvent) {
  ccRail.chExec = [this](const TqorRailExec& pcExec) { RailExec(pcExec); };
  ccRail.chSysCommand = [this](const TqorRailSysCommand& pcCommand) { RailSysCommand(pcCommand); };
}

TqorRdpSession::~TqorRdpSession() {
  ccWindow.reset();
  ccRail.Close();
  ccChannels.reset();
}

TqorRdpSession* TqorRdpSession::Of(freerdp_peer* pcPeer) {
  return reinterpret_cast<TqorPeerContext*>(pcPeer->context)->ccSession;
}

bool TqorRdpSession::Configure() {
  ccPeer->ContextSize = sizeof(TqorPeerContext);
  if (!freerdp_peer_context_new(ccPeer.get())) return false;
  reinterpret_cast<TqorPeerContext*>(ccPeer->context)->ccSession = this;
  rdpSettings* lSettings = ccPeer->settings;
  if (!freerdp_settings_set_string(lSettings, FreeRDP_CertificateFile, ccOptions.ctCertFile.c_str()) ||
      !freerdp_settings_set_string(lSettings, FreeRDP_PrivateKeyFile, ccOptions.ctKeyFile.c_str()) ||
      !freerdp_settings_set_string(lSettings, FreeRDP_NtlmSamFile, ccOptions.ctSamFile.c_str()))
    return false;
  freerdp_settings_set_bool(lSettings, FreeRDP_RdpSecurity, FALSE);
  freerdp_settings_set_bool(lSettings, FreeRDP_TlsSecurity, FALSE);
  freerdp_settings_set_bool(lSettings, FreeRDP_NlaSecurity, TRUE);
  freerdp_settings_set_uint32(lSettings, FreeRDP_ColorDepth, 32);
  // The client takes the level announced here; below the extended level
  // it drops window orders that carry the client area size.
  freerdp_settings_set_uint32(lSettings, FreeRDP_RemoteWndSupportLevel, clWindowLevelSupportedEx);
  freerdp_settings_set_bool(lSettings, FreeRDP_RemoteAppLanguageBarSupported, TRUE);
  ccPeer->PostConnect = PeerPostConnect;
  ccPeer->Activate = PeerActivate;
  if (!ccPeer->Initialize(ccPeer.get())) return false;
  ccChannels.reset(WTSOpenServerA(reinterpret_cast<LPSTR>(ccPeer->context)));
  return ccChannels != nullptr;
}

BOOL TqorRdpSession::PeerPostConnect(freerdp_peer* pcPeer) {
  TqorRdpSession* lSession = Of(pcPeer);
  const char* lUser = freerdp_settings_get_string(pcPeer->settings, FreeRDP_Username);
  lSession->ccEvents.Logon(lUser ? lUser : "");
  return TRUE;
}

BOOL TqorRdpSession::PeerActivate(freerdp_peer* pcPeer) {
  TqorRdpSession* lSession = Of(pcPeer);
  // Activation repeats after a reactivation; the channel stays.
  if (lSession->ccRail.IsOpen()) return TRUE;
  if (!lSession->ccRail.Open(lSession->ccChannels.get())) {
    std::fprintf(stderr, "the client did not ask for a remote program\n");
    return FALSE;
  }
  return lSession->ccRail.SendHandshake() ? TRUE : FALSE;
}

void TqorRdpSession::Run() {
  if (!Configure()) {
    std::fprintf(stderr, "cannot set up the connection\n");
    ccEvents.Closed();
    return;
  }
  std::array<HANDLE, clMaxHandles> lHandles{};
  while (!cbEnding) {
    DWORD lCount = ccPeer->GetEventHandles(ccPeer.get(), lHandles.data(), clMaxHandles - 3);
    if (lCount == 0) break;
    lHandles[lCount++] = WTSVirtualChannelManagerGetEventHandle(ccChannels.get());
    if (ccRail.Event()) lHandles[lCount++] = ccRail.Event();
    if (ccControlEvent) lHandles[lCount++] = ccControlEvent;
    if (WaitForMultipleObjects(lCount, lHandles.data(), FALSE, INFINITE) == WAIT_FAILED) break;
    if (!ccPeer->CheckFileDescriptor(ccPeer.get())) break;
    if (!WTSVirtualChannelManagerCheckFileDescriptor(ccChannels.get())) break;
    if (ccRail.Event() && WaitForSingleObject(ccRail.Event(), 0) == WAIT_OBJECT_0 && !ccRail.Receive()) break;
    if (ccControlEvent && WaitForSingleObject(ccControlEvent, 0) == WAIT_OBJECT_0)
      ControlRead();
  }
  if (ccWindow && ccWindow->Shown()) ccEvents.Window(false);
  ccWindow.reset();
  ccRail.Close();
  ccPeer->Disconnect(ccPeer.get());
  ccEvents.Closed();
}

void TqorRdpSession::RailExec(const TqorRailExec& pcExec) {
  // One program per session: a second request is answered, not obeyed.
  ccEvents.Exec(pcExec.ctProgram, pcExec.ctArguments, pcExec.ctWorkDir);
  if (cbExecSeen || ccOptions.cbExecFails) {
    ccRail.SendExecResult(RAIL_EXEC_E_FILE_NOT_FOUND, pcExec.ctProgram);
    return;
  }
  cbExecSeen = true;
  if (!ccRail.SendExecResult(RAIL_EXEC_S_OK, pcExec.ctProgram)) {
    cbEnding = true;
    return;
  }
  if (ccOptions.cbNoWindow) return;
  std::string lTitle = pcExec.ctProgram;
  if (!pcExec.ctArguments.empty()) lTitle += " " + pcExec.ctArguments;
  ccWindow = std::make_unique<TqorRdpWindow>(ccPeer->context, lTitle);
  if (!ccWindow->Show()) {
    std::fprintf(stderr, "cannot show the window\n");
    cbEnding = true;
    return;
  }
  ccEvents.Window(true);
}

void TqorRdpSession::RailSysCommand(const TqorRailSysCommand& pcCommand) {
  // Commands for windows we never made are the client's confusion: ignored.
  if (!ccWindow || !ccWindow->Shown() || pcCommand.clWindowId != TqorRdpWindow::clWindowId) return;
  if (pcCommand.clCommand == SC_CLOSE) CloseProgram();
}

void TqorRdpSession::ControlRead() {
  for (const TqorRdpAction lAction : ccControl.Take()) {
    if (lAction == raCloseWindow) CloseProgram();
    if (lAction == raLogoff) Logoff();
  }
  // Whoever runs the server went away: the session ends with it.
  if (ccControl.Ended()) Logoff();
}

void TqorRdpSession::CloseProgram() {
  if (cbEnding) return;
  if (ccWindow && ccWindow->Shown()) {
    ccWindow->Delete();
    ccEvents.Window(false);
  }
  // The last program ended: Windows logs the session off.
  Logoff();
}

void TqorRdpSession::Logoff() {
  if (cbEnding) return;
  cbEnding = true;
  rdpRdp* lRdp = ccPeer->context->rdp;
  // The reason goes first: the client reports the last reason it saw
  // before the connection ends.
  freerdp_set_error_info(lRdp, ERRINFO_LOGOFF_BY_USER);
  freerdp_send_error_info(lRdp);
  ccPeer->Close(ccPeer.get());
}
